#include "cli/unit_events.h"

#include "platform/whole_write.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vk35r {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{250};

QByteArray line_of(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QByteArray progress_event_line(WriteProgress progress) {
    return line_of({{QStringLiteral("event"), QStringLiteral("progress")},
                    {QStringLiteral("sent"), progress.sent},
                    {QStringLiteral("total"), progress.total}});
}

QByteArray end_event_line(const UnitOutcome& outcome) {
    return line_of({{QStringLiteral("event"), QStringLiteral("end")},
                    {QStringLiteral("result"), result_name(outcome.result)},
                    {QStringLiteral("reason"), outcome.result == UnitResult::confirmed
                                                   ? QJsonValue(QJsonValue::Null)
                                                   : QJsonValue(reason_name(outcome.reason))},
                    {QStringLiteral("error"), outcome.error.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                      : QJsonValue(outcome.error)},
                    {QStringLiteral("bytes_sent"), outcome.bytes_sent},
                    {QStringLiteral("exit_status"), outcome.exit_status}});
}

std::optional<UnitEvent> parse_unit_event(QByteArrayView line) {
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString kind = object.value(QStringLiteral("event")).toString();
    UnitEvent event;
    if (kind == QLatin1String("progress")) {
        event.kind = UnitEvent::Kind::progress;
        event.progress.sent = object.value(QStringLiteral("sent")).toInteger(-1);
        event.progress.total = object.value(QStringLiteral("total")).toInteger(-1);
        if (event.progress.sent < 0 || event.progress.total < 0)
            return std::nullopt;
        return event;
    }
    if (kind != QLatin1String("end"))
        return std::nullopt;
    event.kind = UnitEvent::Kind::end;
    const std::optional<UnitResult> result =
        result_named(object.value(QStringLiteral("result")).toString());
    const QJsonValue status = object.value(QStringLiteral("exit_status"));
    const qint64 bytes_sent = object.value(QStringLiteral("bytes_sent")).toInteger(-1);
    if (!result || !status.isDouble() || bytes_sent < 0)
        return std::nullopt;
    event.outcome.result = *result;
    event.outcome.error = object.value(QStringLiteral("error")).toString();
    event.outcome.reason = *result == UnitResult::confirmed
                               ? FailureReason::none
                               : reason_named(object.value(QStringLiteral("reason")).toString());
    event.outcome.bytes_sent = bytes_sent;
    event.outcome.exit_status = status.toInt();
    return event;
}

void UnitEventWriter::progress(WriteProgress progress) {
    const auto now = std::chrono::steady_clock::now();
    if (progress.total == last_total_ && progress.sent < progress.total &&
        now - last_progress_ < kProgressInterval)
        return;
    last_progress_ = now;
    last_total_ = progress.total;
    write_line(progress_event_line(progress));
}

void UnitEventWriter::end(const UnitOutcome& outcome) {
    write_line(end_event_line(outcome));
}

void UnitEventWriter::write_line(const QByteArray& line) {
    if (fd_ >= 0 && !write_whole(fd_, line))
        fd_ = -1;
}

} // namespace vk35r
