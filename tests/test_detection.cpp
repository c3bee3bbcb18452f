/*
 * Drives a USBUpdaterTool window against a scripted USB layer and checks what device detection
 * leaves behind. The constructor of the tool already runs one search, so a test starts with one
 * log line and one counted search, and each press of the detect button adds one of both. After
 * each search the tests compare the status label, the log, the upgrade button and
 * current_device(), and they read the open and close calls recorded by the fake device. Errors are
 * injected by setting a field on the fake layer or the fake device before the next search.
 */
#include "tool_fixture.h"

#include <QLabel>
#include <QPushButton>

#include <optional>

using namespace vk35r;
using namespace vk35r::testing;

// Lets a test data column carry an optional image, so that "no image" and "an image of zero bytes"
// stay two different rows.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// The first two texts are shown in the status label, the last two are log lines; one search is
// expected to produce one of each pair.
const QString kConnected = QStringLiteral("Device connected (VID: 0x0483, PID: 0x2025)");
const QString kNotConnected = QStringLiteral("Target device is not connected");
const QString kDetected = QStringLiteral("Target device detected successfully");
const QString kNotFound = QStringLiteral("Target device not found");

} // namespace

// Qt Test calls a slot ending in _data first, then runs the slot of the same name without that
// ending once per row.
class DetectionTest : public QObject {
    Q_OBJECT

private slots:
    void startup_reports_detection_data();
    void startup_reports_detection();
    void failed_search_at_startup();
    void device_attached_later_found_only_when_asked();
    void button_follows_image_data();
    void button_follows_image();
    void unplugged_after_detection();
    void failing_search_data();
    void failing_search();
    void first_of_two_matching_devices_taken();
    void repeated_presses_replace_the_handle();
    void device_that_cannot_be_opened();
};

void DetectionTest::startup_reports_detection_data() {
    QTest::addColumn<int>("attached");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("first_line");
    QTest::newRow("attached") << 1 << kConnected << kDetected;
    QTest::newRow("absent") << 0 << kNotConnected << kNotFound;
}

// Nothing is pressed here: every expectation comes from the search made while the fixture is
// constructed.
void DetectionTest::startup_reports_detection() {
    QFETCH(int, attached);
    QFETCH(QString, status);
    QFETCH(QString, first_line);
    ToolFixture fixture(attached);
    QCOMPARE(fixture.tool->device_status->text(), status);
    QCOMPARE(fixture.log_lines(), QStringList{first_line});
    // Disabled even with a device attached, because no image has been loaded yet.
    QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    QCOMPARE(fixture.tool->current_device() != nullptr, attached > 0);
    QCOMPARE(fixture.usb.searches, 1);
    QCOMPARE(fixture.usb.last_ids, std::make_pair(std::uint16_t{0x0483}, std::uint16_t{0x2025}));
    // Found, opened to check it, and closed again: nothing holds the device while idle.
    if (attached > 0)
        QCOMPARE(fixture.device().calls(), (std::vector<std::string>{"open", "close"}));
}

// Builds the window by hand because search_error has to be set before the tool's constructor runs
// its search.
void DetectionTest::failed_search_at_startup() {
    FakeUsbLayer usb;
    usb.search_error = "no access to the USB bus";
    ScriptedDialogs dialogs;
    // Declared after usb and dialogs, so it is destroyed before them and they outlive the window.
    QMainWindow window;
    auto* tool = new USBUpdaterTool(&window, usb, dialogs);

    QCOMPARE(tool->device_status->text(), QStringLiteral("Device detection error"));
    // Skips the 11 characters in front of the message and compares all the rest, line end
    // included, so a second log line would fail the test as well.
    QCOMPARE(tool->log_text->toPlainText().mid(11),
             QStringLiteral("Device detection error: no access to the USB bus\n"));
    QVERIFY(!tool->upgrade_btn->isEnabled());
    QVERIFY(tool->current_device() == nullptr);
    QVERIFY(dialogs.boxes.empty());
}

