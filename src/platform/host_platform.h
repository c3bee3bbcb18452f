#pragma once

namespace vk35r {

// The system the tool runs on, where its USB stack or its window system behaves differently.
// The few decisions that depend on it take it as a value, so that each can be tested on any
// system; the program passes kHostPlatform.
enum class HostPlatform { other, macos };

inline constexpr HostPlatform kHostPlatform =
#ifdef __APPLE__
    HostPlatform::macos;
#else
    HostPlatform::other;
#endif

} // namespace vk35r
