#pragma once

#include "upgrade/unit_outcome.h"
#include "usb_link/usb_layer.h"

#include <QString>

#include <stdexcept>

namespace vk35r {

// Why a USB failure ended a run: the unit did not answer in time, it left the bus, or the
// request failed otherwise.
inline FailureReason failure_reason_of(const UsbFailure& error) {
    if (dynamic_cast<const UsbTimeout*>(&error))
        return FailureReason::no_answer;
    if (dynamic_cast<const UsbNoDevice*>(&error))
        return FailureReason::left_bus;
    return FailureReason::usb_error;
}

// A chunked read or write that failed after its retries: the text the user sees, and why.
class TransferFailure : public std::runtime_error {
public:
    TransferFailure(const QString& text, const UsbFailure& cause)
        : std::runtime_error(text.toStdString())
        , reason_(failure_reason_of(cause)) {}
    FailureReason reason() const { return reason_; }

private:
    FailureReason reason_;
};

// Why `error` ended a run, as far as it tells.
inline FailureReason failure_reason_of(const std::exception& error) {
    if (const auto* transfer = dynamic_cast<const TransferFailure*>(&error))
        return transfer->reason();
    if (const auto* usb = dynamic_cast<const UsbFailure*>(&error))
        return failure_reason_of(*usb);
    return FailureReason::other;
}

} // namespace vk35r
