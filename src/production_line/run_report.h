#pragma once

#include "production_line/unit_outcome.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace vk35r {

// The JSON object of one device's run, on one line with its line break: time, tool_version,
// image, image_bytes, image_sha256, bus, address, port, serial, result,
// serial_confirmed_before, error, bytes_sent,
// duration_ms and exit_status.
QByteArray report_line(const UnitRecord& record);

// The report file (JSON Lines) that --report appends to. Each line goes in one write under an
// exclusive lock, so that lines of several units or several processes never mix, and is on
// disk (synced) when append() returns.
class ReportFile {
public:
    // Opens `path` for appending, creating it when missing; nothing, and `error` says why,
    // when it cannot be opened or is not a regular file.
    static std::unique_ptr<ReportFile> open(const QString& path, QString& error);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Appends the record's line; false, and `error` says why, when it could not be written
    // whole and synced.
    bool append(const UnitRecord& record, QString& error);

    const QString& path() const { return path_; }

private:
    ReportFile(QString path, int fd)
        : path_(std::move(path))
        , fd_(fd) {}

    QString path_;
    int fd_;
};

} // namespace vk35r
