#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vk35r {

// Thrown on a worker thread when it asks the window for something after the window closed:
// the worker must stop at once and touch nothing more. Deliberately not a std::exception, so
// that no handler meant for ordinary failures swallows it.
struct WindowClosed {};

// Runs callables on the UI thread. Every change a worker makes to the window goes through here,
// so each one happens on the UI thread as one unit. The worker waits for each call; a call handed
// over with post() it waits for later, before it hands over anything else, so that one call at
// a time can run on the UI thread while the worker goes on with its own work.
//
// A call is handed over in a queue under a standard mutex, and the event loop is only woken
// to serve it: the hand-off in both directions is then visible to the thread sanitizer, which
// cannot see the toolkit's own futex-based locking.
//
// A view that belongs to no thread (the console's) has its calls run in place instead, on the
// calling thread, one at a time and in the same order: nothing is handed over, and no thread
// waits for another.
class UiThread : public QObject {
    Q_OBJECT

public:
    enum class Calls { on_ui_thread, in_place };

    explicit UiThread(QObject* parent = nullptr, Calls calls = Calls::on_ui_thread)
        : QObject(parent)
        , in_place_(calls == Calls::in_place) {}
    // Closes: a worker still waiting is let go with WindowClosed.
    ~UiThread() override;

    // Runs `work` on the UI thread and returns once it has run, after a posted call; a call made
    // on the UI thread runs it in place. An exception thrown by `work` reaches the caller. After
    // close(), a call from another thread runs nothing and throws WindowClosed.
    template <typename Work> void run(Work&& work) {
        if (in_place_) {
            run_in_place(std::forward<Work>(work));
            return;
        }
        if (QThread::currentThread() == thread()) {
            std::forward<Work>(work)();
            return;
        }
        settle();
        Call call;
        call.work = [&] { work(); };
        hand_over(call);
        wait_for(call);
    }

    // Hands `work` over to the UI thread and returns without waiting for it to run, once the
    // call posted before it has run: at most one posted call is ever outstanding. Calls are
    // posted by one thread at a time. `work` is
    // kept by value until it has run. Whatever the worker hands over next runs after it. An
    // exception thrown by `work` reaches the worker at its next call to post(), run() or
    // settle(). On the UI thread `work` runs in place.
    template <typename Work> void post(Work work) {
        if (in_place_) {
            run_in_place(std::move(work));
            return;
        }
        if (QThread::currentThread() == thread()) {
            work();
            return;
        }
        settle();
        auto call = std::make_unique<Call>();
        call->work = std::move(work);
        hand_over_posted(std::move(call));
    }

    // Returns once the posted call, if any, has run; throws what it threw, or WindowClosed when
    // the window closed before it ran. On the UI thread it returns at once: a call posted there
    // ran in place, and a worker's posted call is the worker's to settle (waiting for it there
    // would wait for the thread that has to run it).
    void settle();

    // Called on the UI thread when the window closes; no call from a worker runs after it,
    // and the calls still waiting end with WindowClosed.
    void close();
    bool closed() const { return closed_; }

    // Runs the calls that workers are waiting for; used while the UI thread itself waits for a
    // worker to finish, so that the worker is never left blocked on it.
    void serve_pending_calls();

private:
    // A call from another thread after close() runs nothing and throws WindowClosed, as a call
    // handed over would.
    template <typename Work> void run_in_place(Work&& work) {
        std::lock_guard lock(in_place_mutex_);
        if (closed_ && QThread::currentThread() != thread())
            throw WindowClosed{};
        work();
    }

    struct Call {
        std::function<void()> work;
        bool ran = false;      // written on the UI thread before `finished`
        bool finished = false; // guarded by mutex_
        std::exception_ptr failure;
    };

    // Queues `call` for the UI thread; throws WindowClosed once the window has closed.
    void hand_over(Call& call);
    // The same for the posted call, which is kept here until it has been served.
    void hand_over_posted(std::unique_ptr<Call> call);
    // Waits until `call` has been served or dropped, and passes on how it ended.
    void wait_for(Call& call);
    // Has the UI thread serve the queue.
    void wake();
    Q_INVOKABLE void serve();

    std::mutex mutex_;
    std::condition_variable served_;
    std::deque<Call*> pending_;    // guarded by mutex_
    std::unique_ptr<Call> posted_; // guarded by mutex_
    std::atomic<bool> closed_{false};
    const bool in_place_;
    // Held by a call run in place; a call may make another within it.
    std::recursive_mutex in_place_mutex_;
};

} // namespace vk35r
