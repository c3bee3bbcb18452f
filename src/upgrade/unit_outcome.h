#pragma once

#include <QDateTime>
#include <QString>

#include "usb_link/usb_layer.h"

namespace vk35r {

// How one device's run ended: the device confirmed the image, the run failed, or a signal
// stopped it; or the device was not flashed, for a reason.
enum class UnitResult { confirmed, failed, stopped, skipped };

// "confirmed", "failed", "stopped" or "skipped"; nothing for any other text.
QString result_name(UnitResult result);
std::optional<UnitResult> result_named(const QString& name);

// Why a run did not confirm the image, in a word that stays the same from release to release, so
// that a factory can sort its records by it; the error text beside it is for people.
enum class FailureReason {
    none,        // confirmed
    no_answer,   // the unit did not answer in time
    rejected,    // the unit answered, but not with the expected reply
    left_bus,    // the unit was unplugged or reset during the run
    usb_error,   // any other failure of a USB request
    not_found,   // the unit was not attached, or not at the place named
    host_access, // the host could not open the unit (permissions, a kernel driver, no libusb)
    image,       // the image could not be read or was refused
    stopped,     // a signal stopped the run
    no_outcome,  // the unit's process ended without saying how its run ended, or hung
    restarted,   // skipped: the unit that confirmed the image, back on its port after its restart
    // skipped: the station ended (its count flashed, or the host unable to open the units)
    // before the unit's turn
    station_ended,
    other,
};

// "no_answer", "rejected", ...; empty for none.
QString reason_name(FailureReason reason);
// The reason of a name; other for an unknown or empty one.
FailureReason reason_named(const QString& name);
// The reason for people, e.g. "no answer from the unit"; empty for none.
QString reason_text(FailureReason reason);
// Why a unit was not flashed, for people: the reason's text, but for a unit that a signal kept
// from its turn, which was not stopped in a run.
QString skip_text(FailureReason reason);

struct UnitOutcome {
    UnitResult result = UnitResult::failed;
    // The run's error text; empty when it confirmed the image.
    QString error;
    // Bytes the device accepted.
    qint64 bytes_sent = 0;
    // The status a single --upgrade of the unit gives.
    int exit_status = 1;
    FailureReason reason = FailureReason::other;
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
    // The device's serial confirmed an image earlier in this session (on another port, or before
    // the restart window): a unit that shares its serial, or the same unit flashed again.
    bool serial_confirmed_before = false;
};

} // namespace vk35r
