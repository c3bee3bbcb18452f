// The headless upgrade in this process, on the scripted USB layer: what the emulated device
// cannot do, such as a device that cannot be opened, or a signal while a transfer hangs.

#include "cli/command_line.h"
#include "cli/headless_upgrade.h"
#include "cli/unit_events.h"
#include "fake_usb_layer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace vk35r;
using namespace vk35r::testing;

class HeadlessUpgradeTest : public QObject {
    Q_OBJECT

private slots:
    void builds_no_window();
    void several_units_without_a_target_flashes_none();
    void parent_hears_progress_a_few_times_a_second();
    void device_that_cannot_be_opened();
    void signal_in_a_hanging_write_stops_after_it();
};

namespace {

// Standard output and error of this process go to files while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const QTemporaryDir& directory)
        : out_path_(directory.filePath(QStringLiteral("out.txt")))
        , err_path_(directory.filePath(QStringLiteral("err.txt"))) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        redirect(STDOUT_FILENO, out_path_);
        redirect(STDERR_FILENO, err_path_);
    }
    ~CapturedOutput() { restore(); }

    // Restores both streams and returns what went to them.
    std::pair<QString, QString> take() {
        restore();
        return {read(out_path_), read(err_path_)};
    }

private:
    static void redirect(int descriptor, const QString& path) {
        std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "w");
        dup2(fileno(file), descriptor);
        std::fclose(file);
    }
    static QString read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    void restore() {
        if (saved_out_ < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }

    QString out_path_;
    QString err_path_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

QString write_image(const QTemporaryDir& directory, const QByteArray& image) {
    const QString path = directory.filePath(QStringLiteral("image.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return {};
    return path;
}

} // namespace

// A whole run, from the first detection to the last: the application object is the toolkit's
// core alone, which cannot make a widget or lay out text (a widget needs the application object
// of Qt Widgets, which this test does not even link). The unit is named before the log begins.
void HeadlessUpgradeTest::builds_no_window() {
    FakeUsbLayer usb;
    FakeDevice& device = *usb.attach();
    const QByteArray image(3000, 'x');
    device.script_protocol_replies(image);
    QStringList seen;
    usb.before_search = [&seen] {
        seen.append(QString::fromLatin1(QCoreApplication::instance()->metaObject()->className()));
    };
    QTemporaryDir directory;
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = write_image(directory, image);

    CapturedOutput captured(directory);
    const int status = run_headless_upgrade(command, usb);
    const auto [out, err] = captured.take();

    QCOMPARE(status, 0);
    QCOMPARE(device.received().size(), image.size() + 24);
    // The detection as the tool starts, and the one that ends the run.
    QCOMPARE(seen, QStringList(2, QStringLiteral("QCoreApplication")));
    QVERIFY2(out.startsWith(QStringLiteral("Unit 001:002 port 1-1 VK35R (serial FAKE2)\n[")),
             qPrintable(out));
    QCOMPARE(err, QStringLiteral("Success: Firmware upgrade successful!\n"));
}

// Without a target, a run flashes a unit only when it is the only one attached.
void HeadlessUpgradeTest::several_units_without_a_target_flashes_none() {
    FakeUsbLayer usb;
    for (int i = 0; i < 3; ++i)
        usb.attach()->script_protocol_replies(QByteArray(3000, 'x'));
    QTemporaryDir directory;
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = write_image(directory, QByteArray(3000, 'x'));

    CapturedOutput captured(directory);
    const int status = run_headless_upgrade(command, usb);
    const auto [out, err] = captured.take();

    QCOMPARE(status, 3);
    QCOMPARE(out, QString());
    QCOMPARE(err, QStringLiteral("vk35r-upgrade: 3 units are attached; none was flashed. Pick one "
                                 "with --port or --serial, or flash them all with --all; "
                                 "attached:\n"
                                 "  001:002 port 1-1 VK35R (serial FAKE2)\n"
                                 "  001:003 port 1-2 VK35R (serial FAKE3)\n"
                                 "  001:004 port 1-3 VK35R (serial FAKE4)\n"));
    for (const auto& device : usb.attached)
        QCOMPARE(device->opens(), 0);
}

// A run of many chunks that ends within a fraction of a second tells its parent of the first
// progress and of all sent, not of each chunk, and then how it ended.
void HeadlessUpgradeTest::parent_hears_progress_a_few_times_a_second() {
    FakeUsbLayer usb;
    FakeDevice& device = *usb.attach();
    const QByteArray image(50 * 1024, 'x');
    device.script_protocol_replies(image);
    QTemporaryDir directory;
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = write_image(directory, image);
    QFile events(directory.filePath(QStringLiteral("events")));
    QVERIFY(events.open(QIODevice::ReadWrite));
    command.events_fd = events.handle();

    CapturedOutput captured(directory);
    QElapsedTimer clock;
    clock.start();
    const int status = run_headless_upgrade(command, usb);
    const qint64 elapsed_ms = clock.elapsed();
    captured.take();

    QCOMPARE(status, 0);
    events.seek(0);
    std::vector<UnitEvent> heard;
    for (const QByteArray& line : events.readAll().split('\n'))
        if (const std::optional<UnitEvent> event = parse_unit_event(line))
            heard.push_back(*event);
    QVERIFY(heard.size() >= 3);
    QCOMPARE(heard.back().kind, UnitEvent::Kind::end);
    QCOMPARE(heard.back().outcome.reason, FailureReason::none);
    heard.pop_back();
    // One at the start, one every quarter of a second, and the last with all sent.
    QVERIFY2(qint64(heard.size()) <= 2 + elapsed_ms / 250,
             qPrintable(QString::number(heard.size())));
    QCOMPARE(heard.back().progress.sent, image.size() + 24);
    QCOMPARE(heard.back().progress.total, image.size() + 24);
}

void HeadlessUpgradeTest::device_that_cannot_be_opened() {
    const QString denied = QStringLiteral(
        "opening USB device 0483:2025 failed: LIBUSB_ERROR_ACCESS (Access denied (insufficient "
        "permissions)). On Linux, install the udev rule and attach the device again.");
    FakeUsbLayer usb;
    usb.attach();
    usb.search_error = denied.toStdString();
    QTemporaryDir directory;
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = directory.filePath(QStringLiteral("image.bin"));

    CapturedOutput captured(directory);
    const int status = run_headless_upgrade(command, usb);
    const auto [out, err] = captured.take();

    QCOMPARE(status, 3);
    QCOMPARE(out.mid(11), QStringLiteral("Device detection error: ") + denied + '\n');
    QCOMPARE(err, QStringLiteral("vk35r-upgrade: Device detection error: ") + denied + '\n');
    QCOMPARE(usb.attached.front()->received(), QByteArray());
}

// The signal comes while a chunk of the data frame hangs in its write: that write ends (it
// times out), and its retry, and every transfer after it, never starts.
void HeadlessUpgradeTest::signal_in_a_hanging_write_stops_after_it() {
    FakeUsbLayer usb;
    FakeDevice& device = *usb.attach();
    const QByteArray image(3000, 'x');
    device.script_protocol_replies(image);
    device.script_write(Answer::accept()); // header flag frame
    device.script_write(Answer::accept()); // length frame
    device.script_write(Answer::accept()); // first chunk of the data frame
    device.script_write(Answer::stall());  // its second chunk
    QTemporaryDir directory;
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = directory.filePath(QStringLiteral("image.bin"));
    QFile file(command.file);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();

    std::thread user([&device] {
        device.wait_until_stalled();
        std::raise(SIGINT);
        device.release_stall();
    });
    CapturedOutput captured(directory);
    const int status = run_headless_upgrade(command, usb);
    const auto [out, err] = captured.take();
    user.join();

    QCOMPARE(status, 130);
    QVERIFY2(out.contains(QStringLiteral("] Upgrade stopped: 1048 of 3024 bytes reached the "
                                         "device\n")),
             qPrintable(out));
    QCOMPARE(err, QString());
    QCOMPARE(device.received().size(), 1048);
    std::vector<std::string> writes;
    for (const std::string& call : device.calls())
        if (call.starts_with("write"))
            writes.push_back(call);
    QCOMPARE(writes.size(), std::size_t(4));
    QCOMPARE(device.closes(), device.opens());
}

QTEST_APPLESS_MAIN(HeadlessUpgradeTest)
#include "test_headless_upgrade.moc"
