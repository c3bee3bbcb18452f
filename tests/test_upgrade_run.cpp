// The upgrade run against the scripted device: the checks of "Start Upgrade", every way a run
// can fail or end, and what the log, the boxes, the progress bar, the button and the device
// see, up to the final detection.

#include "upgrade_scenario.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

using namespace vk35r;
using namespace vk35r::testing;

using Setup = std::function<void(FakeDevice&, const QByteArray& image)>;
using Answers = std::deque<Answer>;
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Answers)

namespace {

const QString kPreparing = QStringLiteral("Preparing the upgrade environment...");
const QString kEndpoints = QStringLiteral("Auto detected endpoints: IN=0x81, OUT=0x1");
const QString kTotal1024 = QStringLiteral("Start firmware upgrade, total size: 1024 bytes");
const QString kRead4 = QStringLiteral("Read Data: lenth=4 bytes");
const QString kHeaderOk = QStringLiteral("Upgrade header verification successful");
const QString kLengthOk = QStringLiteral("Upgrade length verification successful");
const QString kCompleted = QStringLiteral("Firmware upgrade completed!");
const QString kDetected = QStringLiteral("Target device detected successfully");
const QString kSuccessBox = QStringLiteral("information|Success|Firmware upgrade successful!");

// A value and maximum no run would give on its own, as an earlier run may have left the bar.
constexpr int kEarlierMaximum = 500;
constexpr int kEarlierValue = 20;

void leave_bar_as_earlier_run(ViewFixture& fixture) {
    fixture.view.progress_total = kEarlierMaximum;
    fixture.view.progress_sent = kEarlierValue;
}

// The run's log up to the end of exchange 1, 2 or 3 of a 1,000-byte image, all replies good.
QStringList through_exchange(int exchange) {
    QStringList lines{kPreparing, kEndpoints, kTotal1024,
                      QStringLiteral("Write Progress: 12/1024 (1.2%)")};
    if (exchange >= 1)
        lines << kRead4 << kHeaderOk << QStringLiteral("Write Progress: 24/1024 (2.3%)");
    if (exchange >= 2)
        lines << kRead4 << kLengthOk << QStringLiteral("Write Progress: 1024/1024 (100.0%)");
    return lines;
}

QStringList through_configure() {
    return {QStringLiteral("driver?"), QStringLiteral("endpoints"), QStringLiteral("configure")};
}

// The log of a run's transfers, line by line as fixture.log_lines() gives them, and how many of
// the log's lines must be on the screen as each bulk call starts: all of them before a read;
// before a write all but the progress line of the write before it, which may still be drawn
// while the write runs. Writes go through unless an answer is scripted for them.
class PacedRun {
public:
    // `earlier` is what the log holds before the run.
    PacedRun(const QStringList& earlier, qint64 total)
        : lines(earlier)
        , settled_(static_cast<int>(earlier.size()))
        , total_(total) {}

    // The chunks of one frame, with these answers to its writes in turn; false when a chunk
    // fails on its last attempt, after the lines up to that failure.
    bool write(qsizetype size, std::deque<Answer>& answers) {
        const qsizetype count = (size + 1023) / 1024;
        for (qsizetype n = 1; n <= count; ++n) {
            const qsizetype chunk = std::min<qsizetype>(1024, size - (n - 1) * 1024);
            qsizetype done = 0;
            bool retried = false;
            while (done < chunk) {
                const Answer answer = answers.empty() ? Answer::accept() : answers.front();
                if (!answers.empty())
                    answers.pop_front();
                drawn_at_call.push_back(settled_);
                shown_when_write_asked.push_back(settled_);
                const qsizetype moved = answer.kind == Answer::Kind::Complete
                                            ? chunk - done
                                            : std::min<qsizetype>(answer.count, chunk - done);
                if (moved > 0) {
                    sent_ += moved;
                    done += moved;
                    settled_ = static_cast<int>(lines.size());
                    lines << QStringLiteral("Write Progress: %1/%2 (%3%)")
                                 .arg(sent_)
                                 .arg(total_)
                                 .arg(100.0 * static_cast<double>(sent_) /
                                          static_cast<double>(total_),
                                      0, 'f', 1);
                }
                const bool failed =
                    answer.kind == Answer::Kind::Error || answer.kind == Answer::Kind::Timeout;
                if (!failed || done == chunk)
                    continue;
                if (retried)
                    return false;
                retried = true;
                log({QString(), QStringLiteral("<unstamped>Block %1 Retrying 1/1...").arg(n)});
            }
        }
        return true;
    }
    // A read call, which finds every line drawn, and the lines that follow it.
    void read(const QStringList& after) {
        drawn_at_call.push_back(static_cast<int>(lines.size()));
        log(after);
    }
    // Lines that the worker waits for.
    void log(const QStringList& more) {
        lines << more;
        settled_ = static_cast<int>(lines.size());
    }

