#include "platform/parent_watch.h"

#include "platform/exit_status.h"

#include <sys/event.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace vk35r::platform {
namespace {

void stop_this_process() {
    ::kill(::getpid(), SIGTERM);
}

} // namespace

// macOS has no parent-death signal; watch_parent stands in for it after exec.
void stop_with_parent(pid_t expected_parent) {
    if (::getppid() != expected_parent)
        ::_exit(exit_status_of_signal(SIGTERM));
}

void watch_parent() {
    const pid_t parent = ::getppid();
    // A child whose parent ended is handed to launchd, process 1.
    if (parent == 1) {
        stop_this_process();
        return;
    }
    const int queue = ::kqueue();
    if (queue < 0)
        return;
    struct kevent change;
    EV_SET(&change, parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    const bool watching = ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
    const int error = errno;
    // The parent may have ended after getppid: it cannot be watched then (ESRCH), or the child
    // has been handed on already.
    if (!watching && error != ESRCH) {
        ::close(queue);
        return;
    }
    if (!watching || ::getppid() != parent) {
        ::close(queue);
        stop_this_process();
        return;
    }
    std::thread([queue] {
        struct kevent event;
        int events = 0;
        do
            events = ::kevent(queue, nullptr, 0, &event, 1, nullptr);
        while (events < 0 && errno == EINTR);
        ::close(queue);
        if (events > 0)
            stop_this_process();
    }).detach();
}

} // namespace vk35r::platform
