// The hand-off from a worker to the UI thread: calls that the worker waits for, and posted calls
// that it waits for only before it hands over the next one.

#include "shell/ui_thread.h"

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vk35r;

namespace {

// What the UI thread ran, in order; written there, read by the worker and the test.
struct Record {
    void add(int call) {
        std::lock_guard lock(mutex);
        ran.push_back(call);
    }
    std::vector<int> calls() {
        std::lock_guard lock(mutex);
        return ran;
    }

    std::mutex mutex;
    std::vector<int> ran;
};

// A worker thread that the UI thread serves until it has finished.
class Worker {
public:
    explicit Worker(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
            body();
            done_ = true;
        }) {}
    ~Worker() { finish(); }

    // Serves the worker's calls until it is done; returns whether it ended in time.
    bool finish() {
        const bool ended = QTest::qWaitFor([this] { return done_.load(); }, 30000);
        if (thread_.joinable()) {
            while (!done_)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            thread_.join();
        }
        return ended;
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

class UiThreadTest : public QObject {
    Q_OBJECT

private slots:
    void posted_calls_run_in_order_one_at_a_time();
    void waited_call_runs_after_posted_one();
    void failure_of_posted_call_reaches_worker();
    void closing_drops_posted_call();
    void posted_on_ui_thread_runs_in_place();
    void settle_on_ui_thread_leaves_workers_call();
    void calls_in_place_run_on_the_worker_in_order();
};

void UiThreadTest::posted_calls_run_in_order_one_at_a_time() {
    UiThread ui;
    Record record;
    constexpr int kCalls = 500;
    // After post() returns for call n, call n - 1 has run and call n has not yet been waited for.
    std::vector<int> ran_when_posted;
    Worker worker([&] {
        for (int n = 0; n < kCalls; ++n) {
            ui.post([&record, n] { record.add(n); });
            ran_when_posted.push_back(static_cast<int>(record.calls().size()));
        }
        ui.settle();
    });
    QVERIFY(worker.finish());

    std::vector<int> expected(kCalls);
    for (int n = 0; n < kCalls; ++n)
        expected[static_cast<std::size_t>(n)] = n;
    QCOMPARE(record.calls(), expected);
    for (int n = 0; n < kCalls; ++n) {
        // Never fewer than every call before the one just posted: at most one is outstanding.
        const int ran = ran_when_posted[static_cast<std::size_t>(n)];
        QVERIFY2(ran == n || ran == n + 1,
                 qPrintable(QStringLiteral("%1 ran when %2 was posted").arg(ran).arg(n)));
    }
}

void UiThreadTest::waited_call_runs_after_posted_one() {
    UiThread ui;
    Record record;
    std::vector<int> seen_by_run;
    Worker worker([&] {
        for (int n = 0; n < 100; n += 2) {
            ui.post([&record, n] { record.add(n); });
            ui.run([&record, n] { record.add(n + 1); });
            seen_by_run.push_back(static_cast<int>(record.calls().size()));
        }
    });
    QVERIFY(worker.finish());

    const std::vector<int> calls = record.calls();
    QCOMPARE(calls.size(), std::size_t(100));
    for (int n = 0; n < 100; ++n)
        QCOMPARE(calls[static_cast<std::size_t>(n)], n);
    // A waited call returns with everything before it run.
    for (std::size_t i = 0; i < seen_by_run.size(); ++i)
        QCOMPARE(seen_by_run[i], static_cast<int>(2 * i + 2));
}

void UiThreadTest::failure_of_posted_call_reaches_worker() {
    UiThread ui;
    Record record;
    QString caught;
    Worker worker([&] {
        ui.post([] { throw std::runtime_error("drawing failed"); });
        try {
            ui.post([&record] { record.add(1); });
        } catch (const std::runtime_error& error) {
            caught = QString::fromUtf8(error.what());
        }
        // Reported once: the hand-off goes on afterwards.
        ui.post([&record] { record.add(2); });
        ui.settle();
    });
    QVERIFY(worker.finish());
    QCOMPARE(caught, QStringLiteral("drawing failed"));
    QCOMPARE(record.calls(), std::vector<int>{2});
}

void UiThreadTest::closing_drops_posted_call() {
    UiThread ui;
    Record record;
    std::atomic<bool> posted{false};
    std::atomic<bool> release{false};
    std::atomic<int> closed_at{0}; // 1: the next post, 2: the settle after it
    std::thread worker([&] {
        ui.post([&record] { record.add(1); });
        posted = true;
        while (!release)
            std::this_thread::yield();
        try {
            ui.post([&record] { record.add(2); });
        } catch (const WindowClosed&) {
            closed_at = 1;
        }
        try {
            ui.settle();
        } catch (const WindowClosed&) {
            closed_at = closed_at * 10 + 2;
        }
    });
    // The window closes with the posted call still queued, before the event loop served it.
    while (!posted)
        std::this_thread::yield();
    ui.close();
    release = true;
    worker.join();
    QCoreApplication::processEvents();

    QVERIFY(record.calls().empty());
    // The next post reports the close; nothing is left to settle after it.
    QCOMPARE(closed_at.load(), 1);
}

void UiThreadTest::posted_on_ui_thread_runs_in_place() {
    UiThread ui;
    Record record;
    ui.post([&record] { record.add(1); });
    QCOMPARE(record.calls(), std::vector<int>{1});
    ui.settle();
}

// The UI thread settles while a worker's posted call waits for it: it must not wait for that call,
// which only it can run, nor take the call's outcome from the worker. Should it wait, the window
// closes after a while, which lets it go with WindowClosed, so that the test fails instead of
// hanging.
void UiThreadTest::settle_on_ui_thread_leaves_workers_call() {
    UiThread ui;
    std::atomic<bool> posted{false};
    std::atomic<bool> release{false};
    std::atomic<bool> worker_done{false};
    QString caught; // written by the worker before `worker_done`
    std::thread worker([&] {
        ui.post([] { throw std::runtime_error("drawing failed"); });
        posted = true;
        while (!release)
            std::this_thread::yield();
        try {
            ui.settle();
        } catch (const std::runtime_error& error) {
            caught = QString::fromUtf8(error.what());
        } catch (const WindowClosed&) {
            caught = QStringLiteral("window closed");
        }
        worker_done = true;
    });
    while (!posted)
        std::this_thread::yield();

    std::mutex mutex;
    std::condition_variable settled;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!settled.wait_for(lock, std::chrono::seconds(5), [&] { return returned; }))
            ui.close();
    });
    bool waited = false;
    try {
        ui.settle();
    } catch (const WindowClosed&) {
        waited = true;
    }
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    settled.notify_all();
    watchdog.join();
    release = true;
    // The worker's call runs as the event loop serves it, and its failure reaches the worker.
    while (!worker_done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();

    QVERIFY2(!waited, "settle() on the UI thread waited for the worker's posted call");
    QCOMPARE(caught, QStringLiteral("drawing failed"));
}

// A view tied to no thread: the worker's calls, waited for or posted, run on the worker itself,
// in order, with no event loop serving them; after close() a call ends with WindowClosed.
void UiThreadTest::calls_in_place_run_on_the_worker_in_order() {
    UiThread ui(nullptr, UiThread::Calls::in_place);
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        ui.post([&] {
            ran.push_back(1);
            threads.push_back(std::this_thread::get_id());
        });
        ui.run([&] {
            ran.push_back(2);
            // A call made within a call runs at once.
            ui.run([&] { ran.push_back(3); });
            threads.push_back(std::this_thread::get_id());
        });
    });
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    QCOMPARE(ran, (std::vector<int>{1, 2, 3}));
    QCOMPARE(threads, std::vector<std::thread::id>(2, worker_id));

    ui.close();
    bool closed = false;
    std::thread late([&] {
        try {
            ui.run([&] { ran.push_back(4); });
        } catch (const WindowClosed&) {
            closed = true;
        }
    });
    late.join();
    QVERIFY(closed);
    QCOMPARE(ran.size(), std::size_t(3));
}

QTEST_GUILESS_MAIN(UiThreadTest)
#include "test_ui_thread.moc"
