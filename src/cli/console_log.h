#pragma once

#include "upgrade/write_progress.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <optional>

namespace vk35r {

// Standard output of the command line: the operation log's lines, as the window's log shows
// them. On a terminal the lines of the write progress make one line that is redrawn in place,
// below the other lines; anywhere else every line is written as it is, the progress lines in
// one write about every tenth of a second, and always before any other line: they come once a
// chunk, and a pipe's reader (a production line's supervisor) would otherwise wake for each.
class ConsoleLog {
public:
    ConsoleLog(std::FILE* out, bool terminal)
        : out_(out)
        , terminal_(terminal) {}
    ~ConsoleLog() { write_held(); }
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    // One line of the log, "[HH:MM:SS] message" and its line break, as it went into the log.
    void add(const QString& line);
    // A line of the write progress, and the progress it tells of.
    void add_progress(const QString& line, WriteProgress progress);
    // Writes `text` to another stream, such as standard error on the same terminal: the progress
    // line makes way for it and comes back below it.
    void print_beside(std::FILE* stream, const QString& text);
    // Ends the progress line on a terminal; nothing more is added afterwards. A run that went to
    // its end keeps its last bar; after a stop the bar is erased, since left under the stop's own
    // line it would tell of a transfer that no longer goes on.
    void finish(bool stopped);

private:
    // Writes the progress lines gathered off a terminal, before anything else is written.
    void write_held();

    std::FILE* const out_;
    const bool terminal_;

    // Off a terminal: progress lines not written yet, and since when the first of them waits.
    QString held_;
    QElapsedTimer held_since_;

    // The progress shown on a terminal, its rate in bytes per second, and when and where its
    // counting began.
    std::optional<WriteProgress> shown_;
    double rate_ = 0.0;
    QElapsedTimer since_first_;
    qint64 first_sent_ = 0;
};

} // namespace vk35r
