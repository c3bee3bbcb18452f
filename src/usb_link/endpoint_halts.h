#pragma once

#include "usb_link/usb_layer.h"

#include <cstdint>
#include <set>

namespace vk35r {

// A stalled endpoint stays halted until the host clears it. The halt is kept with the run's
// device whatever became of the transfer that stalled (it failed on its last attempt, say, or its
// bytes completed the chunk or the reply), and the next transfer on that endpoint, in the same
// call or a later one, clears it first, as a part of its attempt.
inline void note_if_halted(const UsbFailure& error, std::uint8_t endpoint,
                           std::set<std::uint8_t>& halted) {
    if (dynamic_cast<const UsbStall*>(&error) != nullptr)
        halted.insert(endpoint);
}

inline void clear_if_halted(DeviceHandle& handle, std::uint8_t endpoint,
                            std::set<std::uint8_t>& halted) {
    if (!halted.contains(endpoint))
        return;
    handle.clear_halt(endpoint);
    halted.erase(endpoint);
}

} // namespace vk35r