    QStringList lines;
    std::vector<int> drawn_at_call;
    // The most lines the window may show when a write is asked for: a chunk's progress line is
    // handed over only once the next write is on its way.
    std::vector<int> shown_when_write_asked;

private:
    int settled_;
    qint64 total_;
    qint64 sent_ = 0;
};

// How many lines of the log the view has drawn, counted on the UI thread as it paints them and
// read on any thread. Each paint is slowed down, so that a worker that did not wait for its
// lines would get ahead of them.
class DrawnLines : public QObject {
public:
    explicit DrawnLines(LogView* log)
        : log_(log) {
        log->viewport()->installEventFilter(this);
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return drawn_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::lock_guard lock(mutex_);
            drawn_ = log_->document()->blockCount() - 1;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    LogView* const log_;
    mutable std::mutex mutex_;
    int drawn_ = 0;
};

} // namespace

class UpgradeRunTest : public QObject {
    Q_OBJECT

private slots:
    void refused_press_data();
    void refused_press();
    void failed_run_data();
    void failed_run();
    void successful_run();
    void device_unplugged_before_press();
    void worker_that_cannot_start_fails_the_run();
    void failure_while_reporting_a_failure_is_reported();
    void next_run_shows_last_value_until_first_chunk_data();
    void next_run_shows_last_value_until_first_chunk();
    void lines_keep_pace_with_the_wire_data();
    void lines_keep_pace_with_the_wire();
};

void UpgradeRunTest::refused_press_data() {
    QTest::addColumn<int>("attached");
    QTest::addColumn<int>("image_size"); // -1: no file loaded
    QTest::addColumn<QString>("warning");
    QTest::newRow("no device") << 0 << 1000 << "Please connect the device first";
    QTest::newRow("no image") << 1 << -1 << "Please select a firmware file";
    QTest::newRow("empty image") << 1 << 0 << "Please select a firmware file";
}

// The command runs whatever state the button shows, so it is called directly here.
void UpgradeRunTest::refused_press() {
    QFETCH(int, attached);
    QFETCH(int, image_size);
    QFETCH(QString, warning);
    ViewFixture fixture(attached);
    ImageFiles files;
    if (image_size >= 0)
        fixture.browse(files.write(image_of(image_size)));
    leave_bar_as_earlier_run(fixture);
    const QStringList log = fixture.log_lines();
    const bool button = fixture.view.upgrade_enabled;
    const int searches = fixture.usb.searches;

    fixture.tool->start_upgrade();

    QVERIFY(!fixture.tool->run_active());
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{"warning|Warning|" + warning});
    QCOMPARE(fixture.log_lines(), log);
    QCOMPARE(fixture.view.upgrade_enabled, button);
    QCOMPARE(fixture.view.progress_total, kEarlierMaximum);
    QCOMPARE(fixture.view.progress_sent, kEarlierValue);
    QCOMPARE(fixture.usb.searches, searches);
    if (attached > 0)
        QCOMPARE(calls_of(fixture.device()), (QStringList{"open", "close"}));
}

