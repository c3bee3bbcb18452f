#pragma once

// The upgrade protocol's frames and replies, built from an image the way the host builds them,
// for tests that play the host.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk35r::emulated::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kSteps = 3;
inline constexpr std::size_t kChunkSize = 1024;
inline constexpr std::size_t kReplySize = 4;

// An image of `size` bytes (at least 8) whose bytes all differ from their neighbours.
inline Bytes test_image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return image;
}

// Step 1 and 2 carry image bytes 0..3 and 4..7 after the step header; step 3 is the whole image
// with its first 8 bytes replaced by the header.
inline Bytes frame(int step, const Bytes& image) {
    Bytes bytes{0x1f, 0x1b, 0x1f, 0x00, 0x00, 0x01, 0xf0, static_cast<std::uint8_t>(step - 1)};
    if (step == kSteps)
        bytes.insert(bytes.end(), image.begin() + 8, image.end());
    else
        bytes.insert(bytes.end(), image.begin() + (step - 1) * 4, image.begin() + step * 4);
    return bytes;
}

// What the device answers to `frame`: the 4 bytes after the header for steps 1 and 2, the last
// 4 bytes of the frame for step 3.
inline Bytes expected_reply(int step, const Bytes& image) {
    const Bytes sent = frame(step, image);
    if (step == kSteps)
        return Bytes(sent.end() - kReplySize, sent.end());
    return Bytes(sent.begin() + 8, sent.begin() + 8 + kReplySize);
}

// The frames of steps 1 to `last_step`, as they follow each other on the wire.
inline Bytes frames_up_to(int last_step, const Bytes& image) {
    Bytes wire;
    for (int step = 1; step <= last_step; ++step) {
        const Bytes bytes = frame(step, image);
        wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    return wire;
}

inline Bytes all_frames(const Bytes& image) {
    return frames_up_to(kSteps, image);
}

inline std::span<const std::byte> as_bytes(const Bytes& bytes) {
    return std::as_bytes(std::span(bytes));
}

inline Bytes to_bytes(std::span<const std::byte> bytes, std::size_t count) {
    Bytes result(count);
    std::transform(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                   result.begin(),
                   [](std::byte byte) { return std::to_integer<std::uint8_t>(byte); });
    return result;
}

} // namespace vk35r::emulated::testing
