// What a unit's process writes to its supervisor: lines of JSON events, cut at line feeds as the
// supervisor cuts them. An event taken is one the unit could have written: written again, it is
// read back the same; what people see of it (the progress line, the result line) is readable.

#include "cli/progress_line.h"
#include "cli/unit_events.h"
#include "fuzz_checks.h"
#include "production_line/unit_display.h"

using namespace vk35r;
using vk35r::fuzz::require;

namespace {

QByteArray without_line_feed(const QByteArray& line) {
    require(line.endsWith('\n') && line.count('\n') == 1, "an event is one line",
            QString::fromUtf8(line));
    return line.chopped(1);
}

void check_progress(WriteProgress progress) {
    require(progress.sent >= 0 && progress.total >= 0, "progress counts bytes from 0 on");
    const std::optional<UnitEvent> again =
        parse_unit_event(without_line_feed(progress_event_line(progress)));
    require(again && again->kind == UnitEvent::Kind::progress &&
                again->progress.sent == progress.sent && again->progress.total == progress.total,
            "a progress event reads back the same");
    for (const double rate : {0.0, 1.0, 1e300}) {
        const QString line = progress_line(progress, rate);
        fuzz::require_readable(line, "the progress line is readable");
        require(line.startsWith(QLatin1Char('[')) && line.indexOf(QLatin1Char(']')) == 31,
                "the progress bar keeps its width", line);
    }
}

void check_end(const UnitOutcome& outcome) {
    require(outcome.bytes_sent >= 0, "an outcome's bytes sent from 0 on",
            QString::number(outcome.bytes_sent));
    require((outcome.result == UnitResult::confirmed) == (outcome.reason == FailureReason::none),
            "a reason exactly for a run that did not confirm");
    const std::optional<UnitEvent> again =
        parse_unit_event(without_line_feed(end_event_line(outcome)));
    require(again && again->kind == UnitEvent::Kind::end, "an end event reads back");
    const UnitOutcome& read = again->outcome;
    require(read.result == outcome.result && read.reason == outcome.reason &&
                read.error == outcome.error && read.bytes_sent == outcome.bytes_sent &&
                read.exit_status == outcome.exit_status,
            "an end event reads back the same", read.error);
    UnitRecord record;
    record.outcome = outcome;
    const QString line = summary_line(record);
    require(line.endsWith(QLatin1Char('\n')), "a result line ends its line", line);
    fuzz::require_readable(line.chopped(1), "a result line is one readable line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray stream(reinterpret_cast<const char*>(data), qsizetype(size));
    for (qsizetype start = 0; start < stream.size();) {
        qsizetype end = stream.indexOf('\n', start);
        if (end < 0)
            end = stream.size(); // a line cut short is read too: the parser must hold for it
        const std::optional<UnitEvent> event = parse_unit_event(stream.sliced(start, end - start));
        start = end + 1;
        if (!event)
            continue;
        if (event->kind == UnitEvent::Kind::progress)
            check_progress(event->progress);
        else
            check_end(event->outcome);
    }
    return 0;
}
