#include "soak_plan.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace vk35r::emulated::soak {
namespace {

using namespace std::chrono_literals;
using testing::kChunkSize;
using testing::kSteps;

constexpr std::size_t kShortFrame = 12; // frames 1 and 2
constexpr std::size_t kMinImage = 8;
// Below this size the data frame ends inside its own header, so its reply cannot match.
constexpr std::size_t kMinConfirmable = 12;

// Replies are delayed well within one read's time-out of 1000 ms, well within the two attempts
// of a reply, or beyond both; never so close to a time-out that the machine's load decides.
constexpr std::chrono::milliseconds kShortDelay[] = {20ms, 800ms};
constexpr std::chrono::milliseconds kLongDelay[] = {1200ms, 1800ms};
constexpr std::chrono::milliseconds kTooLongDelay[] = {2300ms, 2800ms};
constexpr int kMaxSurvivedEmptyReads = 2;

class Dice {
public:
    Dice(std::uint32_t seed, int run) {
        std::seed_seq sequence{seed, static_cast<std::uint32_t>(run)};
        engine_.seed(sequence);
    }

    bool chance(double probability) { return std::bernoulli_distribution(probability)(engine_); }
    template <typename Int> Int between(Int low, Int high) {
        return std::uniform_int_distribution<Int>(low, high)(engine_);
    }
    std::chrono::milliseconds between(const std::chrono::milliseconds (&range)[2]) {
        return std::chrono::milliseconds(between(range[0].count(), range[1].count()));
    }
    // An index drawn by the given weights.
    std::size_t pick(std::initializer_list<double> weights) {
        return std::discrete_distribution<std::size_t>(weights)(engine_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(between(0, 255)); }

private:
    std::mt19937 engine_;
};

std::size_t image_size(Dice& dice) {
    switch (dice.pick({15, 25, 35, 25})) {
    case 0: // the smallest images
        return dice.between<std::size_t>(kMinImage, 16);
    case 1: // a data frame just short of, at or just past a chunk boundary
        return static_cast<std::size_t>(dice.between(1L, 4L) * static_cast<long>(kChunkSize) +
                                        dice.between(-3L, 3L));
    case 2:
        return dice.between<std::size_t>(17, 4 * kChunkSize);
    default: // tens of KiB
        return dice.between<std::size_t>(10 * kChunkSize, 48 * kChunkSize);
    }
}

// Where each chunk of the three frames begins on the OUT wire, and where the wire ends.
std::vector<std::size_t> chunk_starts(std::size_t image_size) {
    std::vector<std::size_t> starts{0, kShortFrame};
    for (std::size_t offset = 0; offset < image_size; offset += kChunkSize)
        starts.push_back(2 * kShortFrame + offset);
    starts.push_back(2 * kShortFrame + image_size);
    return starts;
}

const char* name_of(WireFaultKind kind) {
    switch (kind) {
    case WireFaultKind::error_once:
        return "error";
    case WireFaultKind::stall_once:
        return "stall";
    case WireFaultKind::short_write:
        return "short";
    case WireFaultKind::partial_write:
        return "partial";
    case WireFaultKind::stall_after:
        return "stall-after";
    }
    return "?";
}

// Places up to three write faults; false when one chunk gets more failed attempts than its one
// retry covers. A short write that takes nothing fails its attempt like the others.
bool place_wire_faults(Dice& dice, std::size_t image_size, DeviceScript& script,
                       std::ostringstream& summary) {
    const std::vector<std::size_t> starts = chunk_starts(image_size);
    const int count = static_cast<int>(dice.pick({40, 30, 20, 10}));
    std::set<std::size_t> taken;
    std::map<std::size_t, int> failed_attempts; // by chunk
    for (int i = 0; i < count; ++i) {
        const std::size_t chunk = dice.between<std::size_t>(0, starts.size() - 2);
        const std::size_t length = starts[chunk + 1] - starts[chunk];
        std::size_t offset = 0;
        switch (dice.pick({20, 15, 65})) {
        case 0:
            break;
        case 1:
            offset = length - 1;
            break;
        default:
            offset = dice.between<std::size_t>(0, length - 1);
        }
        const std::size_t at = starts[chunk] + offset;
        if (!taken.insert(at).second)
            continue;
        constexpr WireFaultKind kKinds[] = {WireFaultKind::error_once, WireFaultKind::stall_once,
                                            WireFaultKind::short_write,
                                            WireFaultKind::partial_write};
        const WireFaultKind kind = kKinds[dice.pick({30, 20, 30, 20})];
        script.wire_faults.push_back({at, kind});
        if (kind != WireFaultKind::short_write || offset == 0)
            ++failed_attempts[chunk];
        summary << " write-" << name_of(kind) << "@" << at;
    }
    return std::all_of(failed_attempts.begin(), failed_attempts.end(),
                       [](const auto& chunk) { return chunk.second <= 1; });
}

// Draws the faults on the reply to one step; false when they leave the tool no way to read it.
// A reply gets two attempts, and a read that completes, even empty, gives it two fresh ones.
bool place_reply_faults(Dice& dice, int step, ReplyFaults& faults, std::ostringstream& summary) {
    faults.error_once = dice.chance(0.08);
    faults.stall_once = dice.chance(0.06);
    if (dice.chance(0.12))
        faults.empty_reads = dice.chance(0.85) ? dice.between(1, 2) : 3;
    bool long_delay = false;
    bool too_long_delay = false;
    if (dice.chance(0.2)) {
        switch (dice.pick({60, 30, 10})) {
        case 0:
            faults.delay = dice.between(kShortDelay);
            break;
        case 1:
            faults.delay = dice.between(kLongDelay);
            long_delay = true;
            break;
        default:
            faults.delay = dice.between(kTooLongDelay);
            too_long_delay = true;
        }
    }
    if (faults.error_once)
        summary << " reply" << step << "-error";
    if (faults.stall_once)
        summary << " reply" << step << "-stall";
    if (faults.empty_reads > 0)
        summary << " reply" << step << "-empty*" << faults.empty_reads;
    if (faults.delay > 0ms)
        summary << " reply" << step << "-delay=" << faults.delay.count() << "ms";
    const bool failed_first_read = faults.error_once || faults.stall_once;
    return !(faults.error_once && faults.stall_once) &&
           faults.empty_reads <= kMaxSurvivedEmptyReads && !too_long_delay &&
           !(long_delay && failed_first_read && faults.empty_reads == 0);
}

} // namespace

int write_chunks(std::size_t image_size) {
    return static_cast<int>(chunk_starts(image_size).size()) - 1;
}

int healthy_transfers(std::size_t image_size, bool split_replies) {
    return write_chunks(image_size) + kSteps * (split_replies ? 2 : 1);
}

RunPlan plan_run(std::uint32_t seed, int run) {
    Dice dice(seed, run);
    RunPlan plan;
    const std::size_t size = image_size(dice);
    plan.image.resize(size);
    std::generate(plan.image.begin(), plan.image.end(), [&] { return dice.byte(); });

    DeviceScript& script = plan.script;
    std::ostringstream summary;
    summary << size << " bytes;";
    if (dice.chance(0.3)) {
        script.speed = BusSpeed::high;
        summary << " high-speed";
    }
    if (dice.chance(0.15)) {
        script.pace_per_byte = kFullSpeedPacePerByte;
        summary << " paced";
    }
    if (dice.chance(0.2)) {
        script.split_replies = true;
        summary << " split-replies";
    }

    bool survivable = place_wire_faults(dice, size, script, summary);
    for (int step = 1; step <= kSteps; ++step)
        survivable &= place_reply_faults(
            dice, step, script.reply_faults[static_cast<std::size_t>(step - 1)], summary);
    if (dice.chance(0.04)) {
        script.wrong_reply_step = dice.between(1, kSteps);
        summary << " wrong-reply" << script.wrong_reply_step;
    }
    if (dice.chance(0.03)) {
        script.silent_step = dice.between(1, kSteps);
        summary << " no-reply" << script.silent_step;
    }
    if (dice.chance(0.06)) {
        script.gone_at_transfer = dice.between(1, healthy_transfers(size, script.split_replies));
        summary << " gone@transfer" << script.gone_at_transfer;
    }
    plan.must_succeed = survivable && size >= kMinConfirmable && script.wrong_reply_step == 0 &&
                        script.silent_step == 0 && script.gone_at_transfer == 0;
    plan.summary = summary.str();
    return plan;
}

} // namespace vk35r::emulated::soak
