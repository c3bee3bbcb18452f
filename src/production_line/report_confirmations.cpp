#include "production_line/report_confirmations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <map>
#include <sys/file.h>
#include <utility>

namespace vk35r {
namespace {

// Far more than any record the tool writes (a serial of 126 characters, JSON-escaped, and a
// long image path among them); a longer line is not one of its records.
constexpr qint64 kLongestLine = 64 * 1024;
// A record whose result lies this far ahead of the clock was not written by this clock.
constexpr qint64 kClockSlackMs = 2000;
// No run of a unit lasts a day: a longer duration is not one the tool wrote.
constexpr qint64 kLongestRunMs = 24LL * 60 * 60 * 1000;

// Reads a file a line at a time, each at most kLongestLine bytes, into one buffer.
class LineReader {
public:
    explicit LineReader(QFile& file)
        : file_(file)
        , buffer_(kLongestLine + 1, Qt::Uninitialized) {}

    // The next line without its line break, and whether it was whole (it ended in its line
    // break, within the limit); nothing at the end of the file. The rest of a longer line is
    // passed over.
    bool next(QByteArrayView& line, bool& whole) {
        const qint64 length = file_.readLine(buffer_.data(), buffer_.size());
        if (length <= 0)
            return false;
        whole = buffer_[length - 1] == '\n';
        line = QByteArrayView(buffer_.constData(), whole ? length - 1 : length);
        if (!whole) {
            char rest[4096];
            qint64 more = 0;
            while ((more = file_.readLine(rest, sizeof rest)) > 0 && rest[more - 1] != '\n') {
            }
        }
        return true;
    }

private:
    QFile& file_;
    QByteArray buffer_;
};

// What one record says of a unit's run with the image.
struct UnitRun {
    bool confirmed = false;
    QDateTime ended;
    qint64 line = 0;
};

enum class Verdict { counts, other, untrusted };

// Reads one whole line: a run of `origin` with `image`, another record, or a line not to trust.
Verdict read_record(const QByteArray& text, const CheckedImage& image, const RecordOrigin& origin,
                    std::pair<std::string, std::string>& unit, UnitRun& run) {
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject())
        return Verdict::untrusted;
    const QJsonObject record = document.object();
    const QJsonValue time = record.value(QStringLiteral("time"));
    const QJsonValue result = record.value(QStringLiteral("result"));
    const QDateTime started = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    if (!time.isString() || !result.isString() || !started.isValid())
        return Verdict::untrusted;
    const QString result_name = result.toString();
    // A skip says nothing new of a unit; a record of another station or image is not this one's.
    if (result_name == QStringLiteral("skipped") ||
        record.value(QStringLiteral("host")).toString() != origin.host ||
        record.value(QStringLiteral("station")).toString() != origin.station ||
        record.value(QStringLiteral("image_sha256"))
                .toString()
                .compare(image.sha256, Qt::CaseInsensitive) != 0)
        return Verdict::other;
    const QJsonValue port = record.value(QStringLiteral("port"));
    const QJsonValue serial = record.value(QStringLiteral("serial"));
    const QJsonValue duration = record.value(QStringLiteral("duration_ms"));
    const QJsonValue bytes = record.value(QStringLiteral("image_bytes"));
    const qint64 duration_ms = duration.toInteger(-1);
    if (!port.isString() || port.toString().isEmpty() || !(serial.isString() || serial.isNull()) ||
        duration_ms < 0 || duration_ms > kLongestRunMs || bytes.toInteger(-1) != image.bytes)
        return Verdict::untrusted;
    if (serial.toString().isEmpty())
        return Verdict::other; // a unit without a serial is not known again
    unit = {serial.toString().toStdString(), port.toString().toStdString()};
    run.confirmed = result_name == QStringLiteral("confirmed");
    run.ended = started.toUTC().addMSecs(duration_ms);
    return Verdict::counts;
}

} // namespace

ReportedConfirmations read_confirmations(const QString& path, const CheckedImage& image,
                                         const RecordOrigin& origin, std::chrono::seconds window,
                                         const QDateTime& now) {
    ReportedConfirmations found;
    QFile file(path);
    if (!file.exists())
        return found;
    if (!file.open(QIODevice::ReadOnly)) {
        found.error = file.errorString();
        return found;
    }
    // Shared with other readers; a line being appended meanwhile is waited for, not read half.
    while (::flock(file.handle(), LOCK_SH) != 0 && errno == EINTR) {
    }
    const auto untrusted = [&found](qint64 number) {
        if (found.untrusted++ == 0 || number < found.first_untrusted_line)
            found.first_untrusted_line = number;
    };
    std::map<std::pair<std::string, std::string>, UnitRun> last_runs;
    qint64 number = 0;
    LineReader lines(file);
    QByteArrayView line;
    bool whole = false;
    while (lines.next(line, whole)) {
        ++number;
        if (!whole) {
            untrusted(number);
            continue;
        }
        std::pair<std::string, std::string> unit;
        UnitRun run;
        run.line = number;
        switch (read_record(line.toByteArray(), image, origin, unit, run)) {
        case Verdict::counts:
            last_runs[unit] = run;
            break;
        case Verdict::untrusted:
            untrusted(number);
            break;
        case Verdict::other:
            break;
        }
    }
    if (file.error() != QFileDevice::NoError)
        found.error = file.errorString();

    const qint64 window_ms = std::chrono::milliseconds(window).count();
    for (const auto& [unit, run] : last_runs) {
        if (!run.confirmed)
            continue;
        const qint64 ago_ms = run.ended.msecsTo(now);
        if (ago_ms < -kClockSlackMs) {
            untrusted(run.line);
            continue;
        }
        if (ago_ms <= window_ms)
            found.confirmed.push_back({unit.first, unit.second, run.ended});
    }
    return found;
}

} // namespace vk35r
