#include "platform/parent_watch.h"

#include "platform/exit_status.h"

#include <csignal>
#include <unistd.h>

namespace vk35r::platform {

// No way to learn of the parent's end is known here: only a parent gone before exec is seen.
void stop_with_parent(pid_t expected_parent) {
    if (::getppid() != expected_parent)
        ::_exit(exit_status_of_signal(SIGTERM));
}

void watch_parent() {}

} // namespace vk35r::platform
