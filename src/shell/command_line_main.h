#pragma once

#include <optional>

namespace vk35r {

// Carries out the program's arguments (argv[0] is the program) and returns the process's exit
// status; nothing when they ask for the window, which the caller opens.
std::optional<int> run_command_line(int argc, char** argv);

} // namespace vk35r
