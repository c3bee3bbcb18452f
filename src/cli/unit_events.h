#pragma once

#include "upgrade/unit_outcome.h"
#include "upgrade/write_progress.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <optional>

namespace vk35r {

// What the run of one unit, started by --all, tells the process that started it, on a
// descriptor of its own: one JSON object a line, so that no log text can be taken for one.
//   {"event":"progress","sent":1048,"total":3024}
//   {"event":"end","result":"failed","reason":"no_answer","error":"...","bytes_sent":1048,
//    "exit_status":1}
struct UnitEvent {
    enum class Kind { progress, end };
    Kind kind = Kind::progress;
    WriteProgress progress;
    UnitOutcome outcome; // of an end event
};

QByteArray progress_event_line(WriteProgress progress);
QByteArray end_event_line(const UnitOutcome& outcome);

// The event of one line, without its line break; nothing for a line that is not one.
std::optional<UnitEvent> parse_unit_event(QByteArrayView line);

// The unit's side: writes the events to the descriptor it was given, each line whole, waiting
// while the pipe is full, so that no event is lost, the end least of all. A descriptor that
// fails (the parent gone) is given up on; the run goes on.
class UnitEventWriter {
public:
    explicit UnitEventWriter(int fd)
        : fd_(fd) {}

    // Reports the progress at most four times a second, however many chunks a run has, and
    // always the first of a new total and the one with all sent: the parent redraws no faster.
    void progress(WriteProgress progress);
    void end(const UnitOutcome& outcome);

    // Whether anyone listens: only a unit started by --all or --station.
    bool active() const { return fd_ >= 0; }

private:
    void write_line(const QByteArray& line);

    int fd_;
    std::chrono::steady_clock::time_point last_progress_;
    qint64 last_total_ = -1;
};

} // namespace vk35r
