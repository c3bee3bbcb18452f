#pragma once

#include "upgrade/unit_outcome.h"
#include "usb_link/transfer_failure.h"

#include <exception>

namespace vk35r {

// Why a USB failure of `kind` ended a run.
inline FailureReason failure_reason_of(UsbFailureKind kind) {
    switch (kind) {
    case UsbFailureKind::timeout:
        return FailureReason::no_answer;
    case UsbFailureKind::no_device:
        return FailureReason::left_bus;
    case UsbFailureKind::other:
        break;
    }
    return FailureReason::usb_error;
}

// Why `error` ended a run, as far as it tells.
inline FailureReason failure_reason_of(const std::exception& error) {
    if (const auto* transfer = dynamic_cast<const TransferFailure*>(&error))
        return failure_reason_of(transfer->cause());
    if (const auto* usb = dynamic_cast<const UsbFailure*>(&error))
        return failure_reason_of(failure_kind_of(*usb));
    return FailureReason::other;
}

} // namespace vk35r
