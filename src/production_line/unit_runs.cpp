#include "production_line/unit_runs.h"

#include "cli/command_line.h"
#include "platform/stop_signals.h"
#include "production_line/unit_display.h"
#include "production_line/unit_log_file.h"
#include "production_line/unit_process.h"
#include "usb_link/bus_address.h"
#include "usb_link/device_ids.h"
#include "usb_link/device_text.h"

#include <QFileInfo>

namespace vk35r {

QString units_text(int count) {
    return count == 1 ? QStringLiteral("1 unit") : QStringLiteral("%1 units").arg(count);
}

// macOS needs no rule for a user to open a USB device: a refusal there means that another
// program or driver holds it. Elsewhere it is the rule that the package installs, applied as
// --diagnose says.
QString host_access_fix(HostPlatform platform) {
    const QString fix =
        platform == HostPlatform::macos
            ? QStringLiteral("quit every other program that may hold them")
            : QStringLiteral("check that the udev rule /usr/lib/udev/rules.d/60-vk35r.rules is "
                             "installed, apply it with '%1'")
                  .arg(apply_udev_rules_command());
    return QStringLiteral("vk35r-upgrade: this host cannot open the units (no access, a kernel "
                          "driver or no libusb): they are recorded as skipped, not failed. Fix: "
                          "%1, then plug the units in again; 'vk35r-upgrade --diagnose' tells "
                          "more.\n")
        .arg(fix);
}

QString totals_text(const UnitTotals& totals) {
    return QStringLiteral("%1: %2 passed, %3 failed, %4 stopped, %5 skipped")
        .arg(units_text(totals.passed + totals.failed + totals.stopped + totals.skipped))
        .arg(totals.passed)
        .arg(totals.failed)
        .arg(totals.stopped)
        .arg(totals.skipped);
}

struct UnitRuns::Unit {
    std::unique_ptr<UnitProcess> process;
    int row = 0;
    std::unique_ptr<UnitLogFile> log;
    bool serial_confirmed_before = false;
};

UnitRuns::UnitRuns(const CommandLine& command, UnitCommand unit_command, PreparedRuns prepared,
                   UnitDisplay& display)
    : command_(command)
    , unit_command_(std::move(unit_command))
    , image_(std::move(prepared.image))
    , report_(std::move(prepared.report))
    , display_(display) {}

UnitRuns::~UnitRuns() = default;

QString UnitRuns::shown_of_log(const Unit& unit, const QString& lines) const {
    if (!command_.station)
        return lines;
    if (unit.log)
        return {};
    return without_write_progress(lines);
}

void UnitRuns::start(const ListedDevice& device, bool serial_confirmed_before) {
    Unit& unit = units_.emplace_back();
    unit.serial_confirmed_before = serial_confirmed_before;
    unit.row = display_.add_unit(device);
    unit.process = std::make_unique<UnitProcess>(device);
    UnitProcess& process = *unit.process;
    connect(&process, &UnitProcess::lines, this,
            [this, &unit](const QString& lines, bool error_stream) {
                if (unit.log)
                    unit.log->add(lines);
                if (const QString shown = shown_of_log(unit, lines); !shown.isEmpty())
                    display_.unit_lines(unit.row, error_stream ? stderr : stdout, shown);
            });
    connect(&process, &UnitProcess::progressed, this,
            [this, &unit] { display_.set_progress(unit.row, *unit.process->progress()); });
    // Queued: the unit is let go of once its process has finished with the call.
    connect(
        &process, &UnitProcess::ended, this, [this, &unit] { end(unit); }, Qt::QueuedConnection);
    process.start(unit_command_.program,
                  unit_command_.arguments + QStringList{QStringLiteral("--upgrade"), image_.path,
                                                        QStringLiteral("--device"),
                                                        bus_address_text(device.where),
                                                        QStringLiteral("--sha256"), image_.sha256});
    if (!command_.log_dir.isEmpty() && !process.finished()) {
        QString log_error;
        unit.log =
            UnitLogFile::create(command_.log_dir, device, image_, process.started(), log_error);
        if (!unit.log)
            display_.print_line(stderr, QStringLiteral("vk35r-upgrade: %1\n").arg(log_error));
    }
    // Its first line names it whole, as a single run's does: off a terminal its other lines
    // carry its address alone. A station names the file that holds its log.
    QString first = QStringLiteral("Unit ") + device_text(device);
    if (command_.station && unit.log)
        first += QStringLiteral("; log ") + QFileInfo(unit.log->path()).fileName();
    display_.unit_lines(unit.row, stdout, first + QLatin1Char('\n'));
}

void UnitRuns::skip(const ListedDevice& device, FailureReason reason, const QString& why) {
    UnitRecord record{
        QDateTime::currentDateTimeUtc(), image_.path, image_.bytes, image_.sha256, device, {}, 0};
    int exit_status = kExitOk;
    if (reason == FailureReason::host_access || reason == FailureReason::usb_error)
        exit_status = kExitNoDevice;
    else if (reason == FailureReason::stopped && stop_signal_ != 0)
        exit_status = exit_status_of_signal(stop_signal_);
    record.outcome = {UnitResult::skipped, why.isEmpty() ? skip_text(reason) : why, 0, exit_status,
                      reason};
    keep(std::move(record), nullptr, -1);
}

void UnitRuns::stop(int signal_number) {
    stopping_ = true;
    if (stop_signal_ == 0)
        stop_signal_ = signal_number;
    for (Unit& unit : units_)
        unit.process->signal(signal_number);
}

std::vector<ListedDevice> UnitRuns::running() const {
    std::vector<ListedDevice> devices;
    for (const Unit& unit : units_)
        devices.push_back(unit.process->device());
    return devices;
}

void UnitRuns::end(Unit& unit) {
    const UnitProcess& process = *unit.process;
    UnitRecord record{process.started(), image_.path,       image_.bytes,         image_.sha256,
                      process.device(),  process.outcome(), process.duration_ms()};
    record.serial_confirmed_before = unit.serial_confirmed_before;
    UnitOutcome& outcome = record.outcome;
    if (stopping_ && outcome.result == UnitResult::failed && outcome.exit_status > 128) {
        outcome.result = UnitResult::stopped;
        outcome.reason = FailureReason::stopped;
    }
    if (outcome.result == UnitResult::failed && outcome.reason == FailureReason::host_access)
        outcome.result = UnitResult::skipped;
    const int row = unit.row;
    const std::unique_ptr<UnitLogFile> log = std::move(unit.log);
    units_.remove_if([&](const Unit& known) { return &known == &unit; });
    if (outcome.result == UnitResult::failed && outcome.reason == FailureReason::not_found &&
        has_left_ && has_left_(record.device)) {
        emit left_before_run(record.device, row, log.get());
        return;
    }
    keep(std::move(record), log.get(), row);
}

void UnitRuns::keep(UnitRecord record, UnitLogFile* log, int row) {
    UnitOutcome& outcome = record.outcome;
    ++ended_;
    if (outcome.reason == FailureReason::host_access && host_refused_++ == 0)
        display_.print_line(stderr, host_access_fix(kHostPlatform));
    // The record is on disk before the result is shown.
    if (report_) {
        QString report_error;
        if (!report_->append(record, report_error)) {
            report_failed_ = true;
            display_.print_line(stderr, QStringLiteral("vk35r-upgrade: ") +
                                            report_->append_failure_text(
                                                record, report_error, unit_label(record.device)));
            // A unit without its record is not accounted for: it did not pass.
            if (outcome.result == UnitResult::confirmed)
                outcome = {UnitResult::failed,
                           QStringLiteral("the unit confirmed the image, but its record could not "
                                          "be written to the report file %1 (%2)")
                               .arg(report_->path(), report_error),
                           outcome.bytes_sent, kExitFailed, FailureReason::other};
        }
    }
    if (log)
        log->add(summary_line(record));
    switch (outcome.result) {
    case UnitResult::confirmed:
        ++totals_.passed;
        break;
    case UnitResult::failed:
        ++totals_.failed;
        break;
    case UnitResult::stopped:
        ++totals_.stopped;
        break;
    case UnitResult::skipped:
        ++totals_.skipped;
        break;
    }
    emit ended(record, row);
}

} // namespace vk35r
