#include "platform/executable.h"

namespace vk35r::platform {

std::filesystem::path this_executable() {
    return {};
}

} // namespace vk35r::platform
