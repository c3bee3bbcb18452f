#include "production_line/all_units.h"

#include "cli/bus_address.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_application.h"
#include "cli/device_target.h"
#include "cli/image_check.h"
#include "production_line/run_preparation.h"
#include "production_line/run_report.h"
#include "production_line/signal_notifier.h"
#include "production_line/unit_display.h"
#include "production_line/unit_log_file.h"
#include "production_line/unit_process.h"
#include "shell/error_text.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <vector>

namespace vk35r {
namespace {

// How often the units' lines are drawn again on a terminal.
constexpr int kRefreshMs = 100;

// One unit of the run: its child process, its place on screen, its log file.
struct Unit {
    std::unique_ptr<UnitProcess> process;
    int row = 0;
    std::unique_ptr<UnitLogFile> log;
    std::optional<UnitRecord> record;
};

} // namespace

int run_all_units(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command) {
    // Everything that can be wrong with the command line or the image is found before any
    // device is touched.
    int status = kExitOk;
    std::optional<PreparedRuns> prepared = prepare_runs(command, status);
    if (!prepared)
        return status;
    const std::unique_ptr<ReportFile>& report = prepared->report;
    const std::optional<CheckedImage> image = prepared->image;
    std::vector<ListedDevice> devices;
    try {
        devices = sorted_devices(usb);
    } catch (const std::exception& failed) {
        print_error(text_of(failed));
        return kExitNoDevice;
    }
    if (devices.empty()) {
        print_error(QStringLiteral("no device found (USB 0483:2025); attach the units in their "
                                   "upgrade mode."));
        return kExitNoDevice;
    }

    ConsoleApplication app;
    UnitDisplay display(stdout, isatty(fileno(stdout)) == 1);
    SignalNotifier signals_;
    std::vector<Unit> units(devices.size());
    std::size_t running = devices.size();
    bool report_failed = false;

    const auto unit_ended = [&](Unit& unit) {
        const UnitProcess& process = *unit.process;
        UnitRecord record{process.started(), image->path,       image->bytes,         image->sha256,
                          process.device(),  process.outcome(), process.duration_ms()};
        // A run that a signal ended before it could say so was stopped, not failed.
        if (signals_.first_received() != 0 && record.outcome.result == UnitResult::failed &&
            record.outcome.exit_status > 128)
            record.outcome.result = UnitResult::stopped;
        if (report) {
            QString report_error;
            if (!report->append(record, report_error)) {
                report_failed = true;
                display.print_line(
                    stderr, QStringLiteral("vk35r-upgrade: cannot write to the report file %1 "
                                           "(%2); the line of %3 was:\n%4")
                                .arg(report->path(), report_error, unit_label(record.device),
                                     QString::fromUtf8(report_line(record, report->origin()))));
            }
        }
        if (unit.log)
            unit.log->add(summary_line(record));
        display.set_state(unit.row, result_name(record.outcome.result));
        unit.record = record;
        if (--running == 0)
            QCoreApplication::quit();
    };

    QObject::connect(&signals_, &SignalNotifier::received, &app, [&](int signal_number) {
        for (Unit& unit : units)
            unit.process->signal(signal_number);
    });

    for (std::size_t i = 0; i < devices.size(); ++i) {
        Unit& unit = units[i];
        unit.row = display.add_unit(devices[i]);
        unit.process = std::make_unique<UnitProcess>(devices[i]);
        UnitProcess& process = *unit.process;
        QObject::connect(&process, &UnitProcess::line, &app,
                         [&display, &unit](const QString& line, bool error_stream) {
                             if (unit.log)
                                 unit.log->add(line);
                             display.unit_line(unit.row, error_stream ? stderr : stdout, line);
                         });
        QObject::connect(&process, &UnitProcess::progressed, &app, [&display, &unit] {
            display.set_progress(unit.row, *unit.process->progress());
        });
        QObject::connect(&process, &UnitProcess::ended, &app,
                         [&unit_ended, &unit] { unit_ended(unit); });
    }
    for (Unit& unit : units) {
        UnitProcess& process = *unit.process;
        process.start(unit_command.program,
                      unit_command.arguments + QStringList{QStringLiteral("--upgrade"), image->path,
                                                           QStringLiteral("--device"),
                                                           bus_address_text(process.device().where),
                                                           QStringLiteral("--sha256"),
                                                           image->sha256});
        if (!command.log_dir.isEmpty() && !process.finished()) {
            QString log_error;
            unit.log = UnitLogFile::create(command.log_dir, process.device(), *image,
                                           process.started(), log_error);
            if (!unit.log)
                display.print_line(stderr, QStringLiteral("vk35r-upgrade: %1\n").arg(log_error));
        }
    }

    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &app, [&display] { display.refresh(); });
    if (display.terminal()) {
        display.refresh();
        refresh.start(kRefreshMs);
    }
    if (running > 0)
        QCoreApplication::exec();
    refresh.stop();
    display.finish();

    bool all_confirmed = !report_failed;
    for (const Unit& unit : units) {
        print(stdout, summary_line(*unit.record));
        all_confirmed = all_confirmed && unit.record->outcome.result == UnitResult::confirmed;
    }
    if (signals_.first_received() != 0)
        return 128 + signals_.first_received();
    return all_confirmed ? kExitOk : kExitFailed;
}

} // namespace vk35r
