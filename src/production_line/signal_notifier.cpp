#include "production_line/signal_notifier.h"

#include "platform/pipe.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vk35r {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, which may only write to a pipe.
std::atomic<int> write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int signal_number) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal_number);
    if (const int fd = write_end; fd >= 0) [[maybe_unused]]
        const ssize_t ignored = ::write(fd, &number, 1);
    errno = saved;
}

void handle_with(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : kSignals)
        sigaction(signal_number, &action, nullptr);
}

} // namespace

SignalNotifier::SignalNotifier(QObject* parent)
    : QObject(parent) {
    if (!platform::open_nonblocking_pipe(pipe_))
        return;
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalNotifier::take_pending);
    write_end = pipe_[1];
    handle_with(on_signal);
}

SignalNotifier::~SignalNotifier() {
    handle_with(SIG_DFL);
    write_end = -1;
    notifier_.reset();
    for (const int fd : pipe_)
        if (fd >= 0)
            ::close(fd);
}

void SignalNotifier::take_pending() {
    unsigned char number = 0;
    while (::read(pipe_[0], &number, 1) == 1) {
        if (first_ == 0)
            first_ = number;
        emit received(number);
    }
}

} // namespace vk35r
