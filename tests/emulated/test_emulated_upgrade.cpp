// Whole upgrade runs through the tool's controller, on a plain view, and the LibusbLayer against
// emulated devices: what the user sees, and what the device received; and the controller's
// transfers on their own where a run would end before the case shows.

#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "protocol_frames.h"
#include "qtest_printing.h"
#include "shell/usb_updater_tool.h"
#include "usb_descriptors.h"
#include "usb_link/libusb_layer.h"
#include "view_fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

using namespace vk35r;
using namespace vk35r::emulated;
using namespace vk35r::emulated::testing;
using vk35r::testing::PlainView;
using vk35r::testing::ScriptedDialogs;

Q_DECLARE_METATYPE(DeviceScript)

namespace {

constexpr int kRunLimitMs = 30000;
constexpr int kImageSize = 3000;
const QString kConnected = QStringLiteral("Device connected (VID: 0x0483, PID: 0x2025)");
const QString kNotConnected = QStringLiteral("Target device is not connected");
const QString kSuccessBox = QStringLiteral("information|Success|Firmware upgrade successful!");

// The tool's controller on the real USB layer, with a plain view and scripted dialogs.
struct EmulatedTool {
    EmulatedTool()
        : tool(std::make_unique<USBUpdaterTool>(view, usb, UiThread::Calls::on_ui_thread)) {}

    // Loads `image` through "Browse...", presses "Start Upgrade" and waits for the run's end.
    bool upgrade(const Bytes& image) {
        const QString path = files.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(image.data()),
                       static_cast<qint64>(image.size())) != static_cast<qint64>(image.size()))
            return false;
        file.close();
        dialogs.file_answers.push_back(path);
        tool->select_firmware_file();
        if (!view.upgrade_enabled)
            return false;
        tool->start_upgrade();
        if (!QTest::qWaitFor([this] { return !tool->run_active(); }, kRunLimitMs))
            return false;
        tool->wait_for_run();
        return true;
    }

    QStringList boxes() const {
        QStringList texts;
        for (const vk35r::testing::Box& box : dialogs.boxes)
            texts.append(box.kind + QLatin1Char('|') + box.title + QLatin1Char('|') + box.text);
        return texts;
    }

    // Whether a line of the log begins with `start`.
    bool logged(const QString& start) const {
        return view.log.contains(QStringLiteral("] ") + start);
    }

    LibusbLayer usb;
    ScriptedDialogs dialogs;
    QTemporaryDir files;
    PlainView view{dialogs};
    std::unique_ptr<USBUpdaterTool> tool;
};

QByteArray as_qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// The order of DeviceEvent::closed depends on when the device notices it.
std::vector<DeviceEvent> without_closed(std::vector<DeviceEvent> events) {
    std::erase(events, DeviceEvent::closed);
    return events;
}

} // namespace

class EmulatedUpgradeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void idle_tool_holds_the_device_closed();
    void startup_without_a_device();
    void successful_run_data();
    void successful_run();
    void failed_run_data();
    void failed_run();
    void halt_after_a_failed_last_attempt_data();
    void halt_after_a_failed_last_attempt();

private:
    std::unique_ptr<EmulatedBus> bus;
};

// After start-up, and after a run, the tool holds no node open: each detection opens the device
// to check it and closes it again, and the run closes what it opened.
void EmulatedUpgradeTest::idle_tool_holds_the_device_closed() {
    const Bytes image = test_image(kImageSize);
    EmulatedDevice device(*bus);
    EmulatedTool tool;
    QCOMPARE(tool.view.status, kConnected);
    QVERIFY(device.wait_for(DeviceEvent::closed));
    QCOMPARE(device.recorder().events(), (std::vector{DeviceEvent::opened, DeviceEvent::closed}));

    QVERIFY(tool.upgrade(image));

    QCOMPARE(tool.boxes(), QStringList{kSuccessBox});
    QVERIFY(device.wait_for(DeviceEvent::closed, 3));
    QCOMPARE(device.recorder().count(DeviceEvent::opened), 3);
}

void EmulatedUpgradeTest::startup_without_a_device() {
    EmulatedTool tool;
    QCOMPARE(tool.view.status, kNotConnected);
    QVERIFY(tool.logged(QStringLiteral("Target device not found")));
}

