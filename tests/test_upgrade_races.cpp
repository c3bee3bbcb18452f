// What the user can do on the UI thread while an upgrade run works on its worker: detect the
// device, choose another file, press "Start Upgrade" again, or close the window. The worker is
// held at a chosen point (inside a transfer, at the outcome box, inside the final search)
// while the UI thread keeps its event loop running, so every interleaving here is exact.

#include "upgrade_scenario.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace vk35r;
using namespace vk35r::testing;

namespace {

const QString kDetected = QStringLiteral("Target device detected successfully");
const QString kSuccessBox = QStringLiteral("information|Success|Firmware upgrade successful!");

// Where the worker is held while the user acts.
enum class Moment {
    AtStart,    // inside the run's first call to the device, before it has used the image
    InTransfer, // inside the read of the first reply
    AtBox,      // while the outcome box is up
};

// How the user's "Detect Device" meets the run's final detection.
enum class FinalOrder {
    DuringSearch,     // done while the final search is held
    AgainAfterUpdate, // done then, and again as soon as the final detection has updated the window
    UntilRunEnds,     // the user's own search held until the run has ended
};

// Runs `act` once, when the watched widget becomes enabled, before anything else sees it.
class OnEnabled final : public QObject {
public:
    OnEnabled(QWidget* widget, std::function<void()> act)
        : act_(std::move(act)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange && act_ &&
            static_cast<QWidget*>(watched)->isEnabled())
            std::exchange(act_, nullptr)();
        return false;
    }

private:
    std::function<void()> act_;
};

} // namespace

Q_DECLARE_METATYPE(Moment)
Q_DECLARE_METATYPE(FinalOrder)

class UpgradeRacesTest : public QObject {
    Q_OBJECT

private slots:
    void detect_during_run_data();
    void detect_during_run();
    void browse_during_run_data();
    void browse_during_run();
    void press_during_run_is_ignored();
    void press_during_final_detection_is_ignored();
    void detect_around_final_detection_data();
    void detect_around_final_detection();
    void closing_window_ends_run_data();
    void closing_window_ends_run();
    void window_failure_in_final_detection_leaves_no_wait();

private:
    static void moments();
    // Starts a run of a 1,000-byte image that the device answers correctly, and runs `act` on
    // the UI thread at `moment`; returns once the run has ended.
    static void run_with(ToolFixture& fixture, const std::shared_ptr<FakeDevice>& device,
                         const QByteArray& image, Moment moment, const std::function<void()>& act);
};

void UpgradeRacesTest::moments() {
    QTest::addColumn<Moment>("moment");
    QTest::newRow("at the start of the run") << Moment::AtStart;
    QTest::newRow("inside a transfer") << Moment::InTransfer;
    QTest::newRow("while the outcome box is up") << Moment::AtBox;
}

void UpgradeRacesTest::run_with(ToolFixture& fixture, const std::shared_ptr<FakeDevice>& device,
                                const QByteArray& image, Moment moment,
                                const std::function<void()>& act) {
    // The hook may outlive this call (the device keeps it until it is replaced), so what it
    // uses is shared with it; the gate is opened on every way out.
    struct Hold {
        Gate gate;
        std::atomic<bool> reached{false};
    };
    const auto hold = std::make_shared<Hold>();
    const auto open_gate = qScopeGuard([&] { hold->gate.open(); });
    StallRelease release(device);
    bool acted = false;
    switch (moment) {
    case Moment::AtStart:
        device->before_call = [hold](const std::string& call) {
            if (call == "driver?") {
                hold->reached = true;
                hold->gate.wait();
            }
        };
        break;
    case Moment::InTransfer:
        // The stalled read times out and its retry brings the reply, without a log line.
        device->script_read(Answer::stall());
        break;
    case Moment::AtBox:
        fixture.dialogs.while_shown = [&](const Box&) {
            act();
            acted = true;
        };
        break;
    }
    device->script_protocol_replies(image);

    fixture.tool->upgrade_btn->click();
    if (moment == Moment::AtStart) {
        QTRY_VERIFY(hold->reached);
        act();
        acted = true;
        hold->gate.open();
    } else if (moment == Moment::InTransfer) {
        QTRY_VERIFY(device->is_stalled());
        act();
        acted = true;
        device->release_stall();
    }
    fixture.wait_for_run();
    device->before_call = nullptr;
    fixture.dialogs.while_shown = nullptr;
    QVERIFY(acted);
}