void UpgradeRunTest::failed_run_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("bar_maximum");
    QTest::addColumn<int>("bar_value");
    QTest::addColumn<QStringList>("calls");

    const QByteArray image = image_of(1000);
    // `good` correct replies, then `rest`.
    const auto replies = [](int good, QList<Answer> rest = {}) {
        return Setup([good, rest](FakeDevice& device, const QByteArray& image) {
            const QByteArray expected[] = {image.first(4), image.sliced(4, 4)};
            for (int i = 0; i < good; ++i)
                device.script_read(Answer::reply(expected[i]));
            for (const Answer& answer : rest)
                device.script_read(answer);
        });
    };
    const Setup driver_query_fails = [](FakeDevice& d, auto&) {
        d.driver_query_error = "query refused";
    };
    const Setup detach_fails = [](FakeDevice& d, auto&) {
        d.driver_active = true;
        d.detach_error = "detach refused";
    };
    const Setup no_interface = [](FakeDevice& d, auto&) { d.endpoints_error = "no interface 0"; };
    const Setup interrupt_in = [](FakeDevice& d, auto&) {
        d.endpoints = {{0x81, 0x03}, {0x01, 0x02}};
    };
    const Setup isochronous_out = [](FakeDevice& d, auto&) {
        d.endpoints = {{0x81, 0x02}, {0x02, 0x01}};
    };
    const Setup configure_fails = [](FakeDevice& d, auto&) {
        d.set_configuration_error = "configure refused";
    };
    const Setup healthy = [](FakeDevice&, auto&) {};
    const Setup block_3_fails = [](FakeDevice& d, const QByteArray& image) {
        d.script_protocol_replies(image);
        for (int i = 0; i < 4; ++i)
            d.script_write(Answer::accept());
        d.script_write(Answer::error());
        d.script_write(Answer::error());
    };
    const auto failed = [](const QString& error) {
        return QStringLiteral("error|Error|Upgrade failed: ") + error;
    };
    const QString no_endpoints = QStringLiteral("Bulk endpoints not found");
    const QString read_failed = QStringLiteral("Read failed.: fake read failed");
    const QStringList exchange1 = through_configure() + QStringList{"write 12", "read 4"};
    const QStringList exchange2 = exchange1 + QStringList{"write 12", "read 4"};
    const QStringList exchange3 = exchange2 + QStringList{"write 1000", "read 4"};

    QTest::newRow("kernel-driver query fails")
        << image << driver_query_fails << QStringList{kPreparing, "Upgrade failed: query refused"}
        << failed("query refused") << kEarlierMaximum << kEarlierValue << QStringList{"driver?"};
    QTest::newRow("detach fails") << image << detach_fails
                                  << QStringList{kPreparing, "Upgrade failed: detach refused"}
                                  << failed("detach refused") << kEarlierMaximum << kEarlierValue
                                  << QStringList{"driver?", "detach"};
    QTest::newRow("interface 0 unreadable")
        << image << no_interface << QStringList{kPreparing, "Upgrade failed: no interface 0"}
        << failed("no interface 0") << kEarlierMaximum << kEarlierValue
        << QStringList{"driver?", "endpoints"};
    QTest::newRow("no bulk IN endpoint")
        << image << interrupt_in << QStringList{kPreparing, "Upgrade failed: " + no_endpoints}
        << failed(no_endpoints) << kEarlierMaximum << kEarlierValue
        << QStringList{"driver?", "endpoints"};
    QTest::newRow("no bulk OUT endpoint")
        << image << isochronous_out << QStringList{kPreparing, "Upgrade failed: " + no_endpoints}
        << failed(no_endpoints) << kEarlierMaximum << kEarlierValue
        << QStringList{"driver?", "endpoints"};
    QTest::newRow("set configuration fails")
        << image << configure_fails
        << QStringList{kPreparing, kEndpoints, "Upgrade failed: configure refused"}
        << failed("configure refused") << kEarlierMaximum << kEarlierValue << through_configure();
    QTest::newRow("image of 5 bytes")
        << image_of(5) << healthy
        << QStringList{kPreparing, kEndpoints, "Start firmware upgrade, total size: 29 bytes",
                       "Upgrade failed: Firmware file is too short."}
        << failed("Firmware file is too short.") << 29 << kEarlierValue << through_configure();
    QTest::newRow("write of block 3 of 3 fails twice")
        << image_of(2100) << block_3_fails
        << QStringList{kPreparing,
                       kEndpoints,
                       "Start firmware upgrade, total size: 2124 bytes",
                       "Write Progress: 12/2124 (0.6%)",
                       kRead4,
                       kHeaderOk,
                       "Write Progress: 24/2124 (1.1%)",
                       kRead4,
                       kLengthOk,
                       "Write Progress: 1048/2124 (49.3%)",
                       "Write Progress: 2072/2124 (97.6%)",
                       "",
                       "<unstamped>Block 3 Retrying 1/1...",
                       "Upgrade failed: Write failed: fake write failed (Block 3/3)"}
        << failed("Write failed: fake write failed (Block 3/3)") << 2124 << 2072
        << exchange2 + QStringList{"write 1024", "write 1024", "write 52", "write 52"};
    QTest::newRow("read fails twice with an error")
        << image << replies(0, {Answer::error(), Answer::error()})
        << through_exchange(0) +
               QStringList{"", "<unstamped>Retrying 1/1...", "Upgrade failed: " + read_failed}
        << failed(read_failed) << 1024 << 12 << exchange1 + QStringList{"read 4"};
    QTest::newRow("read times out, then fails with an error")
        << image << replies(0, {Answer::timeout(), Answer::error()})
        << through_exchange(0) + QStringList{"Upgrade failed: " + read_failed}
        << failed(read_failed) << 1024 << 12 << exchange1 + QStringList{"read 4"};
    QTest::newRow("reply 1 differs")
        << image << replies(0, {Answer::reply(QByteArray(4, '\x55'))})
        << through_exchange(0) + QStringList{kRead4, "Upgrade header verification failed"}
        << QString() << 1024 << 12 << exchange1;
    QTest::newRow("reply 1 cut short")
        << image << replies(0, {Answer::reply(image.first(2))})
        << through_exchange(0) +
               QStringList{"Read Data: lenth=2 bytes",
                           "Warning: Maximum retry attempts reached, received 2/4 bytes",
                           "Upgrade header verification failed"}
        << QString() << 1024 << 12 << exchange1 + QStringList{"read 2", "read 2"};
    QTest::newRow("reply 2 differs")
        << image << replies(1, {Answer::reply(image.first(4))})
        << through_exchange(1) + QStringList{kRead4, "Upgrade length verification failed"}
        << QString() << 1024 << 24 << exchange2;
    QTest::newRow("reply 2 cut short")
        << image << replies(1)
        << through_exchange(1) +
               QStringList{"Warning: Maximum retry attempts reached, received 0/4 bytes",
                           "Upgrade length verification failed"}
        << QString() << 1024 << 24 << exchange2 + QStringList{"read 4"};
    QTest::newRow("reply 3 differs")
        << image << replies(2, {Answer::reply(image.sliced(4, 4))})
        << through_exchange(2) + QStringList{kRead4, "Upgrade data verification failed", kCompleted}
        << QString() << 1024 << 1024 << exchange3;
    QTest::newRow("reply 3 cut short")
        << image << replies(2, {Answer::timeout(0, image.last(4).first(3))})
        << through_exchange(2) +
               QStringList{"Warning: Maximum retry attempts reached, received 3/4 bytes",
                           "Upgrade data verification failed", kCompleted}
        << QString() << 1024 << 1024 << exchange3 + QStringList{"read 1"};
}

