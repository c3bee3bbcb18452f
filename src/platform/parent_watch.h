#pragma once

#include <sys/types.h>

namespace vk35r::platform {

// A unit's run is a child process that must not outlive its supervisor: when the supervisor
// ends, even killed, the child receives SIGTERM, as if asked to stop.

// In the child, between fork and exec (calls that are safe there only): asks the system for that
// signal where it has one. A child whose parent is no longer `expected_parent`, because the
// parent ended before the request took hold, exits at once with status 143.
void stop_with_parent(pid_t expected_parent);

// In the child, once after exec: where the system has no such signal, watches the parent from a
// thread of its own and sends the signal itself; at once when the parent has ended already.
void watch_parent();

} // namespace vk35r::platform
