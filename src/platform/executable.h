#pragma once

#include <filesystem>

namespace vk35r::platform {

// The file of the running program with every symbolic link resolved, however it was started
// (through PATH, a symbolic link or a relative path); empty where the system does not tell.
std::filesystem::path this_executable();

} // namespace vk35r::platform
