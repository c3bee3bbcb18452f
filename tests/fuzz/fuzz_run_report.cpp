// The records of --report: one JSON object a line whatever a unit's strings, its error or the
// station's name hold. Each line is whole JSON on one line, with no raw control character, and
// reads back to what the record held: the exact text, the numbers, a known result and reason.

#include "cli/run_report.h"
#include "fuzz_checks.h"
#include "production_line/unit_display.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

using namespace vk35r;
using vk35r::fuzz::require;

namespace {

// Bytes that are not valid UTF-8 become replacement characters here, so the record starts out with
// text that JSON can carry exactly.
QString text(FuzzedDataProvider& input) {
    return QString::fromUtf8(input.ConsumeRandomLengthString(300));
}

// Mirrors how the report writes an empty serial or error: as null, not as an empty string.
QJsonValue text_or_null(const QString& value) {
    return value.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

// Both ends of the range can be drawn and the cast checks nothing, so `last` must be the highest
// enumerator's value, with no gaps from 0 up.
template <typename Enum> Enum one_of(FuzzedDataProvider& input, int last) {
    return static_cast<Enum>(input.ConsumeIntegralInRange(0, last));
}

void check_line(const UnitRecord& record, const RecordOrigin& origin) {
    const QByteArray line = report_line(record, origin);
    const QString seen = QString::fromUtf8(line);
    require(line.endsWith('\n') && line.count('\n') == 1, "a record is one line", seen);
    // Leaves out the final line feed, which the check above has shown to be there; on an empty
    // line end() - 1 would be out of bounds. The cast matters where char is signed: a UTF-8 byte
    // such as 0xC3 would otherwise be negative and count as below 0x20.
    require(std::none_of(line.begin(), line.end() - 1,
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a record holds no raw control byte", seen);
    // Works on decoded text, so it also finds C1 controls, whose two UTF-8 bytes both pass the
    // byte check above.
    fuzz::require_readable(seen.chopped(1), "a record holds no control character");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    require(error.error == QJsonParseError::NoError && document.isObject(), "a record parses",
            seen);
    const QJsonObject object = document.object();
    // A field added to the record or taken from it needs this number changed too.
    require(object.size() == 18, "a record has its 18 fields", seen);
    const auto field = [&object](const char* name) { return object.value(QLatin1String(name)); };
    const UnitOutcome& outcome = record.outcome;
    // Only serial and error turn into null when empty; an empty port, host, station or digest must
    // stay an empty string.
    require(field("port") == QJsonValue(QString::fromStdString(record.device.port)) &&
                field("serial") == text_or_null(QString::fromStdString(record.device.serial)) &&
                field("error") == text_or_null(outcome.error) &&
                field("host") == QJsonValue(origin.host) &&
                field("station") == QJsonValue(origin.station) &&
                field("image_sha256") == QJsonValue(record.image_sha256),
            "a record keeps the exact text", seen);
    // A missing bus or address reads as -1, outside the range drawn for them, and a missing flag
    // reads as the opposite of the expected one. toInteger keeps all 64 bits, where a double would
    // round 9007199254740993 to 9007199254740992.
    require(field("bus").toInteger(-1) == record.device.where.bus &&
                field("address").toInteger(-1) == record.device.where.address &&
                field("bytes_sent").toInteger(-1) == outcome.bytes_sent &&
                field("image_bytes").toInteger(-1) == record.image_bytes &&
                field("duration_ms").toInteger(-1) == record.duration_ms &&
                field("exit_status").toInteger(-1) == outcome.exit_status &&
                field("serial_confirmed_before").toBool(!record.serial_confirmed_before) ==
                    record.serial_confirmed_before,
            "a record keeps the exact numbers", seen);
    // The start is drawn in milliseconds, so the text must carry them: a start 1 ms after the
    // epoch would not compare equal if written in whole seconds.
    require(QDateTime::fromString(field("time").toString(), Qt::ISODateWithMs) == record.started,
            "a record keeps its time", seen);
    require(result_named(field("result").toString()) == outcome.result, "a known result", seen);
    const QJsonValue reason = field("reason");
    // Result and reason are drawn independently and may contradict each other, such as confirmed
    // with a reason. So the reason written is held to the result, not compared with
    // outcome.reason.
    if (outcome.result == UnitResult::confirmed) {
        require(reason.isNull(), "a confirmed run has no reason", seen);
    } else {
        const FailureReason named = reason_named(reason.toString());
        // `other` is accepted only when the text says so itself, so a name that merely maps to it
        // fails.
        require(named != FailureReason::none &&
                    (named != FailureReason::other || reason.toString() == QLatin1String("other")),
                "a known reason", seen);
        require(outcome.result != UnitResult::stopped || named == FailureReason::stopped,
                "a stopped run's reason is that it was stopped", seen);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Integers come from the end of the input and strings from its front; when it runs out, ranges
    // give their minimum and strings are empty, so even an empty input fills a record. Changing
    // the order of the draws changes what saved inputs mean.
    FuzzedDataProvider input(data, size);
    UnitRecord record;
    // From 1970 to 9999, the years an ISO 8601 time of four digits names.
    record.started = QDateTime::fromMSecsSinceEpoch(
        input.ConsumeIntegralInRange<qint64>(0, 253402300799999LL), Qt::UTC);
    record.image_bytes = input.ConsumeIntegral<qint64>();
    record.device.where = {input.ConsumeIntegralInRange(0, 255),
                           input.ConsumeIntegralInRange(0, 127)};
    record.outcome.result = one_of<UnitResult>(input, 3);
    record.outcome.reason = one_of<FailureReason>(input, int(FailureReason::other));
    record.outcome.bytes_sent = input.ConsumeIntegral<qint64>();
    record.outcome.exit_status = input.ConsumeIntegral<int>();
    record.duration_ms = input.ConsumeIntegral<qint64>();
    record.serial_confirmed_before = input.ConsumeBool();
    // Braces evaluate their items from left to right, so the two texts are drawn in a fixed order.
    const RecordOrigin origin{text(input), text(input)};
    record.image_sha256 = text(input);
    // Port and serial stay raw bytes, valid UTF-8 or not, unlike the texts around them.
    record.device.port = input.ConsumeRandomLengthString(300);
    record.device.serial = input.ConsumeRandomLengthString(300);
    record.outcome.error = text(input);
    record.image = text(input);
    check_line(record, origin);

    const QString summary = summary_line(record);
    require(summary.endsWith(QLatin1Char('\n')), "a result line ends its line", summary);
    fuzz::require_readable(summary.chopped(1), "a result line is one readable line");
    return 0;
}
