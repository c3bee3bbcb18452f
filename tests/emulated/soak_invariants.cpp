/*
 * Judges one finished run by comparing what the tool showed, what the device received and how long
 * it took with the run's plan. broken_invariants() runs the checks in order, and each appends a
 * sentence per broken rule to a shared list, so one run can break several. The log and the message
 * boxes are reduced to a single outcome by reported_by(), which the campaign's figures use too.
 * The texts below must equal the tool's own wording, or good runs are judged as broken.
 */
#include "soak_invariants.h"

#include <algorithm>

namespace vk35r::emulated::soak {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPerChunkOrReply = 2000ms;
constexpr std::chrono::milliseconds kSetUpAllowance = 3000ms;

const QString kConnected = QStringLiteral("Device connected (VID: 0x0483, PID: 0x2025)");
const QString kNotConnected = QStringLiteral("Target device is not connected");
const QString kDetectionError = QStringLiteral("Device detection error");
const QString kSuccessLine = QStringLiteral("Upgrade data verification successful");
// Boxes are compared as kind, title and text joined by bars. The success box must match whole,
// while the error box is a prefix because the reason follows it.
const QString kSuccessBox = QStringLiteral("information|Success|Firmware upgrade successful!");
const QString kErrorBox = QStringLiteral("error|Error|Upgrade failed: ");

std::string text(const QString& value) {
    return value.toStdString();
}

std::string describe(const ToolState& state) {
    return "status \"" + text(state.status) + "\", Start Upgrade " +
           (state.upgrade_enabled ? "enabled" : "disabled") +
           (state.run_active ? ", a run active" : "");
}

// Where the wire stops being the frames' bytes in order, or npos when it is a prefix of them.
std::size_t first_stray_byte(const testing::Bytes& wire, const testing::Bytes& frames) {
    const auto [stray, expected] =
        std::mismatch(wire.begin(), wire.end(), frames.begin(), frames.end());
    if (stray == wire.end())
        return std::string::npos;
    return static_cast<std::size_t>(stray - wire.begin());
}

// Looks at the state before the button press, so a run can start and still break this rule.
void check_ready(const RunOutcome& outcome, std::vector<std::string>& broken) {
    const ToolState& before = outcome.before;
    if (before.status != kConnected || !before.upgrade_enabled || before.run_active)
        broken.push_back("the tool was not ready for the run after Detect Device and Browse: " +
                         describe(before));
    if (!outcome.started)
        broken.push_back("pressing Start Upgrade started no run");
}

void check_report(const RunPlan& plan, const RunOutcome& outcome,
                  std::vector<std::string>& broken) {
    const bool success_logged = outcome.log.contains(kSuccessLine);
    const bool success_shown = outcome.boxes.contains(kSuccessBox);
    if (success_logged != success_shown)
        broken.push_back(success_logged ? "success logged without the Success box"
                                        : "the Success box without the success line");
    // The confirmation is the emulated device's own record, which makes it a check on the tool's
    // claim rather than a repeat of it.
    if ((success_logged || success_shown) && !outcome.data_confirmed)
        broken.push_back("success reported although the device never confirmed the data");
    const Reported reported = reported_by(outcome);
    if (reported == Reported::nothing || reported == Reported::several)
        broken.push_back(std::string("the run reported ") + name_of(reported) +
                         " instead of one outcome; boxes: " + text(outcome.boxes.join("; ")));
    // Applies only where the plan's faults can be survived. Such a run that reports nothing or
    // several outcomes gets this sentence in addition to the one above.
    if (plan.must_succeed && reported != Reported::success)
        broken.push_back(std::string("the tool did not get over faults its retries cover: ") +
                         name_of(reported) + (outcome.boxes.isEmpty() ? "" : " (") +
                         text(outcome.boxes.join("; ")) + (outcome.boxes.isEmpty() ? "" : ")"));
}

// A run that failed midway may leave the wire short, so a mere prefix passes. Full length is
// demanded once the device confirmed the data: for an image of 1024 bytes that is 12 + 12 + 1024 =
// 1048 bytes.
void check_wire(const RunPlan& plan, const RunOutcome& outcome, std::vector<std::string>& broken) {
    const testing::Bytes frames = testing::all_frames(plan.image);
    const std::size_t stray = first_stray_byte(outcome.out_wire, frames);
    if (stray != std::string::npos)
        broken.push_back("the device received a byte out of order or twice, at wire byte " +
                         std::to_string(stray) + " of " + std::to_string(frames.size()));
    else if (outcome.data_confirmed && outcome.out_wire.size() != frames.size())
        broken.push_back("the device confirmed the data after only " +
                         std::to_string(outcome.out_wire.size()) + " of " +
                         std::to_string(frames.size()) + " bytes of the frames");
}

// Checks the time bound first and then the state the tool settled in. A run still active past its
// bound yields two sentences, one for the time and one for not ending.
void check_end(const RunPlan& plan, const RunOutcome& outcome, std::vector<std::string>& broken) {
    const std::chrono::milliseconds bound = run_bound(plan.image.size());
    if (outcome.elapsed > bound)
        broken.push_back("the run took " + std::to_string(outcome.elapsed.count()) +
                         " ms, beyond its bound of " + std::to_string(bound.count()) + " ms");
    const ToolState& after = outcome.after;
    if (after.run_active) {
        broken.push_back("the run had not ended after " + std::to_string(outcome.elapsed.count()) +
                         " ms");
        // The status and button of a run in progress are not final, so they are not judged.
        return;
    }
    // A device that is still attached is found again; one that left is not, or its detection
    // fails, which leaves "Start Upgrade" as the run's first end step set it: enabled.
    const bool right = outcome.device_gone
                           ? (after.status == kNotConnected && !after.upgrade_enabled) ||
                                 (after.status == kDetectionError && after.upgrade_enabled)
                           : after.status == kConnected && after.upgrade_enabled;
    if (!right)
        broken.push_back(std::string("after the run, with the device ") +
                         (outcome.device_gone ? "gone" : "attached") + ": " + describe(after));
}

} // namespace

