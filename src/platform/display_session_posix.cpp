#include "platform/display_session.h"

#include <cstdlib>

namespace vk35r::platform {
namespace {

bool unset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

} // namespace

// X11 and Wayland clients find their server through these variables alone.
std::string no_display_reason() {
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
        return "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
    return {};
}

} // namespace vk35r::platform
