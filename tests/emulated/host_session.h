#pragma once

// The host's side of the protocol, played directly on a DeviceHandle by tests.

#include "protocol_frames.h"
#include "usb_descriptors.h"
#include "usb_link/libusb_layer.h"
#include "usb_link/usb_layer.h"

#include <algorithm>
#include <array>
#include <memory>

namespace vk35r::emulated::testing {

inline constexpr unsigned kTimeoutMs = 1000;
// For reads that are meant to time out.
inline constexpr unsigned kShortTimeoutMs = 60;

// The first emulated device, opened through the real libusb layer and configured; nullptr when
// none is attached.
inline std::shared_ptr<DeviceHandle> open_configured() {
    std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(kVendorId, kProductId);
    if (handle)
        handle->set_configuration();
    return handle;
}

// Writes `bytes` to the OUT endpoint in transfers of at most kChunkSize bytes.
inline void write_frame(DeviceHandle& handle, const Bytes& bytes) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkSize) {
        const std::size_t size = std::min(kChunkSize, bytes.size() - offset);
        handle.bulk_write(kOutEndpoint, as_bytes(bytes).subspan(offset, size), kTimeoutMs);
    }
}

// One read of up to `size` bytes from the IN endpoint.
inline Bytes read_reply(DeviceHandle& handle, std::size_t size = kReplySize,
                        unsigned timeout_ms = kTimeoutMs) {
    std::array<std::byte, 64> buffer{};
    const std::size_t got =
        handle.bulk_read(kInEndpoint, std::span(buffer).first(size), timeout_ms);
    return to_bytes(buffer, got);
}

} // namespace vk35r::emulated::testing
