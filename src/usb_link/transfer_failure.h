#pragma once

#include "usb_link/usb_layer.h"

#include <QString>

#include <stdexcept>

namespace vk35r {

// What kind of USB failure a request met: the device did not answer in time, it left the bus,
// or the request failed otherwise.
enum class UsbFailureKind { timeout, no_device, other };

inline UsbFailureKind failure_kind_of(const UsbFailure& error) {
    if (dynamic_cast<const UsbTimeout*>(&error))
        return UsbFailureKind::timeout;
    if (dynamic_cast<const UsbNoDevice*>(&error))
        return UsbFailureKind::no_device;
    return UsbFailureKind::other;
}

// A chunked read or write that failed after its retries: the text the user sees, and the kind
// of the failure that ended it.
class TransferFailure : public std::runtime_error {
public:
    TransferFailure(const QString& text, const UsbFailure& cause)
        : std::runtime_error(text.toStdString())
        , cause_(failure_kind_of(cause)) {}
    UsbFailureKind cause() const { return cause_; }

private:
    UsbFailureKind cause_;
};

} // namespace vk35r