void UpgradeRacesTest::detect_during_run_data() {
    moments();
}

// Another device takes the first one's place on the bus before "Detect Device", so that any
// use of the new handle by the run shows in the second device's record.
void UpgradeRacesTest::detect_during_run() {
    QFETCH(Moment, moment);
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    const std::shared_ptr<FakeDevice> first = fixture.usb.attached.front();
    std::shared_ptr<FakeDevice> second;

    struct {
        bool button = true;
        int first_closes = -1;
        QStringList second_calls;
        QString last_line;
    } after_detect;
    run_with(fixture, first, image, moment, [&] {
        fixture.usb.unplug_all();
        second = fixture.usb.attach();
        fixture.tool->detect_btn->click();
        after_detect = {fixture.tool->upgrade_btn->isEnabled(), first->closes(), calls_of(*second),
                        fixture.log_lines().last()};
    });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(after_detect.last_line, kDetected);
    QVERIFY(!after_detect.button);
    QCOMPARE(after_detect.first_closes, 1); // the start-up detection's check only
    QCOMPARE(after_detect.second_calls, (QStringList{"open", "close"}));

    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QCOMPARE(first->received(), wire_for(image));
    const QStringList first_calls = calls_of(*first);
    QCOMPARE(first_calls.count("close"), 2);
    QCOMPARE(first_calls.last(), "close");
    QVERIFY(second->received().isEmpty());
    // Checked by the user's detection and by the final one, never used.
    QCOMPARE(calls_of(*second), (QStringList{"open", "close", "open", "close"}));
    QCOMPARE(fixture.log_lines().last(), kDetected);
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
}

void UpgradeRacesTest::browse_during_run_data() {
    moments();
}

void UpgradeRacesTest::browse_during_run() {
    QFETCH(Moment, moment);
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    const QByteArray next = image_of(600, 9);
    browse(fixture, files.write(image));
    const QString next_path = files.write(next);
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();

    struct {
        bool button = true;
        QString path;
        QString last_line;
    } after_browse;
    run_with(fixture, device, image, moment, [&] {
        browse(fixture, next_path);
        after_browse = {fixture.tool->upgrade_btn->isEnabled(), fixture.tool->file_path->text(),
                        fixture.log_lines().last()};
    });
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!after_browse.button);
    QCOMPARE(after_browse.path, next_path);
    QCOMPARE(after_browse.last_line, "Firmware file loaded: " + next_path);
    // The run sent and checked the image it started with.
    QCOMPARE(device->received(), wire_for(image));
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QCOMPARE(fixture.tool->progress->maximum(), 1024);
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());

    // The next run takes the new image.
    device->script_protocol_replies(next);
    fixture.tool->upgrade_btn->click();
    fixture.wait_for_run();
    QCOMPARE(device->received(), wire_for(image) + wire_for(next));
    QCOMPARE(boxes_of(fixture.dialogs), (QStringList{kSuccessBox, kSuccessBox}));
    QCOMPARE(fixture.tool->progress->maximum(), 624);
}

