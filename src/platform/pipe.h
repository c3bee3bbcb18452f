#pragma once

namespace vk35r::platform {

// Opens a pipe whose two ends are non-blocking and closed on exec, so that a started program
// inherits neither unless it is handed one on purpose. False, with errno set, when it cannot.
bool open_nonblocking_pipe(int ends[2]);

} // namespace vk35r::platform
