#pragma once

#include "device_script.h"
#include "wire_recorder.h"

#include <array>
#include <chrono>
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
    // Wrong, missing and delayed replies are recorded in `recorder` as they strike, and so is
    // the moment the host has the reply to the data frame.
    ProtocolDevice(const DeviceScript& script, WireRecorder& recorder);

    void receive(std::span<const std::uint8_t> bytes);

    // Ends the frame in progress, if any, and returns the step of the last frame that ended:
    // the one whose reply the host is reading. 0 before the first frame and after a frame the
    // device does not understand.
    int reply_step();

    // Up to `room` bytes of the reply; empty while the device has nothing to say or the reply is
    // not ready yet, in which case the host's read stays pending.
    std::vector<std::uint8_t> read(std::size_t room);

private:
    using Clock = std::chrono::steady_clock;

    void end_frame();

    int wrong_reply_step_;
    int silent_step_;
    bool split_replies_;
    std::array<std::chrono::milliseconds, 3> reply_delays_;
    WireRecorder& recorder_;
    std::vector<std::uint8_t> frame_;
    std::deque<std::uint8_t> reply_;
    int reply_step_ = 0;
    Clock::time_point reply_ready_at_;
    // The queued reply ends with the data frame's reply, unaltered.
    bool data_reply_queued_ = false;
};

} // namespace vk35r::emulated