// Every failing run ends the same way: the button enabled again (the device is found and an
// image is loaded), the run's handle closed, and a fresh detection.
void UpgradeRunTest::failed_run() {
    QFETCH(QByteArray, image);
    QFETCH(Setup, setup);
    QFETCH(QStringList, lines);
    QFETCH(QString, box);
    QFETCH(int, bar_maximum);
    QFETCH(int, bar_value);
    QFETCH(QStringList, calls);
    ViewFixture fixture;
    ImageFiles files;
    fixture.browse(files.write(image));
    setup(fixture.device(), image);
    leave_bar_as_earlier_run(fixture);
    const qsizetype before = fixture.log_lines().size();

    fixture.press_upgrade();
    QVERIFY(!fixture.view.upgrade_enabled);
    fixture.wait_for_run();

    QCOMPARE(fixture.log_lines().mid(before), lines + QStringList{kDetected});
    QCOMPARE(boxes_of(fixture.dialogs), box.isEmpty() ? QStringList() : QStringList{box});
    QCOMPARE(fixture.view.progress_total, bar_maximum);
    QCOMPARE(fixture.view.progress_sent, bar_value);
    // Detection checks the device and closes it; the run opens it at its first call and closes
    // it at its end, and the final detection checks it again: nothing is left open.
    QCOMPARE(calls_of(fixture.device()), (QStringList{"open", "close", "open"} + calls +
                                          QStringList{"close", "open", "close"}));
    QVERIFY(fixture.view.upgrade_enabled);
    QCOMPARE(fixture.view.status, "Device connected (VID: 0x0483, PID: 0x2025)");
    QVERIFY(fixture.tool->current_device());
    QVERIFY(!fixture.tool->run_device);
    QVERIFY(run_copies_released(fixture));
}

