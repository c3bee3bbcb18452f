#include "platform/executable.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <system_error>
#include <vector>

namespace vk35r::platform {

// The loader gives the path the program was started by, which may pass through symbolic links.
std::filesystem::path this_executable() {
    std::uint32_t size = 1024;
    std::vector<char> path(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        // The buffer was too small; size now holds what it needs.
        path.resize(size);
        if (_NSGetExecutablePath(path.data(), &size) != 0)
            return {};
    }
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path.data(), error);
    return error ? std::filesystem::path() : resolved;
}

} // namespace vk35r::platform
