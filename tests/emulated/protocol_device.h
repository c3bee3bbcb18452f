#pragma once

#include "device_script.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vk35r::emulated {

// The device's side of the upgrade protocol, without any USB: it collects what the host
// writes and produces the replies the host reads.
//
// Every frame begins with the step header 1F 1B 1F 00 00 01 F0 n, n = 0, 1, 2. The device
// answers the first two steps with the 4 bytes after the header and the data step with the last
// 4 bytes it received. The host always reads right after finishing a frame, so a read request
// ends the frame in progress.
class ProtocolDevice {
public:
    explicit ProtocolDevice(const DeviceScript& script);

    void receive(std::span<const std::uint8_t> bytes);

    // Up to `room` bytes of the reply; empty while the device has nothing to say, in which
    // case the host's read stays pending.
    std::vector<std::uint8_t> read(std::size_t room);

private:
    void end_frame();

    int wrong_reply_step_;
    int silent_step_;
    bool split_replies_;
    std::vector<std::uint8_t> frame_;
    std::deque<std::uint8_t> reply_;
};

} // namespace vk35r::emulated
