// What the tool does differently on macOS, tested on any system: each decision takes the system
// as a value (HostPlatform, the window system's name), so that both sides of it run here. The
// libusb side of the configuration is tested against the emulated device
// (tests/emulated/test_emulated_platforms.cpp).

#include "upgrade_scenario.h"

#include "cli/command_line.h"
#include "shell/native_style.h"
#include "shell/program_arguments.h"
#include "usb_link/libusb_layer.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <libusb.h>

#include <vector>

using namespace vk35r;
using namespace vk35r::testing;

Q_DECLARE_METATYPE(vk35r::HostPlatform)

class HostPlatformsTest : public QObject {
    Q_OBJECT

private slots:
    void kernel_driver_query_data();
    void kernel_driver_query();
    void kernel_driver_query_failure();
    void failed_detach_data();
    void failed_detach();
    void bus_zero_is_accepted();
    void finder_argument_data();
    void finder_argument();
    void macos_style_data();
    void macos_style();
    void window_keeps_its_style_offscreen();
};

// What libusb_kernel_driver_active answers, read as "a driver holds the interface".
void HostPlatformsTest::kernel_driver_query_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("held");
    QTest::newRow("a driver") << 1 << true;
    QTest::newRow("none") << 0 << false;
    QTest::newRow("no such query on this system") << int(LIBUSB_ERROR_NOT_SUPPORTED) << false;
    QTest::newRow("device not configured yet (macOS)") << int(LIBUSB_ERROR_NOT_FOUND) << false;
}

void HostPlatformsTest::kernel_driver_query() {
    QFETCH(int, answer);
    QFETCH(bool, held);
    QCOMPARE(kernel_driver_held(answer), held);
}

// Any other failure of the query is a failure, and ends the run as before.
void HostPlatformsTest::kernel_driver_query_failure() {
    QString text;
    try {
        kernel_driver_held(LIBUSB_ERROR_NO_DEVICE);
    } catch (const UsbError& error) {
        text = QString::fromUtf8(error.what());
    }
    QVERIFY2(text.startsWith(QStringLiteral("querying the kernel driver of interface 0 failed: "
                                            "LIBUSB_ERROR_NO_DEVICE")),
             qPrintable(text));
}

// A detach that fails: on macOS it needs root or an entitlement, and the run goes on without it.
void HostPlatformsTest::failed_detach_data() {
    QTest::addColumn<HostPlatform>("platform");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("calls");
    const QString refused = QStringLiteral("detaching the kernel driver from interface 0 failed: "
                                           "LIBUSB_ERROR_ACCESS (Access denied)");
    QTest::newRow("macOS: a log line, and the run goes on")
        << HostPlatform::macos
        << QStringList{QStringLiteral("Preparing the upgrade environment..."),
                       QStringLiteral("Kernel driver not detached: ") + refused,
                       QStringLiteral("Auto detected endpoints: IN=0x81, OUT=0x1")}
        << QStringList{QStringLiteral("information|Success|Firmware upgrade successful!")}
        << QStringList{"driver?", "detach", "endpoints", "configure", "write 12"};
    QTest::newRow("elsewhere: the end of the run")
        << HostPlatform::other
        << QStringList{QStringLiteral("Preparing the upgrade environment..."),
                       QStringLiteral("Upgrade failed: ") + refused,
                       QStringLiteral("Target device detected successfully")}
        << QStringList{QStringLiteral("error|Error|Upgrade failed: ") + refused}
        << QStringList{"driver?", "detach", "close"};
}

void HostPlatformsTest::failed_detach() {
    QFETCH(HostPlatform, platform);
    QFETCH(QStringList, log);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, calls);
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    FakeDevice& device = fixture.device();
    device.driver_active = true;
    device.detach_error = "detaching the kernel driver from interface 0 failed: "
                          "LIBUSB_ERROR_ACCESS (Access denied)";
    device.script_protocol_replies(image);
    fixture.tool->host_platform = platform;
    browse(fixture, files.write(image));
    const qsizetype before = fixture.log_lines().size();

    fixture.tool->upgrade_btn->click();
    fixture.wait_for_run();

    QCOMPARE(fixture.log_lines().mid(before, log.size()), log);
    QCOMPARE(boxes_of(fixture.dialogs), boxes);
    const QStringList made = calls_of(device);
    const qsizetype first = made.indexOf(QStringLiteral("driver?"));
    QCOMPARE(made.mid(first, calls.size()), calls);
}

