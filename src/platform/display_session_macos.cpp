#include "platform/display_session.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <cstdlib>

namespace vk35r::platform {

// A login over SSH has no window server session: the toolkit's Cocoa plugin would abort there
// instead of failing. The session's dictionary exists only inside a graphical login.
std::string no_display_reason() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0')
        return {};
    const CFDictionaryRef session = CGSessionCopyCurrentDictionary();
    if (session == nullptr)
        return "no window server session (a login over SSH, or before anyone logged in)";
    CFRelease(session);
    return {};
}

} // namespace vk35r::platform
