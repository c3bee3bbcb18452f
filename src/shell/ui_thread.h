#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <exception>
#include <utility>

namespace vk35r {

// Thrown on a worker thread when it asks the window for something after the window closed:
// the worker must stop at once and touch nothing more. Deliberately not a std::exception, so
// that no handler meant for ordinary failures swallows it.
struct WindowClosed {};

// Runs callables on the UI thread and waits for them. Every change a worker makes to the window
// goes through here, so each one happens on the UI thread as one unit while the worker waits.
class UiThread : public QObject {
public:
    explicit UiThread(QObject* parent = nullptr) : QObject(parent) {}

    // Runs `work` on the UI thread and returns once it has run; a call made on the UI thread
    // runs it in place. An exception thrown by `work` reaches the caller. After close(), a call
    // from another thread runs nothing and throws WindowClosed.
    template <typename Work> void run(Work&& work) {
        if (QThread::currentThread() == thread()) {
            std::forward<Work>(work)();
            return;
        }
        if (closed_)
            throw WindowClosed{};
        bool ran = false;
        std::exception_ptr failure;
        QMetaObject::invokeMethod(
            this,
            [&] {
                if (closed_)
                    return;
                ran = true;
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (!ran)
            throw WindowClosed{};
        if (failure)
            std::rethrow_exception(failure);
    }

    // Called on the UI thread when the window closes; no later call from a worker runs.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

    // Runs the calls that workers are waiting for; used while the UI thread itself waits for a
    // worker to finish, so that the worker is never left blocked on it.
    void serve_pending_calls();

private:
    std::atomic<bool> closed_{false};
};

} // namespace vk35r