void DetectionTest::device_attached_later_found_only_when_asked() {
    ToolFixture fixture(0);
    // With an image in place beforehand, the button state at the end depends on the device alone.
    fixture.tool->firmware_data = QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    fixture.usb.attach();
    // Gives queued events a chance to run, so that a search started by them would show in the
    // checks below.
    QCoreApplication::processEvents();
    QCOMPARE(fixture.tool->device_status->text(), kNotConnected);
    QVERIFY(fixture.tool->current_device() == nullptr);
    QCOMPARE(fixture.usb.searches, 1);

    fixture.tool->detect_btn->click();
    QCOMPARE(fixture.tool->device_status->text(), kConnected);
    QCOMPARE(fixture.log_lines(), QStringList({kNotFound, kDetected}));
    QVERIFY(fixture.tool->current_device() != nullptr);
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
}

// The button is enabled only when a device is found and the image holds at least one byte.
void DetectionTest::button_follows_image_data() {
    QTest::addColumn<int>("attached");
    QTest::addColumn<std::optional<QByteArray>>("image");
    QTest::addColumn<bool>("enabled");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end after two bytes; 4 bytes plus the 7 of "payload" make 11.
    const QByteArray image("\xa5\x5a\x00\x01payload", 11);
    QTest::newRow("device, no image") << 1 << std::optional<QByteArray>() << false;
    QTest::newRow("device, empty image") << 1 << std::optional<QByteArray>(QByteArray()) << false;
    // A single zero byte counts as an image: its size decides, not its content.
    QTest::newRow("device, one-byte image")
        << 1 << std::optional<QByteArray>(QByteArray(1, '\0')) << true;
    QTest::newRow("device, image") << 1 << std::optional<QByteArray>(image) << true;
    QTest::newRow("no device, image") << 0 << std::optional<QByteArray>(image) << false;
}

void DetectionTest::button_follows_image() {
    QFETCH(int, attached);
    QFETCH(std::optional<QByteArray>, image);
    QFETCH(bool, enabled);
    ToolFixture fixture(attached);
    fixture.tool->firmware_data = image;
    // Start from the opposite state, so that detection has to set it either way.
    fixture.tool->upgrade_btn->setEnabled(!enabled);

    fixture.tool->detect_btn->click();

    QCOMPARE(fixture.tool->upgrade_btn->isEnabled(), enabled);
    QCOMPARE(fixture.tool->device_status->text(), attached ? kConnected : kNotConnected);
    // Only the last line is compared, since the startup search has already logged the same text
    // once.
    QCOMPARE(fixture.log_lines().last(), attached ? kDetected : kNotFound);
}

void DetectionTest::unplugged_after_detection() {
    ToolFixture fixture;
    // Shares ownership of the device, so its call counts can still be read after it has been
    // unplugged.
    std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();
    fixture.tool->firmware_data = QByteArray("image bytes");
    fixture.tool->detect_btn->click();
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());

    fixture.usb.unplug_all();
    fixture.tool->detect_btn->click();

    QVERIFY(fixture.tool->current_device() == nullptr);
    QCOMPARE(fixture.tool->device_status->text(), kNotConnected);
    // One line each for the startup search, the first press and the press after unplugging.
    QCOMPARE(fixture.log_lines(), QStringList({kDetected, kDetected, kNotFound}));
    QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    // Two opens come from the two searches that found the device; the third found nothing and
    // opened nothing.
    QCOMPARE(device->opens(), 2);
    QCOMPARE(device->closes(), 2);
}

void DetectionTest::failing_search_data() {
    QTest::addColumn<bool>("image_loaded");
    QTest::addColumn<QString>("error");
    QTest::newRow("button enabled before") << true << "LIBUSB_ERROR_IO (Input/Output Error)";
    QTest::newRow("button disabled before") << false << "LIBUSB_ERROR_IO (Input/Output Error)";
    // These two characters take two and three bytes in UTF-8, the encoding toStdString() produces,
    // so decoding the error byte by byte would garble the log line.
    QTest::newRow("text beyond ASCII") << true << QStringLiteral("Ger\u00e4t gesperrt \u2013 busy");
}

