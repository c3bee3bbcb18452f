#pragma once

// The upgrade protocol's frames and replies: built from an image the way the host builds them,
// for tests that play the host, and read the way a unit reads them, for the test units that
// answer the tool (the emulated device and the FunctionFS unit on the real stack).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk35r::emulated::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kSteps = 3;
// The data frame's step, the last.
inline constexpr int kDataStep = kSteps;
inline constexpr std::size_t kChunkSize = 1024;
inline constexpr std::size_t kReplySize = 4;
// Every frame begins with the step header and then the step's byte (0 to 2).
inline constexpr std::array<std::uint8_t, 7> kStepHeader{0x1f, 0x1b, 0x1f, 0x00, 0x00, 0x01, 0xf0};
inline constexpr std::size_t kHeaderSize = kStepHeader.size() + 1;

// The step (1 to 3) of a frame that begins with the step header, else 0.
inline int step_of(std::span<const std::uint8_t> frame) {
    if (frame.size() < kHeaderSize ||
        !std::equal(kStepHeader.begin(), kStepHeader.end(), frame.begin()))
        return 0;
    const int step = frame[kStepHeader.size()] + 1;
    return step <= kDataStep ? step : 0;
}

// What a unit answers to a whole frame of `step`: the 4 bytes after the header for steps 1 and 2,
// the frame's last 4 bytes for step 3; nothing for any other frame, or one too short for a reply.
inline Bytes answer_to(int step, std::span<const std::uint8_t> frame) {
    if (step == kDataStep)
        return Bytes(frame.end() - kReplySize, frame.end());
    if (step == 0 || frame.size() < kHeaderSize + kReplySize)
        return {};
    return Bytes(frame.begin() + kHeaderSize, frame.begin() + kHeaderSize + kReplySize);
}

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
    Bytes bytes(kStepHeader.begin(), kStepHeader.end());
    bytes.push_back(static_cast<std::uint8_t>(step - 1));
    if (step == kSteps)
        bytes.insert(bytes.end(), image.begin() + 8, image.end());
    else
        bytes.insert(bytes.end(), image.begin() + (step - 1) * 4, image.begin() + step * 4);
    return bytes;
}

// What the device answers to `frame`: the 4 bytes after the header for steps 1 and 2, the last
// 4 bytes of the frame for step 3.
inline Bytes expected_reply(int step, const Bytes& image) {
    return answer_to(step, frame(step, image));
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
