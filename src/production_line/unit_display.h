#pragma once

#include "cli/progress_line.h"
#include "production_line/unit_outcome.h"

#include <QString>

#include <cstdio>
#include <optional>
#include <vector>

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

    // A unit's line, in the state "starting"; returns the unit's index.
    int add_unit(const ListedDevice& device);
    void set_progress(int unit, WriteProgress progress);
    void set_state(int unit, const QString& state);
    // Takes a unit's line off the screen for good, once its result has been printed.
    void retire(int unit);
    // One line of a unit's log (line break included), for `stream`: prefixed, where lines are not
    // drawn in place; on a terminal the unit's line stands for its log.
    void unit_line(int unit, std::FILE* stream, const QString& line);
    // A line of the process's own (line break included), above the units' lines on a terminal.
    void print_line(std::FILE* stream, const QString& line);
    // Draws the units' lines again where something changed since they were last drawn.
    void refresh();
    // Draws the units' lines a last time; later lines go below them, and none is redrawn.
    void finish();

private:
    struct Unit {
        QString prefix; // of its log lines
        QString label;  // on its row
        std::optional<WriteProgress> progress;
        QString state;
        bool retired = false;
    };
    QString unit_row(const Unit& unit) const;
    void erase_rows();
    void draw_rows();

    std::FILE* const out_;
    const bool terminal_;
    std::vector<Unit> units_;
    int drawn_ = 0; // rows on screen, the cursor below them
    bool changed_ = false;
    bool finished_ = false;
};

// "BUS:ADDR", the device's first field wherever it is named.
QString unit_label(const ListedDevice& device);

// The summary line of one unit's run: PASS or FAIL, BUS:ADDR, the port, the serial, the time it
// took and, for a failure, the reason, e.g.
//   FAIL 001:004 port 1-3 serial EMU001004 1.2 s: Upgrade data verification failed
QString summary_line(const UnitRecord& record);

} // namespace vk35r