void UpgradeRunTest::successful_run() {
    ViewFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    FakeDevice& device = fixture.device();
    device.driver_active = true;
    device.script_protocol_replies(image);
    fixture.browse(files.write(image));
    QVERIFY(fixture.view.upgrade_enabled);
    const qsizetype before = fixture.log_lines().size();
    const int searches = fixture.usb.searches;

    // What the window shows while the outcome box is up: the end steps must wait for it.
    struct {
        bool button = true;
        int searches = -1;
        int closes = -1;
        QStringList log;
    } at_box;
    fixture.dialogs.while_shown = [&](const Box&) {
        at_box = {fixture.view.upgrade_enabled, fixture.usb.searches, device.closes(),
                  fixture.log_lines().mid(before)};
    };

    fixture.press_upgrade();
    QVERIFY(!fixture.view.upgrade_enabled);
    fixture.wait_for_run();

    const QStringList run_lines = through_exchange(2)
                                  << kRead4 << "Upgrade data verification successful" << kCompleted;
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QVERIFY(!at_box.button);
    QCOMPARE(at_box.searches, searches);
    QCOMPARE(at_box.closes, 1); // the start-up detection's check only
    QCOMPARE(at_box.log, run_lines);

    QCOMPARE(fixture.log_lines().mid(before), run_lines + QStringList{kDetected});
    QCOMPARE(fixture.view.progress_total, 1024);
    QCOMPARE(fixture.view.progress_sent, 1024);
    QCOMPARE(device.received(), wire_for(image));
    QCOMPARE(calls_of(device),
             (QStringList{"open", "close", "open", "driver?", "detach", "endpoints", "configure",
                          "write 12", "read 4", "write 12", "read 4", "write 1000", "read 4",
                          "close", "open", "close"}));
    QCOMPARE(fixture.usb.searches, searches + 1);
    QVERIFY(fixture.view.upgrade_enabled);
    QVERIFY(run_copies_released(fixture));
}

// The device goes away after it was detected: the handle held is stale and its first call
// fails, as a real one reports a vanished device.
void UpgradeRunTest::device_unplugged_before_press() {
    ViewFixture fixture;
    ImageFiles files;
    fixture.browse(files.write(image_of(1000)));
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();
    device->driver_query_error = "No such device (it may have been disconnected)";
    fixture.usb.unplug_all();
    const qsizetype before = fixture.log_lines().size();

    fixture.press_upgrade();
    fixture.wait_for_run();

    const QString failure =
        QStringLiteral("Upgrade failed: No such device (it may have been disconnected)");
    QCOMPARE(fixture.log_lines().mid(before),
             (QStringList{kPreparing, failure, "Target device not found"}));
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{"error|Error|" + failure});
    QCOMPARE(fixture.view.status, "Target device is not connected");
    QVERIFY(!fixture.view.upgrade_enabled);
    QVERIFY(!fixture.tool->current_device());
    QCOMPARE(calls_of(*device), (QStringList{"open", "close", "open", "driver?", "close"}));
}

// A thread that cannot be started ends the run as a failure, here on the UI thread.
void UpgradeRunTest::worker_that_cannot_start_fails_the_run() {
    ViewFixture fixture;
    ImageFiles files;
    fixture.browse(files.write(image_of(1000)));
    const qsizetype before = fixture.log_lines().size();
    const std::system_error refused(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread");
    fixture.tool->start_worker = [&](std::function<void()>) -> std::thread { throw refused; };

    fixture.press_upgrade();

    const QString failure = QStringLiteral("Upgrade failed: ") + QString::fromUtf8(refused.what());
    QCOMPARE(fixture.log_lines().mid(before), (QStringList{failure, kDetected}));
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{"error|Error|" + failure});
    QVERIFY(!fixture.tool->run_active());
    QVERIFY(fixture.view.upgrade_enabled);
    // The run never opened the device; the final detection checked it.
    QCOMPARE(calls_of(fixture.device()), (QStringList{"open", "close", "open", "close"}));
    QVERIFY(!fixture.tool->run_device);
    QVERIFY(run_copies_released(fixture));

    // The next press starts a run as usual.
    fixture.tool->start_worker = [](std::function<void()> body) { return std::thread(body); };
    fixture.device().script_protocol_replies(image_of(1000));
    fixture.press_upgrade();
    fixture.wait_for_run();
    QCOMPARE(boxes_of(fixture.dialogs).last(), kSuccessBox);
}

