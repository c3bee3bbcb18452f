#pragma once

#include "platform/host_platform.h"
#include "production_line/run_preparation.h"
#include "upgrade/unit_outcome.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <list>
#include <memory>

namespace vk35r {

struct CommandLine;
class UnitDisplay;
class UnitLogFile;
class UnitProcess;

// How to start the run of one unit: a program, and the arguments that come before the run's
// own (--upgrade FILE --device BUS:ADDR --sha256 HEX). The tool runs itself with none.
struct UnitCommand {
    QString program;
    QStringList arguments;
};

// How many units ended each way.
struct UnitTotals {
    int passed = 0;
    int failed = 0;
    int stopped = 0;
    int skipped = 0;
};

// "1 unit", "3 units".
QString units_text(int count);

// "11 units: 5 passed, 3 failed, 1 stopped, 2 skipped".
QString totals_text(const UnitTotals& totals);

// The line said once when the host cannot open the units: what to do about it on `platform`.
QString host_access_fix(HostPlatform platform);

// The runs of several units, as --all and --station make them: each unit's run in a process of
// its own, its row on `display`, its log file (with --log-dir), and the record of how it ended,
// appended to the report before anyone is told; a unit whose record could not be written did
// not pass, whatever its run did. A unit that a stop ended before it could say so was stopped,
// not failed. A unit that the host could not open (no access, a kernel driver, no libusb) is
// recorded as skipped, for the host is at fault, not the unit: the fix is said once.
// Off a terminal each unit's output begins with a line that names it; --all shows its whole log
// after it, a station only what its log file does not keep (see shown_of_log()).
class UnitRuns : public QObject {
    Q_OBJECT

public:
    UnitRuns(const CommandLine& command, UnitCommand unit_command, PreparedRuns prepared,
             UnitDisplay& display);
    ~UnitRuns() override;

    // Starts the run of `device`, whose serial confirmed an image earlier when
    // `serial_confirmed_before`.
    void start(const ListedDevice& device, bool serial_confirmed_before = false);
    // Records `device` as not flashed, for `reason`, which `why` tells in words where the
    // reason's own words do not say enough; reported through ended() at once. The record carries
    // the status a single --upgrade of the unit would give: 3 for a unit the host could not open
    // or read, the stop signal's for one a stop kept from its turn, else 0.
    void skip(const ListedDevice& device, FailureReason reason, const QString& why = {});
    // How to tell whether the unit of a run that found no unit at its place has left the bus
    // since its run was started: that run is no run, and ends through left_before_run() with no
    // record. Without it, such a run fails.
    void set_left_check(std::function<bool(const ListedDevice&)> has_left) {
        has_left_ = std::move(has_left);
    }
    // Passes a stop signal on to every run in progress; from the first, a run that a signal
    // ended was stopped.
    void stop(int signal_number);

    bool idle() const { return units_.empty(); }
    // The devices of the runs in progress.
    std::vector<ListedDevice> running() const;
    const UnitTotals& totals() const { return totals_; }
    // Whether a record could not be written.
    bool report_failed() const { return report_failed_; }
    // Whether every unit that ended so far met a problem of the host, and one did.
    bool host_refuses_every_unit() const { return host_refused_ > 0 && host_refused_ == ended_; }
    const CheckedImage& image() const { return image_; }

signals:
    // A unit's run ended, or it was skipped: its record is in the report and its log. `row` is
    // its row on the display, still there; -1 for a skipped unit, which had none.
    void ended(const UnitRecord& record, int row);
    // A unit's run found no unit at its place, the unit having left before its run started: it
    // was not run. `row` is its row on the display, still there; `log` its log file or null.
    void left_before_run(const ListedDevice& device, int row, UnitLogFile* log);

private:
    struct Unit;
    // What of `lines` of a unit's log its output shows. A station's output is a journal or a file
    // read for the units' results: the log of a unit that has a log file stays there; without
    // one it is shown without its Write Progress lines, which come a chunk apart and would
    // flood it.
    QString shown_of_log(const Unit& unit, const QString& lines) const;
    void end(Unit& unit);
    void keep(UnitRecord record, UnitLogFile* log, int row);

    const CommandLine& command_;
    const UnitCommand unit_command_;
    const CheckedImage image_;
    std::unique_ptr<ReportFile> report_;
    UnitDisplay& display_;
    std::list<Unit> units_;
    UnitTotals totals_;
    int ended_ = 0;
    int host_refused_ = 0;
    bool stopping_ = false;
    int stop_signal_ = 0; // the first
    bool report_failed_ = false;
    std::function<bool(const ListedDevice&)> has_left_;
};

} // namespace vk35r
