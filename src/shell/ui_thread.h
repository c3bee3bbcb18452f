#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace vk35r {

// Thrown on a worker thread when it asks the window for something after the window closed:
// the worker must stop at once and touch nothing more. Deliberately not a std::exception, so
// that no handler meant for ordinary failures swallows it.
struct WindowClosed {};

// Runs callables on the UI thread and waits for them. Every change a worker makes to the window
// goes through here, so each one happens on the UI thread as one unit while the worker waits.
//
// A call is handed over in a queue under a standard mutex, and the event loop is only woken
// to serve it: the hand-off in both directions is then visible to the thread sanitizer, which
// cannot see the toolkit's own futex-based locking.
class UiThread : public QObject {
    Q_OBJECT

public:
    explicit UiThread(QObject* parent = nullptr)
        : QObject(parent) {}
    // Closes: a worker still waiting is let go with WindowClosed.
    ~UiThread() override;

    // Runs `work` on the UI thread and returns once it has run; a call made on the UI thread
    // runs it in place. An exception thrown by `work` reaches the caller. After close(), a call
    // from another thread runs nothing and throws WindowClosed.
    template <typename Work> void run(Work&& work) {
        if (QThread::currentThread() == thread()) {
            std::forward<Work>(work)();
            return;
        }
        Call call;
        call.work = [&] { work(); };
        hand_over(call);
    }

    // Called on the UI thread when the window closes; no call from a worker runs after it,
    // and the calls still waiting end with WindowClosed.
    void close();
    bool closed() const { return closed_; }

    // Runs the calls that workers are waiting for; used while the UI thread itself waits for a
    // worker to finish, so that the worker is never left blocked on it.
    void serve_pending_calls();

private:
    struct Call {
        std::function<void()> work;
        bool ran = false;      // written on the UI thread before `finished`
        bool finished = false; // guarded by mutex_
        std::exception_ptr failure;
    };

    // Queues `call` for the UI thread and waits until it has been served or dropped.
    void hand_over(Call& call);
    Q_INVOKABLE void serve();

    std::mutex mutex_;
    std::condition_variable served_;
    std::deque<Call*> pending_; // guarded by mutex_
    std::atomic<bool> closed_{false};
};

} // namespace vk35r