// These names appear in the failure sentences and as keys of the JSON figures, so renaming one
// changes the figures' format.
const char* name_of(Reported reported) {
    switch (reported) {
    case Reported::success:
        return "success";
    case Reported::error_box:
        return "error_box";
    case Reported::header_failed:
        return "header_verification_failed";
    case Reported::length_failed:
        return "length_verification_failed";
    case Reported::data_failed:
        return "data_verification_failed";
    case Reported::nothing:
        return "nothing";
    case Reported::several:
        return "several_outcomes";
    }
    // Reached only by a value outside the enumeration, since the switch covers each enumerator.
    return "unknown";
}

// Collects one entry per sign of an outcome and accepts exactly one. The success line and the
// success box share an entry, so a normal success is not taken for several; check_report() tests
// that they come together. Each error box adds its own entry, so two of them give several, as does
// an error box beside a failed verification line.
Reported reported_by(const RunOutcome& outcome) {
    std::vector<Reported> reported;
    if (outcome.log.contains(kSuccessLine) || outcome.boxes.contains(kSuccessBox))
        reported.push_back(Reported::success);
    for (const QString& box : outcome.boxes)
        if (box.startsWith(kErrorBox))
            reported.push_back(Reported::error_box);
    const std::pair<QString, Reported> failures[] = {
        {QStringLiteral("Upgrade header verification failed"), Reported::header_failed},
        {QStringLiteral("Upgrade length verification failed"), Reported::length_failed},
        {QStringLiteral("Upgrade data verification failed"), Reported::data_failed},
    };
    for (const auto& [line, failure] : failures)
        if (outcome.log.contains(line))
            reported.push_back(failure);
    if (reported.empty())
        return Reported::nothing;
    return reported.size() == 1 ? reported.front() : Reported::several;
}

// For example, an image of 1024 bytes takes 3 chunks, one for each frame, and 3 replies: 6 * 2000
// + 3000 = 15000 ms. One byte more adds a chunk and makes it 17000 ms.
std::chrono::milliseconds run_bound(std::size_t image_size) {
    return kPerChunkOrReply * (write_chunks(image_size) + testing::kSteps) + kSetUpAllowance;
}

std::vector<std::string> broken_invariants(const RunPlan& plan, const RunOutcome& outcome) {
    std::vector<std::string> broken;
    check_ready(outcome, broken);
    // The remaining checks read the results of a run, which do not exist if none began;
    // check_ready() has already recorded that.
    if (!outcome.started)
        return broken;
    check_report(plan, outcome, broken);
    check_wire(plan, outcome, broken);
    check_end(plan, outcome, broken);
    return broken;
}

} // namespace vk35r::emulated::soak
