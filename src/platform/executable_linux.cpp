#include "platform/executable.h"

#include <system_error>

namespace vk35r::platform {

std::filesystem::path this_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

} // namespace vk35r::platform