// The error box of a failed run fails to show (it runs out of memory, say): that failure is
// reported in its place, and the run ends as any failed run does.
void UpgradeRunTest::failure_while_reporting_a_failure_is_reported() {
    ViewFixture fixture;
    ImageFiles files;
    fixture.browse(files.write(image_of(1000)));
    fixture.device().set_configuration_error = "configure refused";
    const qsizetype before = fixture.log_lines().size();
    int boxes = 0;
    fixture.dialogs.while_shown = [&](const Box&) {
        if (++boxes == 1)
            throw std::bad_alloc();
    };

    fixture.press_upgrade();
    fixture.wait_for_run();

    const QString failure = QStringLiteral("Upgrade failed: configure refused");
    const QString reporting_failure =
        QStringLiteral("Upgrade failed: ") + QString::fromUtf8(std::bad_alloc().what());
    QCOMPARE(fixture.log_lines().mid(before),
             (QStringList{kPreparing, kEndpoints, failure, reporting_failure, kDetected}));
    QCOMPARE(boxes_of(fixture.dialogs),
             (QStringList{"error|Error|" + failure, "error|Error|" + reporting_failure}));
    QVERIFY(!fixture.tool->run_active());
    QVERIFY(fixture.view.upgrade_enabled);
    QCOMPARE(fixture.device().closes(), fixture.device().opens());
    QVERIFY(run_copies_released(fixture));
}

void UpgradeRunTest::next_run_shows_last_value_until_first_chunk_data() {
    QTest::addColumn<int>("next_size");
    QTest::addColumn<int>("shown_value");
    QTest::newRow("same image") << 1000 << 1024;
    QTest::newRow("longer image") << 2000 << 1024;
    // Past its new maximum the last value shows as a full bar.
    QTest::newRow("shorter image") << 500 << 524;
}

void UpgradeRunTest::next_run_shows_last_value_until_first_chunk() {
    QFETCH(int, next_size);
    QFETCH(int, shown_value);
    ToolFixture fixture;
    ImageFiles files;
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();
    const QByteArray first = image_of(1000);
    device->script_protocol_replies(first);
    browse(fixture, files.write(first));
    fixture.tool->upgrade_btn->click();
    fixture.wait_for_run();
    QCOMPARE(fixture.tool->progress->value(), 1024);

    const QByteArray next = next_size == first.size() ? first : image_of(next_size, 5);
    if (next != first)
        browse(fixture, files.write(next));
    device->script_write(Answer::stall());
    device->script_protocol_replies(next);
    StallRelease release(device);
    fixture.tool->upgrade_btn->click();
    QTRY_VERIFY(device->is_stalled());
    QCOMPARE(fixture.tool->progress->maximum(), next_size + 24);
    QCOMPARE(fixture.tool->progress->value(), shown_value);

    device->release_stall();
    fixture.wait_for_run();
    QCOMPARE(fixture.tool->progress->value(), next_size + 24);
    QCOMPARE(boxes_of(fixture.dialogs), (QStringList{kSuccessBox, kSuccessBox}));
    QCOMPARE(device->received(), wire_for(first) + wire_for(next));
}

void UpgradeRunTest::lines_keep_pace_with_the_wire_data() {
    QTest::addColumn<Answers>("writes");
    QTest::addColumn<bool>("read_retried");
    QTest::addColumn<QString>("box");

    const Answers faults{Answer::accept(),     Answer::accept(),   Answer::accept(),
                         Answer::partial(100), Answer::accept(),   Answer::error(),
                         Answer::accept(),     Answer::timeout(7), Answer::accept(),
                         Answer::partial(1),   Answer::partial(2), Answer::error(3)};
    Answers last_block_fails(2 + 63, Answer::accept());
    last_block_fails.insert(last_block_fails.end(), {Answer::error(), Answer::error()});

    QTest::newRow("healthy") << Answers{} << false << kSuccessBox;
    QTest::newRow("short and failed writes, a read retried") << faults << true << kSuccessBox;
    QTest::newRow("the last block fails")
        << last_block_fails << false
        << QStringLiteral("error|Error|Upgrade failed: Write failed: fake write failed (Block "
                          "64/64)");
}

