#pragma once

#include "cli/run_report.h"
#include "upgrade/image_check.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <string>
#include <vector>

namespace vk35r {

// A unit that a report says confirmed an image: its serial, its port, and when its result came.
struct ReportedConfirmation {
    std::string serial;
    std::string port;
    QDateTime ended; // UTC
};

// What a report (--report, JSON Lines) says of the units that confirmed an image lately.
struct ReportedConfirmations {
    // The units whose last run recorded by this station with this image confirmed it, within
    // the window before now.
    std::vector<ReportedConfirmation> confirmed;
    // Lines that are not whole records, or records that contradict themselves or lie in the
    // future, left out; the first of them, counted from 1.
    qint64 untrusted = 0;
    qint64 first_untrusted_line = 0;
    // Why the report could not be read at all; empty when it was, or when it does not exist.
    QString error;
};

// Reads the report at `path`, which is outside input: a line longer than any record, a last line
// without its line break (a record cut short), text that is not a JSON object or an object
// without a valid time and result is left out and counted; nothing in it is taken for more than
// it says. Only the runs of `origin` (host and station) with `image` (its SHA-256 and size)
// count, the last one of each unit (serial and port) deciding; a unit without a serial is never
// known again. Reads the file a line at a time, whatever its size.
ReportedConfirmations read_confirmations(const QString& path, const CheckedImage& image,
                                         const RecordOrigin& origin, std::chrono::seconds window,
                                         const QDateTime& now);

} // namespace vk35r