// libusb on macOS numbers a bus by the top byte of the location id, which may be 0.
void HostPlatformsTest::bus_zero_is_accepted() {
    const CommandLine command =
        parse_command_line({QStringLiteral("--upgrade"), QStringLiteral("image.bin"),
                            QStringLiteral("--device"), QStringLiteral("000:005")});
    QCOMPARE(command.error, QString());
    QCOMPARE(command.mode, CommandLine::Mode::upgrade);
    QVERIFY(command.device == (BusAddress{0, 5}));
}

// Older macOS passes -psn_<serial> to a program that Finder starts.
void HostPlatformsTest::finder_argument_data() {
    QTest::addColumn<HostPlatform>("platform");
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<QStringList>("read");
    QTest::addColumn<CommandLine::Mode>("mode");
    QTest::addColumn<bool>("valid");
    QTest::newRow("macOS, Finder's start: the window")
        << HostPlatform::macos << QStringList{"-psn_0_1234567"} << QStringList{}
        << CommandLine::Mode::window << true;
    QTest::newRow("macOS, with other arguments")
        << HostPlatform::macos << QStringList{"-psn_0_99", "--list"} << QStringList{"--list"}
        << CommandLine::Mode::list << true;
    QTest::newRow("macOS, a file named like it stays")
        << HostPlatform::macos << QStringList{"--upgrade", "-psn.bin"}
        << QStringList{"--upgrade", "-psn.bin"} << CommandLine::Mode::upgrade << true;
    QTest::newRow("elsewhere it is an unknown option")
        << HostPlatform::other << QStringList{"-psn_0_1234567"} << QStringList{"-psn_0_1234567"}
        << CommandLine::Mode::window << false;
}

void HostPlatformsTest::finder_argument() {
    QFETCH(HostPlatform, platform);
    QFETCH(QStringList, argv);
    QFETCH(QStringList, read);
    QFETCH(CommandLine::Mode, mode);
    QFETCH(bool, valid);
    std::vector<QByteArray> words{"vk35r-upgrade"};
    for (const QString& argument : argv)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> pointers;
    for (QByteArray& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    const QStringList arguments =
        program_arguments(static_cast<int>(words.size()), pointers.data(), platform);
    QCOMPARE(arguments, read);
    const CommandLine command = parse_command_line(arguments);
    QCOMPARE(command.error.isEmpty(), valid);
    if (valid)
        QCOMPARE(command.mode, mode);
}

void HostPlatformsTest::macos_style_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QStringList>("styles");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("switches");
    const QStringList with_macos{"macOS", "Windows", "Fusion"};
    QTest::newRow("cocoa") << "cocoa" << with_macos << "Fusion" << true;
    QTest::newRow("cocoa, in use already") << "cocoa" << with_macos << "macos" << false;
    QTest::newRow("cocoa, no such style") << "cocoa" << QStringList{"Fusion"} << "Fusion" << false;
    QTest::newRow("offscreen, as the command line and tests run")
        << "offscreen" << with_macos << "Fusion" << false;
    QTest::newRow("minimal") << "minimal" << with_macos << "Fusion" << false;
    QTest::newRow("xcb") << "xcb" << with_macos << "Fusion" << false;
    QTest::newRow("wayland") << "wayland" << with_macos << "Fusion" << false;
}

void HostPlatformsTest::macos_style() {
    QFETCH(QString, platform);
    QFETCH(QStringList, styles);
    QFETCH(QString, current);
    QFETCH(bool, switches);
    QCOMPARE(switches_to_macos_style(platform, styles, current), switches);
}

// Meaningful where the toolkit has the macOS style, as on a Mac's offscreen test run.
void HostPlatformsTest::window_keeps_its_style_offscreen() {
    const QString before = QApplication::style()->name();
    ToolFixture fixture;
    QCOMPARE(QApplication::style()->name(), before);
}

QTEST_MAIN(HostPlatformsTest)
#include "test_host_platforms.moc"