// A failed search drops the device handle but leaves the upgrade button as it was, enabled or not.
void DetectionTest::failing_search() {
    QFETCH(bool, image_loaded);
    QFETCH(QString, error);
    ToolFixture fixture;
    if (image_loaded)
        fixture.tool->firmware_data = QByteArray("image bytes");
    fixture.tool->detect_btn->click();
    // Pins the state before the failure, which the checks after it must find again.
    QCOMPARE(fixture.tool->upgrade_btn->isEnabled(), image_loaded);

    fixture.usb.search_error = error.toStdString();
    fixture.tool->detect_btn->click();

    QCOMPARE(fixture.tool->device_status->text(), QStringLiteral("Device detection error"));
    QCOMPARE(fixture.log_lines().last(), QStringLiteral("Device detection error: ") + error);
    // Startup, the successful press and the failed press: the failure adds exactly one line.
    QCOMPARE(fixture.log_lines().size(), 3);
    QVERIFY(fixture.tool->current_device() == nullptr);
    // The handle held before the search was given up.
    QCOMPARE(fixture.device().closes(), fixture.device().opens());
    QCOMPARE(fixture.tool->upgrade_btn->isEnabled(), image_loaded);
    QVERIFY(fixture.dialogs.boxes.empty());

    // The next search that succeeds reports the device again.
    fixture.usb.search_error.reset();
    fixture.tool->detect_btn->click();
    QCOMPARE(fixture.tool->device_status->text(), kConnected);
    QCOMPARE(fixture.tool->upgrade_btn->isEnabled(), image_loaded);
}

// Startup and one press open the first device twice; the second is never opened, and the status
// and log read as for a single device.
void DetectionTest::first_of_two_matching_devices_taken() {
    ToolFixture fixture(2);
    fixture.tool->detect_btn->click();
    QCOMPARE(fixture.device(0).opens(), 2);
    QCOMPARE(fixture.device(1).opens(), 0);
    QCOMPARE(fixture.tool->device_status->text(), kConnected);
    QCOMPARE(fixture.log_lines(), QStringList({kDetected, kDetected}));
}

void DetectionTest::repeated_presses_replace_the_handle() {
    // Declared outside the inner block so that the device outlives the fixture and its counts can
    // be checked after the tool is gone.
    std::shared_ptr<FakeDevice> device;
    {
        ToolFixture fixture;
        device = fixture.usb.attached.front();
        fixture.window->show();
        // The presses below are real mouse events rather than click(), so the window is shown and
        // exposed first.
        QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
        constexpr int kPresses = 4;
        for (int press = 1; press <= kPresses; ++press) {
            QTest::mouseClick(fixture.tool->detect_btn, Qt::LeftButton);
            // The startup line comes on top of the presses: after press 3 the log holds 4 lines.
            QCOMPARE(fixture.log_lines().size(), 1 + press);
            QCOMPARE(fixture.log_lines().last(), kDetected);
            QVERIFY(fixture.tool->current_device() != nullptr);
            // Each detection opens the device to check it, and closes it again.
            QCOMPARE(device->opens(), 1 + press);
            QCOMPARE(device->closes(), 1 + press);
        }
        QCOMPARE(fixture.usb.searches, 1 + kPresses);
    }
    // Destroying the tool must not leave an open without its close.
    QCOMPARE(device->closes(), device->opens());
}

// A device found but refused to the tool (no permission, say) is reported by the detection at
// once, with the open's own text, and no handle is held for it.
void DetectionTest::device_that_cannot_be_opened() {
    ToolFixture fixture;
    fixture.tool->firmware_data = QByteArray("image bytes");
    fixture.tool->detect_btn->click();
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
    const QString refused = QStringLiteral("opening failed: LIBUSB_ERROR_ACCESS; install the rule");
    // Affects only opens from here on; the two already made succeeded.
    fixture.device().open_error = refused.toStdString();

    fixture.tool->detect_btn->click();

    QCOMPARE(fixture.tool->device_status->text(), QStringLiteral("Device detection error"));
    QCOMPARE(fixture.log_lines().last(), QStringLiteral("Device detection error: ") + refused);
    QVERIFY(fixture.tool->current_device() == nullptr);
    // The startup search and the first press each give an open and a close. The refused open is
    // last and has no close, since it yielded nothing to close.
    QCOMPARE(fixture.device().calls(),
             (std::vector<std::string>{"open", "close", "open", "close", "open"}));
}

// Creates a QApplication, which the widgets need. The moc include below it is required because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(DetectionTest)
#include "test_detection.moc"
