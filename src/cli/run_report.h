#pragma once

#include "upgrade/unit_outcome.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace vk35r {

// Where records are made: the host's name and the station's, which is the host's unless given.
struct RecordOrigin {
    QString host;
    QString station;
};
RecordOrigin this_origin(const QString& station_name = {});

// The JSON object of one device's run, on one line with its line break: time, tool_version,
// host, station, image (its absolute path), image_bytes, image_sha256, bus, address, port,
// serial, result, reason (null when confirmed), serial_confirmed_before, error, bytes_sent,
// duration_ms and exit_status. Device text is kept exact, JSON-escaped.
QByteArray report_line(const UnitRecord& record, const RecordOrigin& origin = this_origin());

// The report file (JSON Lines) that --report appends to. Each line goes in one write under an
// exclusive lock, so that lines of several units or several processes never mix, and is on
// disk (synced) when append() returns. A line is whole or absent: an append that fails part-way
// (a full disk, the file size limit) cuts the file back to what it was.
class ReportFile {
public:
    // Opens `path` for appending, creating it when missing; nothing, and `error` says why,
    // when it cannot be opened or is not a regular file.
    static std::unique_ptr<ReportFile> open(const QString& path, QString& error);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Names the station in the records from now on (the host's name when empty).
    void name_station(const QString& station_name) { origin_ = this_origin(station_name); }

    // Appends the record's line; false, and `error` says why, when it could not be written
    // whole and synced, and the file is then as it was before.
    bool append(const UnitRecord& record, QString& error);
    // What to tell when append() failed for `error`: why, and the record's line, so that it is
    // not lost. `unit` names the unit where several runs share the report; empty for one run.
    QString append_failure_text(const UnitRecord& record, const QString& error,
                                const QString& unit = {}) const;

    const QString& path() const { return path_; }
    const RecordOrigin& origin() const { return origin_; }

private:
    ReportFile(QString path, int fd)
        : path_(std::move(path))
        , fd_(fd) {}

    QString path_;
    int fd_;
    RecordOrigin origin_ = this_origin();
};

} // namespace vk35r
