#pragma once

namespace vk35r {

struct CommandLine;

// --upgrade: the tool's controller and its operations, as the window runs them, with the
// window offscreen and never shown. Detection, the file and the run report on standard output
// and error; returns the exit status.
int run_headless_upgrade(const CommandLine& command, char* program);

} // namespace vk35r