void EmulatedUpgradeTest::successful_run_data() {
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<int>("image_size");
    QTest::addColumn<int>("retry_lines");
    QTest::addColumn<bool>("halt_cleared");
    QTest::newRow("full speed") << DeviceScript{} << kImageSize << 0 << false;
    QTest::newRow("high speed") << DeviceScript{.speed = BusSpeed::high} << kImageSize << 0
                                << false;
    QTest::newRow("paced like full speed")
        << DeviceScript{.pace_per_byte = kFullSpeedPacePerByte} << 20000 << 0 << false;
    QTest::newRow("replies in pieces")
        << DeviceScript{.split_replies = true} << kImageSize << 0 << false;
    QTest::newRow("one failed write, sent again")
        << DeviceScript{.failing_write = 3} << kImageSize << 1 << false;
    QTest::newRow("one stalled write, halt cleared, sent again")
        << DeviceScript{.failing_write = 3, .write_fault = WriteFault::stall} << kImageSize << 1
        << true;
    QTest::newRow("one stalled read, halt cleared, read again")
        << DeviceScript{.stalling_read = 2} << kImageSize << 1 << true;
    QTest::newRow("partial write, rest sent")
        << DeviceScript{.partial_write = 4, .partial_write_accepted = 300} << kImageSize << 1
        << false;
    QTest::newRow("kernel driver bound")
        << DeviceScript{.kernel_driver_bound = true} << kImageSize << 0 << false;
    // A transfer that brings all its bytes with a stall leaves its endpoint halted; the halt is
    // cleared before that endpoint's next transfer, in the next frame or reply, which then goes
    // through at its first attempt.
    QTest::newRow("the header frame taken whole with a stall")
        << DeviceScript{.wire_faults = {{11, WireFaultKind::stall_after}}} << kImageSize << 0
        << true;
    QTest::newRow("a chunk of the data frame taken whole with a stall")
        << DeviceScript{.wire_faults = {{24 + 1023, WireFaultKind::stall_after}}} << kImageSize << 0
        << true;
    // Nothing more goes out after the data frame: the halt is left to the next run's setting of
    // the configuration.
    QTest::newRow("the last chunk of the data frame taken whole with a stall")
        << DeviceScript{.wire_faults = {{24 + kImageSize - 1, WireFaultKind::stall_after}}}
        << kImageSize << 0 << false;
    DeviceScript header_reply_stalls;
    header_reply_stalls.reply_faults[0].stall_with_reply = true;
    QTest::newRow("the header reply brought with a stall")
        << header_reply_stalls << kImageSize << 0 << true;
    DeviceScript length_reply_stalls;
    length_reply_stalls.reply_faults[1].stall_with_reply = true;
    QTest::newRow("the length reply brought with a stall")
        << length_reply_stalls << kImageSize << 0 << true;
}

void EmulatedUpgradeTest::successful_run() {
    QFETCH(DeviceScript, script);
    QFETCH(int, image_size);
    QFETCH(int, retry_lines);
    QFETCH(bool, halt_cleared);
    const Bytes image = test_image(static_cast<std::size_t>(image_size));
    EmulatedDevice device(*bus, script);
    EmulatedTool tool;

    QVERIFY(tool.upgrade(image));

    QCOMPARE(tool.boxes(), QStringList{kSuccessBox});
    QCOMPARE(device.recorder().out_wire(), all_frames(image));
    QCOMPARE(tool.view.log.count(QStringLiteral("Retrying")), retry_lines);
    QCOMPARE(tool.view.status, kConnected);
    QVERIFY(tool.view.upgrade_enabled);
    // Checked by the detection at start-up, opened, used and given back by the run, then
    // checked again by the detection that ends it.
    std::vector<DeviceEvent> events{DeviceEvent::opened, DeviceEvent::opened};
    if (script.kernel_driver_bound)
        events.push_back(DeviceEvent::driver_detached);
    events.insert(events.end(), {DeviceEvent::configured, DeviceEvent::claimed});
    if (halt_cleared)
        events.push_back(DeviceEvent::halt_cleared);
    events.insert(events.end(), {DeviceEvent::released, DeviceEvent::opened});
    QVERIFY(device.wait_for(DeviceEvent::closed, 3));
    QCOMPARE(without_closed(device.recorder().events()), events);
    QCOMPARE(device.recorder().count(DeviceEvent::closed), 3);
}

