#include "upgrade/unit_outcome.h"

#include <cstddef>
#include <iterator>

namespace vk35r {
namespace {

// Each result's name in records and events, in the order of UnitResult.
struct ResultWords {
    UnitResult result;
    const char* name;
};
constexpr ResultWords kResults[] = {
    {UnitResult::confirmed, "confirmed"},
    {UnitResult::failed, "failed"},
    {UnitResult::stopped, "stopped"},
    {UnitResult::skipped, "skipped"},
};

// Each reason's name in records and events and its text for people, in the order of
// FailureReason; none has neither.
struct ReasonWords {
    FailureReason reason;
    const char* name;
    const char* text;
};
constexpr ReasonWords kReasons[] = {
    {FailureReason::none, nullptr, nullptr},
    {FailureReason::no_answer, "no_answer", "no answer from the unit"},
    {FailureReason::rejected, "rejected", "the unit rejected the image"},
    {FailureReason::left_bus, "left_bus", "the unit left the bus"},
    {FailureReason::usb_error, "usb_error", "a USB request failed"},
    {FailureReason::not_found, "not_found", "the unit was not found"},
    {FailureReason::host_access, "host_access", "the host cannot open the unit"},
    {FailureReason::image, "image", "the image was refused"},
    {FailureReason::stopped, "stopped", "stopped"},
    {FailureReason::no_outcome, "no_outcome",
     "the run's process ended without saying how the run ended"},
    {FailureReason::restarted, "restarted", "confirmed earlier in this session; not flashed again"},
    {FailureReason::station_ended, "station_ended", "the station ended before the unit's turn"},
    {FailureReason::other, "other", "the run failed"},
};

// Each table is read by the value of its enum: a value added to the enum must be added here, in
// its place.
constexpr bool results_in_order() {
    for (std::size_t i = 0; i < std::size(kResults); ++i)
        if (static_cast<std::size_t>(kResults[i].result) != i)
            return false;
    return std::size(kResults) == static_cast<std::size_t>(UnitResult::skipped) + 1;
}
constexpr bool reasons_in_order() {
    for (std::size_t i = 0; i < std::size(kReasons); ++i)
        if (static_cast<std::size_t>(kReasons[i].reason) != i)
            return false;
    return std::size(kReasons) == static_cast<std::size_t>(FailureReason::other) + 1;
}
static_assert(results_in_order());
static_assert(reasons_in_order());

const ReasonWords* words_of(FailureReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    return index < std::size(kReasons) ? &kReasons[index] : nullptr;
}

} // namespace

QString result_name(UnitResult result) {
    const auto index = static_cast<std::size_t>(result);
    return index < std::size(kResults) ? QString::fromLatin1(kResults[index].name) : QString();
}

std::optional<UnitResult> result_named(const QString& name) {
    for (const ResultWords& words : kResults)
        if (name == QLatin1String(words.name))
            return words.result;
    return std::nullopt;
}

QString reason_name(FailureReason reason) {
    const ReasonWords* words = words_of(reason);
    return words ? QString::fromLatin1(words->name) : QString();
}

FailureReason reason_named(const QString& name) {
    for (const ReasonWords& words : kReasons)
        if (words.name && name == QLatin1String(words.name))
            return words.reason;
    return FailureReason::other;
}

QString reason_text(FailureReason reason) {
    const ReasonWords* words = words_of(reason);
    return words ? QString::fromLatin1(words->text) : QString();
}

QString skip_text(FailureReason reason) {
    return reason == FailureReason::stopped
               ? QStringLiteral("the station stopped before the unit's turn")
               : reason_text(reason);
}

} // namespace vk35r
