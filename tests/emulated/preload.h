#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vk35r::emulated {

// Programs see an EmulatedBus only while umockdev's preload library is loaded into them.
//
// Both functions also set a timer slack of 1 ns: the preload sleeps for the timer slack after
// every ioctl, and the default of 50 us makes each ioctl cost about 85 us.

// Sets the timer slack of the calling thread, and of the threads it starts later, to 1 ns.
void use_fine_timer_slack();

// Unless the preload is loaded already, re-executes the running program under it and does not
// return. Returns true in a preloaded process, false when the program cannot be re-executed.
bool run_under_preload(char** argv);

// Starts `argv` (its first element searched in PATH) as a child under the preload, with the
// environment of this process; returns its pid, or -1 when it cannot be started. A non-empty
// `also_preload` is loaded into the child after umockdev's preload.
pid_t spawn_under_preload(const std::vector<std::string>& argv,
                          const std::string& also_preload = {});

} // namespace vk35r::emulated
