#include "protocol_device.h"

#include "protocol_frames.h"

#include <algorithm>

namespace vk35r::emulated {
namespace {

using testing::answer_to;
using testing::kDataStep;
using testing::step_of;

constexpr std::size_t kSplitReadSize = 2;

std::array<std::chrono::milliseconds, 3> delays_of(const DeviceScript& script) {
    std::array<std::chrono::milliseconds, 3> delays{};
    std::transform(script.reply_faults.begin(), script.reply_faults.end(), delays.begin(),
                   [](const ReplyFaults& faults) { return faults.delay; });
    return delays;
}

} // namespace

ProtocolDevice::ProtocolDevice(const DeviceScript& script, WireRecorder& recorder)
    : wrong_reply_step_(script.wrong_reply_step)
    , silent_step_(script.silent_step)
    , split_replies_(script.split_replies)
    , reply_delays_(delays_of(script))
    , recorder_(recorder) {}

void ProtocolDevice::receive(std::span<const std::uint8_t> bytes) {
    frame_.insert(frame_.end(), bytes.begin(), bytes.end());
}

int ProtocolDevice::reply_step() {
    if (!frame_.empty())
        end_frame();
    return reply_step_;
}

std::vector<std::uint8_t> ProtocolDevice::read(std::size_t room) {
    reply_step();
    if (Clock::now() < reply_ready_at_)
        return {};
    if (split_replies_)
        room = std::min(room, kSplitReadSize);
    const auto count = static_cast<std::ptrdiff_t>(std::min(room, reply_.size()));
    std::vector<std::uint8_t> bytes(reply_.begin(), reply_.begin() + count);
    reply_.erase(reply_.begin(), reply_.begin() + count);
    if (count > 0 && reply_.empty() && data_reply_queued_)
        recorder_.confirm_data();
    return bytes;
}

void ProtocolDevice::end_frame() {
    const int step = step_of(frame_);
    std::vector<std::uint8_t> reply = answer_to(step, frame_);
    frame_.clear();
    reply_step_ = step;
    if (reply.empty())
        return;
    if (step == silent_step_) {
        recorder_.record(StruckFault::missing_reply);
        return;
    }
    const bool wrong = step == wrong_reply_step_;
    if (wrong) {
        recorder_.record(StruckFault::wrong_reply);
        for (std::uint8_t& byte : reply)
            byte = static_cast<std::uint8_t>(~byte);
    }
    const std::chrono::milliseconds delay = reply_delays_[static_cast<std::size_t>(step - 1)];
    if (delay.count() > 0)
        recorder_.record(StruckFault::delayed_reply);
    reply_ready_at_ = Clock::now() + delay;
    data_reply_queued_ = step == kDataStep && !wrong;
    reply_.insert(reply_.end(), reply.begin(), reply.end());
}

} // namespace vk35r::emulated
