#include "production_line/unit_outcome.h"

namespace vk35r {

QString result_name(UnitResult result) {
    switch (result) {
    case UnitResult::confirmed:
        return QStringLiteral("confirmed");
    case UnitResult::failed:
        return QStringLiteral("failed");
    case UnitResult::stopped:
        return QStringLiteral("stopped");
    case UnitResult::skipped:
        return QStringLiteral("skipped");
    }
    return {};
}

std::optional<UnitResult> result_named(const QString& name) {
    for (const UnitResult result :
         {UnitResult::confirmed, UnitResult::failed, UnitResult::stopped, UnitResult::skipped})
        if (result_name(result) == name)
            return result;
    return std::nullopt;
}

QString reason_name(FailureReason reason) {
    switch (reason) {
    case FailureReason::none:
        return {};
    case FailureReason::no_answer:
        return QStringLiteral("no_answer");
    case FailureReason::rejected:
        return QStringLiteral("rejected");
    case FailureReason::left_bus:
        return QStringLiteral("left_bus");
    case FailureReason::usb_error:
        return QStringLiteral("usb_error");
    case FailureReason::not_found:
        return QStringLiteral("not_found");
    case FailureReason::host_access:
        return QStringLiteral("host_access");
    case FailureReason::image:
        return QStringLiteral("image");
    case FailureReason::stopped:
        return QStringLiteral("stopped");
    case FailureReason::no_outcome:
        return QStringLiteral("no_outcome");
    case FailureReason::restarted:
        return QStringLiteral("restarted");
    case FailureReason::station_ended:
        return QStringLiteral("station_ended");
    case FailureReason::other:
        return QStringLiteral("other");
    }
    return {};
}

QString reason_text(FailureReason reason) {
    switch (reason) {
    case FailureReason::none:
        return {};
    case FailureReason::no_answer:
        return QStringLiteral("no answer from the unit");
    case FailureReason::rejected:
        return QStringLiteral("the unit rejected the image");
    case FailureReason::left_bus:
        return QStringLiteral("the unit left the bus");
    case FailureReason::usb_error:
        return QStringLiteral("a USB request failed");
    case FailureReason::not_found:
        return QStringLiteral("the unit was not found");
    case FailureReason::host_access:
        return QStringLiteral("the host cannot open the unit");
    case FailureReason::image:
        return QStringLiteral("the image was refused");
    case FailureReason::stopped:
        return QStringLiteral("stopped");
    case FailureReason::no_outcome:
        return QStringLiteral("the run ended without an outcome");
    case FailureReason::restarted:
        return QStringLiteral("confirmed earlier in this session; not flashed again");
    case FailureReason::station_ended:
        return QStringLiteral("the station ended before the unit's turn");
    case FailureReason::other:
        return QStringLiteral("the run failed");
    }
    return {};
}

QString skip_text(FailureReason reason) {
    return reason == FailureReason::stopped
               ? QStringLiteral("the station stopped before the unit's turn")
               : reason_text(reason);
}

FailureReason reason_named(const QString& name) {
    for (const FailureReason reason :
         {FailureReason::none, FailureReason::no_answer, FailureReason::rejected,
          FailureReason::left_bus, FailureReason::usb_error, FailureReason::not_found,
          FailureReason::host_access, FailureReason::image, FailureReason::stopped,
          FailureReason::no_outcome, FailureReason::restarted, FailureReason::station_ended})
        if (!name.isEmpty() && reason_name(reason) == name)
            return reason;
    return FailureReason::other;
}

} // namespace vk35r
