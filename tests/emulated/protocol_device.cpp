#include "protocol_device.h"

#include <algorithm>

namespace vk35r::emulated {
namespace {

constexpr std::array<std::uint8_t, 7> kStepHeader{0x1f, 0x1b, 0x1f, 0x00, 0x00, 0x01, 0xf0};
constexpr std::size_t kHeaderSize = kStepHeader.size() + 1;
constexpr std::size_t kReplySize = 4;
constexpr int kDataStep = 3;
constexpr std::size_t kSplitReadSize = 2;

// The step (1 to 3) a frame belongs to, or 0 for anything the device does not understand.
int step_of(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < kHeaderSize ||
        !std::equal(kStepHeader.begin(), kStepHeader.end(), frame.begin()))
        return 0;
    const int step = frame[kStepHeader.size()] + 1;
    return step <= kDataStep ? step : 0;
}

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
    std::vector<std::uint8_t> reply;
    if (step == kDataStep)
        reply.assign(frame_.end() - kReplySize, frame_.end());
    else if (step != 0 && frame_.size() >= kHeaderSize + kReplySize)
        reply.assign(frame_.begin() + kHeaderSize, frame_.begin() + kHeaderSize + kReplySize);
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
