#pragma once

#include <string>

namespace vk35r::platform {

// Why this session cannot show a window, found before the toolkit tries to connect (which
// aborts the process on some systems); empty when it may. A platform plugin chosen by the user
// (QT_QPA_PLATFORM) is always taken at its word.
std::string no_display_reason();

} // namespace vk35r::platform
