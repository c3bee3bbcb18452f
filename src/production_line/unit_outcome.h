#pragma once

#include <QDateTime>
#include <QString>

#include "usb_link/usb_layer.h"

namespace vk35r {

// How one device's run ended: the device confirmed the image, the run failed, or a signal
// stopped it.
enum class UnitResult { confirmed, failed, stopped };

// "confirmed", "failed" or "stopped"; nothing for any other text.
QString result_name(UnitResult result);
std::optional<UnitResult> result_named(const QString& name);

struct UnitOutcome {
    UnitResult result = UnitResult::failed;
    // The run's error text; empty when it confirmed the image.
    QString error;
    // Bytes the device accepted.
    qint64 bytes_sent = 0;
    // The status a single --upgrade of the unit gives.
    int exit_status = 1;
};

// Everything a record of one device's run holds.
struct UnitRecord {
    QDateTime started; // in UTC
    QString image;
    qint64 image_bytes = 0;
    QString image_sha256;
    ListedDevice device;
    UnitOutcome outcome;
    qint64 duration_ms = 0;
};

} // namespace vk35r