// The button is disabled while the run works, but the command itself must refuse as well:
// a second run would share the device with the first.
void UpgradeRacesTest::press_during_run_is_ignored() {
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();

    QStringList log_at_press;
    run_with(fixture, device, image, Moment::InTransfer, [&] {
        log_at_press = fixture.log_lines();
        fixture.tool->start_upgrade();
        QCOMPARE(fixture.log_lines(), log_at_press);
        QVERIFY(fixture.dialogs.boxes.empty());
        QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QCOMPARE(device->received(), wire_for(image));
    QCOMPARE(calls_of(*device).count("configure"), 1);
}

// The first end step enables the button before the run has released its handle and detected
// the device anew. The final search is held while the user presses the enabled button.
void UpgradeRacesTest::press_during_final_detection_is_ignored() {
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();
    device->script_protocol_replies(image);

    Gate gate;
    std::atomic<bool> search_held{false};
    fixture.usb.before_search = [&] {
        if (QThread::currentThread() == qApp->thread())
            return;
        search_held = true;
        gate.wait();
    };

    fixture.tool->upgrade_btn->click();
    QTRY_VERIFY(search_held);
    QVERIFY(fixture.tool->run_active());
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
    const QStringList log_at_press = fixture.log_lines();
    const QStringList calls_at_press = calls_of(*device);

    fixture.tool->upgrade_btn->click();

    QCOMPARE(fixture.log_lines(), log_at_press);
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QCOMPARE(calls_of(*device), calls_at_press);
    QVERIFY(fixture.tool->run_active());

    gate.open();
    fixture.wait_for_run();
    fixture.usb.before_search = nullptr;
    QCOMPARE(calls_of(*device), calls_at_press + QStringList({"open", "close"}));
    QCOMPARE(fixture.log_lines(), log_at_press + QStringList{kDetected});
    QCOMPARE(device->received(), wire_for(image));
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
}

void UpgradeRacesTest::detect_around_final_detection_data() {
    QTest::addColumn<FinalOrder>("order");
    QTest::newRow("while the final search is held") << FinalOrder::DuringSearch;
    QTest::newRow("then again right after the final update") << FinalOrder::AgainAfterUpdate;
    QTest::newRow("own search held until the run ends") << FinalOrder::UntilRunEnds;
}

// Whatever the order of the user's detection and the run's final one, a device and an image
// are present at the end, and "Start Upgrade" is enabled.
void UpgradeRacesTest::detect_around_final_detection() {
    QFETCH(FinalOrder, order);
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    fixture.device().script_protocol_replies(image);

    Gate final_search;
    std::atomic<bool> final_search_held{false};
    bool user_search_held = false;
    fixture.usb.before_search = [&] {
        if (QThread::currentThread() != qApp->thread()) {
            final_search_held = true;
            final_search.wait();
        } else if (order == FinalOrder::UntilRunEnds && fixture.tool->run_active()) {
            user_search_held = true;
            final_search.open();
            fixture.tool->wait_for_run();
        }
    };
    std::unique_ptr<OnEnabled> again;
    bool detected_again = false;

    fixture.tool->upgrade_btn->click();
    QTRY_VERIFY(final_search_held);
    fixture.tool->detect_btn->click();
    if (order == FinalOrder::AgainAfterUpdate) {
        QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
        again = std::make_unique<OnEnabled>(fixture.tool->upgrade_btn, [&] {
            // The button is enabled in the final detection's update of the window; the user's
            // press is handled right after that update, as the event loop goes on.
            QMetaObject::invokeMethod(
                fixture.tool->detect_btn,
                [&] {
                    fixture.tool->detect_btn->click();
                    detected_again = true;
                },
                Qt::QueuedConnection);
        });
    }
    final_search.open();
    fixture.wait_for_run();
    if (order == FinalOrder::AgainAfterUpdate)
        QTRY_VERIFY(detected_again);
    fixture.usb.before_search = nullptr;

    QCOMPARE(user_search_held, order == FinalOrder::UntilRunEnds);
    QCOMPARE(boxes_of(fixture.dialogs), QStringList{kSuccessBox});
    QVERIFY(fixture.tool->current_device());
    QCOMPARE(fixture.log_lines().last(), kDetected);
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
}

void UpgradeRacesTest::closing_window_ends_run_data() {
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<bool>("run_fails");
    QTest::addColumn<QString>("last_line");
    QTest::newRow("at the start of the run")
        << Moment::AtStart << false << "Preparing the upgrade environment...";
    QTest::newRow("inside a transfer")
        << Moment::InTransfer << false << "Write Progress: 12/1024 (1.2%)";
    QTest::newRow("while the success box is up")
        << Moment::AtBox << false << "Firmware upgrade completed!";
    QTest::newRow("while the error box is up")
        << Moment::AtBox << true << "Upgrade failed: configure refused";
}

// Closing the window ends the run where it stands: no end steps, no further line, and the
// window can then be destroyed.
void UpgradeRacesTest::closing_window_ends_run() {
    QFETCH(Moment, moment);
    QFETCH(bool, run_fails);
    QFETCH(QString, last_line);
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    const std::shared_ptr<FakeDevice> device = fixture.usb.attached.front();
    if (run_fails)
        device->set_configuration_error = "configure refused";
    const int searches = fixture.usb.searches;

    QStringList log_at_close;
    run_with(fixture, device, image, moment, [&] {
        log_at_close = fixture.log_lines();
        fixture.window->close();
    });
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!fixture.tool->run_active());
    QCOMPARE(log_at_close.last(), last_line);
    QCOMPARE(fixture.log_lines(), log_at_close);
    QCOMPARE(fixture.usb.searches, searches);
    QCOMPARE(device->closes(), 1); // the start-up detection's check only
    QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    QCOMPARE(static_cast<int>(fixture.dialogs.boxes.size()), moment == Moment::AtBox ? 1 : 0);

    fixture.window.reset();
    QCOMPARE(device->closes(), 2);
}

// The window work of the final detection fails after the button is enabled (here the button's
// change of state throws, where a real failure would be an allocation). The worker reports that
// failure through the UI thread, so the run must still show as active until the report is done:
// once it shows as ended, the UI thread may wait for the worker without serving it (a new run
// does, and so does wait_for_run), and the worker must then end on its own.
void UpgradeRacesTest::window_failure_in_final_detection_leaves_no_wait() {
    ToolFixture fixture;
    ImageFiles files;
    const QByteArray image = image_of(1000);
    browse(fixture, files.write(image));
    fixture.device().script_protocol_replies(image);
    const auto worker_ended = std::make_shared<std::atomic<bool>>(false);
    fixture.tool->start_worker = [worker_ended](std::function<void()> body) {
        return std::thread([worker_ended, body = std::move(body)] {
            body();
            *worker_ended = true;
        });
    };

    // The user's detection during the final search disables the button, so that the final
    // detection enables it again.
    Gate final_search;
    std::atomic<bool> final_search_held{false};
    fixture.usb.before_search = [&] {
        if (QThread::currentThread() == qApp->thread())
            return;
        final_search_held = true;
        final_search.wait();
    };
    fixture.tool->upgrade_btn->click();
    QTRY_VERIFY(final_search_held);
    fixture.tool->detect_btn->click();
    QVERIFY(!fixture.tool->upgrade_btn->isEnabled());
    // Whenever the UI thread sees the run ended, it waits here for the worker, as a new run
    // would, serving nothing; the worker must end on its own.
    std::optional<bool> ended_unaided;
    const auto wait_as_a_new_run_would = [&] {
        if (fixture.tool->run_active() || ended_unaided)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*worker_ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended_unaided = worker_ended->load();
    };
    bool active_when_failed = false;
    OnEnabled fails(fixture.tool->upgrade_btn, [&] {
        active_when_failed = fixture.tool->run_active();
        // Runs once this update of the window is over, before the worker can hand over anything
        // else.
        QMetaObject::invokeMethod(fixture.tool, wait_as_a_new_run_would, Qt::QueuedConnection);
        throw std::runtime_error("the window could not be updated");
    });
    final_search.open();

    QTRY_VERIFY_WITH_TIMEOUT(!fixture.tool->run_active(), 10000);
    wait_as_a_new_run_would();
    QVERIFY2(ended_unaided.value_or(false),
             "the run showed as ended while its worker still needed the window");
    fixture.tool->wait_for_run();
    fixture.usb.before_search = nullptr;
    QVERIFY(active_when_failed);
    QCOMPARE(fixture.log_lines().last(),
             QStringLiteral("Device detection error: the window could not be updated"));

    // The next run starts and ends as usual.
    fixture.device().script_protocol_replies(image);
    fixture.tool->start_upgrade();
    QVERIFY(fixture.tool->run_active());
    fixture.wait_for_run();
    QCOMPARE(boxes_of(fixture.dialogs), (QStringList{kSuccessBox, kSuccessBox}));
    QCOMPARE(fixture.log_lines().last(), kDetected);
}

QTEST_MAIN(UpgradeRacesTest)
#include "test_upgrade_races.moc"
