#include "shell/ui_thread.h"

namespace vk35r {

UiThread::~UiThread() {
    close();
}

void UiThread::hand_over(Call& call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            throw WindowClosed{};
        pending_.push_back(&call);
    }
    wake();
}

void UiThread::hand_over_posted(std::unique_ptr<Call> call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            throw WindowClosed{};
        pending_.push_back(call.get());
        posted_ = std::move(call);
    }
    wake();
}

void UiThread::wake() {
    // Queued by name: the toolkit then builds and frees the event in its own code, and nothing
    // the worker wrote travels through it.
    QMetaObject::invokeMethod(this, "serve", Qt::QueuedConnection);
}

void UiThread::wait_for(Call& call) {
    std::unique_lock lock(mutex_);
    served_.wait(lock, [&] { return call.finished; });
    lock.unlock();
    if (!call.ran)
        throw WindowClosed{};
    if (call.failure)
        std::rethrow_exception(call.failure);
}

void UiThread::settle() {
    if (in_place_ || QThread::currentThread() == thread())
        return;
    std::unique_ptr<Call> call;
    {
        std::unique_lock lock(mutex_);
        served_.wait(lock, [this] { return !posted_ || posted_->finished; });
        // Taken out before its outcome is passed on, so that it is reported only once.
        call = std::move(posted_);
    }
    if (call)
        wait_for(*call);
}

void UiThread::serve() {
    for (;;) {
        Call* call = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty())
                return;
            call = pending_.front();
            pending_.pop_front();
        }
        if (!closed_) {
            call->ran = true;
            try {
                call->work();
            } catch (...) {
                call->failure = std::current_exception();
            }
        }
        {
            std::lock_guard lock(mutex_);
            call->finished = true;
        }
        // The waiting worker owns `call` and may free it from here on.
        served_.notify_all();
    }
}

void UiThread::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Call* call : pending_)
            call->finished = true;
        pending_.clear();
    }
    served_.notify_all();
}

void UiThread::serve_pending_calls() {
    serve();
}

} // namespace vk35r
