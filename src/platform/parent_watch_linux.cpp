#include "platform/parent_watch.h"

#include "platform/exit_status.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace vk35r::platform {

void stop_with_parent(pid_t expected_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the request sends no signal: the child was handed on already.
    if (::getppid() != expected_parent)
        ::_exit(exit_status_of_signal(SIGTERM));
}

// The parent-death signal, asked for before exec, survives it.
void watch_parent() {}

} // namespace vk35r::platform
