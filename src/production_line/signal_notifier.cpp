#include "production_line/signal_notifier.h"

#include "platform/pipe.h"

#include <QSocketNotifier>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace vk35r {
namespace {

// Written by the handler, which may only write to a pipe.
std::atomic<int> write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> any_came{false};

void on_signal(int signal_number, bool repeated) {
    // Copies of the first signal add nothing: it already stops every run.
    if (any_came.exchange(true) && !repeated)
        return;
    const unsigned char number = static_cast<unsigned char>(signal_number);
    if (const int fd = write_end; fd >= 0) [[maybe_unused]]
        const ssize_t ignored = ::write(fd, &number, 1);
}

} // namespace

SignalNotifier::SignalNotifier(QObject* parent)
    : QObject(parent) {
    if (!platform::open_nonblocking_pipe(pipe_))
        return;
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalNotifier::take_pending);
    write_end = pipe_[1];
    any_came = false;
    handler_ = std::make_unique<StopSignalHandler>(on_signal);
}

SignalNotifier::~SignalNotifier() {
    handler_.reset();
    write_end = -1;
    notifier_.reset();
    for (const int fd : pipe_)
        if (fd >= 0)
            ::close(fd);
}

int SignalNotifier::first_received() {
    take_pending();
    return first_;
}

void SignalNotifier::take_pending() {
    unsigned char number = 0;
    while (pipe_[0] >= 0 && ::read(pipe_[0], &number, 1) == 1) {
        if (first_ == 0)
            first_ = number;
        emit received(number);
    }
}

} // namespace vk35r
