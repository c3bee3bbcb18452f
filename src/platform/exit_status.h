#pragma once

namespace vk35r::platform {

// The exit status of a process that a signal ended or stopped, as a shell reports it.
constexpr int exit_status_of_signal(int signal_number) {
    return 128 + signal_number;
}

} // namespace vk35r::platform
