#include "cli/run_report.h"

#include "cli/command_line.h"
#include "platform/whole_write.h"
#include "usb_link/device_text.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk35r {
namespace {

QJsonValue text_or_null(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString system_error() {
    return qt_error_string(errno);
}

// A stopped run's reason is that it was stopped, whatever its process said; a confirmed one has
// none.
QJsonValue reason_of(const UnitOutcome& outcome) {
    switch (outcome.result) {
    case UnitResult::confirmed:
        return QJsonValue::Null;
    case UnitResult::stopped:
        return reason_name(FailureReason::stopped);
    case UnitResult::failed:
    case UnitResult::skipped:
        break;
    }
    const QString name = reason_name(outcome.reason);
    return name.isEmpty() ? reason_name(FailureReason::other) : name;
}

} // namespace

RecordOrigin this_origin(const QString& station_name) {
    const QString host = QSysInfo::machineHostName();
    return {host, station_name.isEmpty() ? host : station_name};
}

QByteArray report_line(const UnitRecord& record, const RecordOrigin& origin) {
    const QJsonObject object{
        {QStringLiteral("time"), record.started.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("tool_version"), tool_version()},
        {QStringLiteral("host"), origin.host},
        {QStringLiteral("station"), origin.station},
        {QStringLiteral("image"),
         record.image.isEmpty() ? QString() : QFileInfo(record.image).absoluteFilePath()},
        {QStringLiteral("image_bytes"), record.image_bytes},
        {QStringLiteral("image_sha256"), record.image_sha256},
        {QStringLiteral("bus"), record.device.where.bus},
        {QStringLiteral("address"), record.device.where.address},
        {QStringLiteral("port"), QString::fromStdString(record.device.port)},
        {QStringLiteral("serial"), text_or_null(QString::fromStdString(record.device.serial))},
        {QStringLiteral("result"), result_name(record.outcome.result)},
        {QStringLiteral("reason"), reason_of(record.outcome)},
        {QStringLiteral("serial_confirmed_before"), record.serial_confirmed_before},
        {QStringLiteral("error"), text_or_null(record.outcome.error)},
        {QStringLiteral("bytes_sent"), record.outcome.bytes_sent},
        {QStringLiteral("duration_ms"), record.duration_ms},
        {QStringLiteral("exit_status"), record.outcome.exit_status},
    };
    return json_line(QJsonDocument(object)) + '\n';
}

std::unique_ptr<ReportFile> ReportFile::open(const QString& path, QString& error) {
    const QByteArray name = QFile::encodeName(path);
    const QString not_regular =
        QStringLiteral("the report file %1 is not a regular file.").arg(path);
    if (struct stat status{}; ::stat(name.constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = not_regular;
        return nullptr;
    }
    // Not blocking: a FIFO that took the file's place since would hold the open until a reader
    // came. Readable where it may be, to see whether its last line ends.
    constexpr int kAppending = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(name.constData(), O_RDWR | kAppending, 0666);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.constData(), O_WRONLY | kAppending, 0666);
    if (fd < 0) {
        error = QStringLiteral("cannot open the report file %1 for appending: %2")
                    .arg(path, system_error());
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = not_regular;
        return nullptr;
    }
    return std::unique_ptr<ReportFile>(new ReportFile(path, fd));
}

ReportFile::~ReportFile() {
    ::close(fd_);
}

QString ReportFile::append_failure_text(const UnitRecord& record, const QString& error,
                                        const QString& unit) const {
    const QString whose =
        unit.isEmpty() ? QStringLiteral("its line") : QStringLiteral("the line of ") + unit;
    return QStringLiteral("cannot write to the report file %1 (%2); %3 was:\n%4")
        .arg(path_, error, whose, QString::fromUtf8(report_line(record, origin_)));
}

bool ReportFile::append(const UnitRecord& record, QString& error) {
    QByteArray line = report_line(record, origin_);
    while (::flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) {
            error = system_error();
            return false;
        }
    struct stat before {};
    bool written = ::fstat(fd_, &before) == 0;
    // A file whose last line was cut short elsewhere (a crash, another program) gets its line
    // break first, so that this line stays a line of its own.
    if (char last = '\n'; written && before.st_size > 0 &&
                          ::pread(fd_, &last, 1, before.st_size - 1) == 1 && last != '\n')
        line.prepend('\n');
    if (!written)
        error = system_error();
    else if (!write_whole(fd_, line) || ::fsync(fd_) != 0) {
        error = system_error();
        written = false;
        // What part of the line went in comes out again, so that the next line starts a line
        // of its own.
        if (::ftruncate(fd_, before.st_size) == 0 && ::fsync(fd_) == 0)
            error += QStringLiteral("; the file is left as it was");
        else
            error += QStringLiteral("; cutting the file back to its last whole line failed too: ") +
                     system_error();
    }
    ::flock(fd_, LOCK_UN);
    return written;
}

} // namespace vk35r