void EmulatedUpgradeTest::failed_run_data() {
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<int>("image_size");
    QTest::addColumn<int>("frames_sent");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("box"); // the start of the one box shown; empty for none
    QTest::addColumn<bool>("attached_after");

    QTest::newRow("wrong header reply") << DeviceScript{.wrong_reply_step = 1} << kImageSize << 1
                                        << "Upgrade header verification failed"
                                        << "" << true;
    QTest::newRow("wrong length reply") << DeviceScript{.wrong_reply_step = 2} << kImageSize << 2
                                        << "Upgrade length verification failed"
                                        << "" << true;
    QTest::newRow("wrong data reply") << DeviceScript{.wrong_reply_step = 3} << kImageSize << 3
                                      << "Upgrade data verification failed"
                                      << "" << true;
    QTest::newRow("no length reply")
        << DeviceScript{.silent_step = 2} << kImageSize << 2 << "Upgrade length verification failed"
        << "" << true;
    // The data frame of an 8-byte image is the bare step header, whose last 4 bytes the device
    // sends back; the tool expects the image's last 4 bytes.
    QTest::newRow("8-byte image") << DeviceScript{} << 8 << 3 << "Upgrade data verification failed"
                                  << "" << true;
    QTest::newRow("writes fail from the data frame on")
        << DeviceScript{.failing_write = 3, .write_fault_repeats = true} << kImageSize << 2
        << "Upgrade failed: Write failed: "
        << "error|Error|Upgrade failed: Write failed: " << true;
    QTest::newRow("device gone in the data frame")
        << DeviceScript{.gone_at_transfer = 5} << kImageSize << 2 << "Target device not found"
        << "error|Error|Upgrade failed: Write failed: " << false;
}

void EmulatedUpgradeTest::failed_run() {
    QFETCH(DeviceScript, script);
    QFETCH(int, image_size);
    QFETCH(int, frames_sent);
    QFETCH(QString, logged);
    QFETCH(QString, box);
    QFETCH(bool, attached_after);
    const Bytes image = test_image(static_cast<std::size_t>(image_size));
    EmulatedDevice device(*bus, script);
    EmulatedTool tool;

    QVERIFY(tool.upgrade(image));

    const QStringList boxes = tool.boxes();
    QCOMPARE(boxes.size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QVERIFY2(boxes.front().startsWith(box), qPrintable(boxes.front()));
    QVERIFY2(tool.logged(logged), qPrintable(tool.view.log));
    QCOMPARE(device.recorder().out_wire(), frames_up_to(frames_sent, image));
    QCOMPARE(tool.view.status, attached_after ? kConnected : kNotConnected);
    // A device that left cannot take the interface back; the node is closed all the same, and
    // so is every node a detection opened.
    QVERIFY(device.wait_for(DeviceEvent::closed, attached_after ? 3 : 2));
    QCOMPARE(device.recorder().count(DeviceEvent::closed),
             device.recorder().count(DeviceEvent::opened));
    QCOMPARE(device.recorder().count(DeviceEvent::released), attached_after ? 1 : 0);
}

void EmulatedUpgradeTest::halt_after_a_failed_last_attempt_data() {
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<bool>("write_fails"); // or else the read of the header reply
    QTest::newRow("the header frame stalls on both attempts")
        << DeviceScript{.wire_faults = {{5, WireFaultKind::stall_once},
                                        {5, WireFaultKind::stall_once}}}
        << true;
    DeviceScript reply_stalls{.stalling_read = 1};
    reply_stalls.reply_faults[0].stall_once = true;
    QTest::newRow("the header reply stalls on both attempts") << reply_stalls << false;
}

// A transfer that fails on its last attempt with a stall ends the run, and leaves its endpoint
// halted; should the controller move data on that endpoint again, it clears the halt first, and
// the transfer goes through at its first attempt.
void EmulatedUpgradeTest::halt_after_a_failed_last_attempt() {
    QFETCH(DeviceScript, script);
    QFETCH(bool, write_fails);
    const Bytes image = test_image(kImageSize);
    EmulatedDevice device(*bus, script);
    EmulatedTool tool;
    USBUpdaterTool& controller = *tool.tool;
    // The run's fields as a run sets them up before its first transfer.
    controller.run_device = controller.current_device();
    QVERIFY(controller.run_device);
    controller.run_device->set_configuration();
    controller.in_ep = kInEndpoint;
    controller.out_ep = kOutEndpoint;
    controller.total_size = static_cast<qint64>(all_frames(image).size());
    const QByteArray header = as_qbytes(frame(1, image));
    if (!write_fails)
        controller.write_large_data(header);

    const auto failing_transfer = [&] {
        if (write_fails)
            controller.write_large_data(header);
        else
            controller.read_large_data(kReplySize);
    };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, failing_transfer());
    const qsizetype logged = tool.view.log.size();
    if (write_fails)
        controller.write_large_data(header);
    QCOMPARE(controller.read_large_data(kReplySize), as_qbytes(expected_reply(1, image)));

    const QString after_failure = tool.view.log.mid(logged);
    QVERIFY2(!after_failure.contains(QStringLiteral("Retrying")), qPrintable(after_failure));
    QCOMPARE(device.recorder().count(DeviceEvent::halt_cleared), 2);
    QCOMPARE(device.recorder().out_wire(), frames_up_to(1, image));
    controller.run_device->release();
    controller.run_device.reset();
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedUpgradeTest>(argc, argv);
}

#include "test_emulated_upgrade.moc"
