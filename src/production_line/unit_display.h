#pragma once

#include "upgrade/unit_outcome.h"
#include "upgrade/write_progress.h"

#include <QString>

#include <cstdio>
#include <map>
#include <optional>

namespace vk35r {

// What several units' runs show on standard output. On a terminal, one line per unit that is
// redrawn in place, below everything else: the unit, a bar, the percentage and its state.
// Anywhere else, each line of a unit's log, prefixed with the unit's "BUS:ADDR".
class UnitDisplay {
public:
    UnitDisplay(std::FILE* out, bool terminal)
        : out_(out)
        , terminal_(terminal) {}

    bool terminal() const { return terminal_; }

    // A unit's line, in the state "starting"; returns the unit's number, never given again.
    int add_unit(const ListedDevice& device);
    void set_progress(int unit, WriteProgress progress);
    void set_state(int unit, const QString& state);
    // Takes a unit's line off the screen, and forgets the unit, once its result was printed.
    void retire(int unit);
    // Whole lines of a unit's log (each with its line break), for `stream`: each prefixed, where
    // lines are not drawn in place; on a terminal the unit's row stands for its log.
    void unit_lines(int unit, std::FILE* stream, const QString& lines);
    // A line of the process's own (line break included), above the units' lines on a terminal.
    void print_line(std::FILE* stream, const QString& line);
    // Draws the units' lines again where something changed since they were last drawn; called at
    // a steady rate, however often the units report.
    void refresh();
    // Draws the units' lines a last time; later lines go below them, and none is redrawn.
    void finish();

private:
    struct Unit {
        QString prefix; // of its log lines
        QString label;  // on its row
        std::optional<WriteProgress> progress;
        QString state;
    };
    QString unit_row(const Unit& unit) const;
    void erase_rows();
    void draw_rows();

    std::FILE* const out_;
    const bool terminal_;
    std::map<int, Unit> units_; // by number, in the order they came
    int next_unit_ = 0;
    int drawn_ = 0; // rows on screen, the cursor below them
    bool changed_ = false;
    bool finished_ = false;
};

// `lines` of a log (each with its line break) without its "Write Progress" lines.
QString without_write_progress(const QString& lines);

// "BUS:ADDR", the device's first field wherever it is named.
QString unit_label(const ListedDevice& device);

// The summary line of one unit's run: PASS, FAIL, STOPPED or SKIP, BUS:ADDR, the port, the
// serial, the time it took and, for a failure, the reason and the run's error, e.g.
//   FAIL 001:004 port 1-3 serial EMU001004 1.2 s: the unit rejected the image (rejected): ...
//   STOPPED 001:004 port 1-3 serial EMU001004 0.4 s: Upgrade stopped: 12 of 3024 bytes ...
//   SKIP 001:005 port 1-3 serial EMU001004: confirmed earlier in this session; not flashed again
QString summary_line(const UnitRecord& record);

// A result line as a terminal shows it, to be read at arm's length: bold, in the result's colour
// (PASS green, FAIL red, STOPPED yellow, SKIP blue), in letters of twice the height on two rows
// where `double_height`, on one row elsewhere.
QString emphasized(const QString& line, UnitResult result, bool double_height);

// Whether the terminal on standard output is known to draw DEC double-height lines: xterm itself,
// outside tmux and screen, which lack them; VK35R_DOUBLE_HEIGHT=1 or 0 decides instead.
bool terminal_draws_double_height();

} // namespace vk35r