// During a run every line reaches the log once and in order, the window is never more than one
// progress line behind the wire, a chunk's line is handed over only once the next write is on
// its way, and the box comes only after every line before it was drawn.
void UpgradeRunTest::lines_keep_pace_with_the_wire() {
    QFETCH(Answers, writes);
    QFETCH(bool, read_retried);
    QFETCH(QString, box);
    ToolFixture fixture;
    fixture.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
    ImageFiles files;
    const QByteArray image = image_of(64 * 1024);
    browse(fixture, files.write(image));
    FakeDevice& device = fixture.device();
    for (const Answer& answer : writes)
        device.script_write(answer);
    device.script_read(Answer::reply(image.first(4)));
    device.script_read(Answer::reply(image.sliced(4, 4)));
    if (read_retried)
        device.script_read(Answer::error());
    device.script_read(Answer::reply(image.last(4)));

    const QStringList earlier = fixture.log_lines();
    const qsizetype before = earlier.size();
    PacedRun run(earlier, image.size() + 24);
    run.log(
        {kPreparing, kEndpoints,
         QStringLiteral("Start firmware upgrade, total size: %1 bytes").arg(image.size() + 24)});
    bool written = run.write(12, writes);
    if (written) {
        run.read({kRead4, kHeaderOk});
        written = run.write(12, writes);
    }
    if (written) {
        run.read({kRead4, kLengthOk});
        written = run.write(image.size(), writes);
    }
    if (written) {
        if (read_retried) {
            run.read({QString(), QStringLiteral("<unstamped>Retrying 1/1...")});
        }
        run.read({kRead4, QStringLiteral("Upgrade data verification successful"), kCompleted});
    } else {
        run.log({box.section(QLatin1Char('|'), 2)});
    }

    DrawnLines drawn(fixture.tool->log_text);
    std::vector<int> drawn_at_call; // written by the worker only, read once it has ended
    device.before_bulk = [&](const std::string&) { drawn_at_call.push_back(drawn.count()); };
    std::vector<int> shown_when_write_asked; // written by the worker only, as above
    device.write_asked = [&] {
        // Time for the window to draw whatever was handed over.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        shown_when_write_asked.push_back(drawn.count());
    };
    QStringList log_at_box;
    int drawn_at_box = -1;
    fixture.dialogs.while_shown = [&](const Box&) {
        log_at_box = fixture.log_lines();
        drawn_at_box = drawn.count();
    };

    fixture.tool->upgrade_btn->click();
    fixture.wait_for_run();
    device.before_bulk = nullptr;
    device.write_asked = nullptr;

    QCOMPARE(fixture.log_lines().mid(before), run.lines.mid(before) + QStringList{kDetected});
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{box});
    QCOMPARE(log_at_box.mid(before), run.lines.mid(before));
    QCOMPARE(drawn_at_box, static_cast<int>(run.lines.size()));
    QCOMPARE(drawn_at_call.size(), run.drawn_at_call.size());
    for (std::size_t i = 0; i < drawn_at_call.size(); ++i)
        QVERIFY2(drawn_at_call[i] >= run.drawn_at_call[i],
                 qPrintable(QStringLiteral("bulk call %1 (%2) started with %3 lines drawn, not %4")
                                .arg(i)
                                .arg(calls_of(device)
                                         .filter(QRegularExpression("^(write|read)"))
                                         .value(static_cast<qsizetype>(i)))
                                .arg(drawn_at_call[i])
                                .arg(run.drawn_at_call[i])));
    QCOMPARE(shown_when_write_asked.size(), run.shown_when_write_asked.size());
    for (std::size_t i = 0; i < shown_when_write_asked.size(); ++i)
        QVERIFY2(shown_when_write_asked[i] <= run.shown_when_write_asked[i],
                 qPrintable(QStringLiteral("write %1 was asked for with %2 lines drawn, not %3")
                                .arg(i)
                                .arg(shown_when_write_asked[i])
                                .arg(run.shown_when_write_asked[i])));
}

QTEST_MAIN(UpgradeRunTest)
#include "test_upgrade_run.moc"
