#include "cli/headless_upgrade.h"

#include "base/user_text.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_application.h"
#include "cli/console_log.h"
#include "cli/console_view.h"
#include "cli/device_target.h"
#include "cli/run_report.h"
#include "cli/run_stop_signals.h"
#include "cli/unit_events.h"
#include "shell/usb_updater_tool.h"
#include "upgrade/firmware_file.h"
#include "upgrade/image_check.h"
#include "usb_link/bus_address.h"
#include "usb_link/chosen_device_layer.h"
#include "usb_link/libusb_layer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <unistd.h>

#include <optional>
#include <vector>

namespace vk35r {
namespace {

// Whether the run was told which unit it must find at --device.
bool unit_named(const CommandLine& command) {
    return !command.unit_port.isEmpty() || !command.unit_serial.empty();
}

ListedDevice named_unit(const CommandLine& command) {
    ListedDevice unit;
    unit.port = command.unit_port.toStdString();
    unit.serial = command.unit_serial;
    return unit;
}

// "port 1-1 serial EMU001002": a unit's words without its address.
QString place_words(const ListedDevice& device) {
    return unit_words(device).section(QLatin1Char(' '), 1);
}

// Why the device at `where` is not the unit that the run was started for; empty when it is, or
// when the run was not told which unit to find. Asked once the run holds the device found there:
// a unit that left since, and another given its address, cannot slip in between unseen.
QString other_unit_text(const CommandLine& command, UsbLayer& usb, BusAddress where) {
    if (!unit_named(command))
        return {};
    std::optional<ListedDevice> found;
    try {
        // Only the unit's strings say its serial; its port needs no request to it.
        if (!command.unit_serial.empty()) {
            found = usb.describe(USB_VID, USB_PID, where);
        } else if (const std::optional<std::string> port = usb.port_of(USB_VID, USB_PID, where)) {
            found.emplace();
            found->where = where;
            found->port = *port;
        }
    } catch (const std::exception& failed) {
        return QStringLiteral("%1 cannot be told from another unit (%2); nothing was sent.")
            .arg(bus_address_text(where), text_of(failed));
    }
    const ListedDevice wanted = named_unit(command);
    if (found && (wanted.port.empty() || found->port == wanted.port) &&
        (wanted.serial.empty() || found->serial == wanted.serial))
        return {};
    if (!found)
        return QStringLiteral("no device at %1, where the run was to find the unit (%2): it has "
                              "left; nothing was sent.")
            .arg(bus_address_text(where), place_words(wanted));
    return QStringLiteral("%1 is %2, not the unit this run was started for (%3); nothing was "
                          "sent.")
        .arg(bus_address_text(where), place_words(*found), place_words(wanted));
}

// Why no device was found, as a line of the command line's own: the detection's error, which
// says how to get access where that is the problem, or what is missing.
QString no_device_text(const CommandLine& command, const ConsoleView& view) {
    if (view.detection() == ToolView::Detection::failed)
        return view.detection_error();
    if (command.device && unit_named(command))
        return QStringLiteral("no device at %1, where the run was to find the unit (%2): it has "
                              "left; nothing was sent.")
            .arg(bus_address_text(*command.device), place_words(named_unit(command)));
    if (command.device)
        return QStringLiteral("no device at %1; 'vk35r-upgrade --list' shows the attached ones.")
            .arg(bus_address_text(*command.device));
    return QStringLiteral("no device found (USB %1); attach it in its upgrade mode.")
        .arg(device_ids_text());
}

UnitOutcome failure(int status, const QString& error, FailureReason reason) {
    return {UnitResult::failed, error, 0, status, reason};
}

// Refuses, before any device is touched, an image whose SHA-256 is not the one given; an
// unreadable file is left to the run, which reports it as ever.
QString early_refusal(const CommandLine& command) {
    if (command.sha256.isEmpty())
        return {};
    try {
        return image_refusal(command.file, read_whole_file(command.file), command.sha256);
    } catch (const std::exception&) {
        return {};
    }
}

// "3 units are attached; none was flashed. ...": a run without a target flashes a unit only when
// it is the only one.
QString several_units_text(const std::vector<ListedDevice>& attached) {
    QStringList lines;
    for (const ListedDevice& device : attached)
        lines.append(QStringLiteral("  ") + device_text(device));
    return QStringLiteral("%1 units are attached; none was flashed. Pick one with --port or "
                          "--serial, or flash them all with --all; attached:\n%2")
        .arg(attached.size())
        .arg(lines.join(QLatin1Char('\n')));
}

// How the run that the tool went through ended, from what the tool says of it.
UnitOutcome run_outcome(const USBUpdaterTool& tool, const ConsoleView& view, int signal) {
    UnitOutcome outcome;
    outcome.bytes_sent = tool.total_sent;
    if (tool.run_verified) {
        outcome.result = UnitResult::confirmed;
        outcome.exit_status = kExitOk;
        outcome.reason = FailureReason::none;
        return outcome;
    }
    outcome.error = tool.run_outcome;
    if (signal != 0) {
        outcome.result = UnitResult::stopped;
        outcome.exit_status = exit_status_of_signal(signal);
        outcome.reason = FailureReason::stopped;
        return outcome;
    }
    outcome.result = UnitResult::failed;
    outcome.reason = tool.run_failure;
    // An image the run refused sent nothing: the file is unusable.
    outcome.exit_status = tool.run_failure == FailureReason::image ? kExitBadFile : kExitFailed;
    // An error box has said why; a reply that was not the expected one has only the log.
    if (!view.error_shown())
        print_error(QStringLiteral("%1 (%2)").arg(tool.run_outcome, reason_text(tool.run_failure)));
    return outcome;
}

// The tool's controller and its operations on `usb`, as the window runs them, on the console;
// reports as run_headless_upgrade() says. Notes in `record` the image read, when it was.
UnitOutcome run_upgrade(const CommandLine& command, UsbLayer& usb,
                        std::optional<BusAddress> chosen_at, UnitEventWriter& events,
                        UnitRecord& record) {
    const ConsoleApplication application;
    std::optional<ChosenDeviceLayer> chosen;
    if (chosen_at)
        chosen.emplace(usb, *chosen_at);
    ConsoleLog log(stdout, isatty(fileno(stdout)) == 1);
    ConsoleView view(command.file, log, events);

    // The controller detects the device as it starts.
    USBUpdaterTool tool(view, chosen ? static_cast<UsbLayer&>(*chosen) : usb);
    // From here on a signal stops the run; before, it ends the process, which has sent nothing.
    const StopSignals stop_signals(tool);

    if (!tool.current_device()) {
        const QString error = no_device_text(command, view);
        print_error(error);
        return failure(kExitNoDevice, error,
                       view.detection() == ToolView::Detection::failed ? FailureReason::host_access
                                                                       : FailureReason::not_found);
    }
    if (chosen_at) {
        if (const QString other = other_unit_text(command, usb, *chosen_at); !other.isEmpty()) {
            print_error(other);
            return failure(kExitNoDevice, other, FailureReason::not_found);
        }
    }
    if (const QString error = tool.load_firmware_file(command.file); !error.isEmpty())
        return failure(kExitBadFile, error, FailureReason::image); // the error box has said why
    record.image = command.file;
    record.image_bytes = tool.firmware_data->size();
    record.image_sha256 = sha256_hex(*tool.firmware_data);
    // What was read is what would be sent: it is checked again, whatever happened to the file
    // since the first look.
    if (const QString refusal = image_refusal(command.file, *tool.firmware_data, command.sha256);
        !refusal.isEmpty()) {
        print_error(refusal);
        return failure(kExitBadFile, refusal, FailureReason::image);
    }

    QObject::connect(&tool, &USBUpdaterTool::run_finished, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
    tool.start_upgrade();
    if (tool.run_active())
        QCoreApplication::exec();
    tool.wait_for_run();
    log.finish(stop_signals.received() != 0);
    return run_outcome(tool, view, stop_signals.received());
}

// The unit that the run is to flash, found on the bus: named on standard output, kept in the
// record, and chosen at its place. Where the bus cannot be listed, a run that need not know its
// unit (`must_know_unit`) leaves it to the tool's own detection, which says why. A failure when
// the run must not begin.
std::optional<UnitOutcome> look_up_unit(const CommandLine& command, UsbLayer& usb,
                                        bool must_know_unit, std::optional<BusAddress>& chosen_at,
                                        UnitRecord& record) {
    QString error;
    std::optional<ListedDevice> unit;
    try {
        const std::vector<ListedDevice> attached = sorted_devices(usb);
        if (!command.target_given() && attached.size() > 1) {
            // The image is checked first, so that an unusable file keeps its status whatever is
            // attached.
            if (!check_image(command.file, command.sha256, error)) {
                print_error(error);
                return failure(kExitBadFile, error, FailureReason::image);
            }
            error = several_units_text(attached);
            print_error(error);
            return failure(kExitNoDevice, error, FailureReason::other);
        }
        unit = find_target(command, attached, error);
    } catch (const std::exception& failed) {
        error = text_of(failed);
    }
    if (unit) {
        print(stdout, QStringLiteral("Unit %1\n").arg(device_text(*unit)));
        record.device = *unit;
        chosen_at = unit->where;
    } else if (must_know_unit) {
        print_error(error);
        return failure(kExitNoDevice, error, FailureReason::not_found);
    }
    return std::nullopt;
}

// A record is kept of every run that began: the device found and the image accepted. A record
// that was not kept makes a confirmed run count as failed.
// A record is kept of every run that began, the device found and the image accepted, and of
// every unit found that the host could not open.
void keep_record(ReportFile& report, UnitRecord& record) {
    const bool host_refused = record.outcome.reason == FailureReason::host_access;
    if (!host_refused &&
        (record.outcome.exit_status == kExitNoDevice || record.outcome.exit_status == kExitBadFile))
        return;
    QString error;
    if (!report.append(record, error)) {
        print_error(report.append_failure_text(record, error));
        // A run whose record was not kept failed, whatever it did.
        record.outcome.exit_status = kExitFailed;
    }
}

} // namespace

int run_headless_upgrade(const CommandLine& command) {
    LibusbLayer usb;
    return run_headless_upgrade(command, usb);
}

int run_headless_upgrade(const CommandLine& command, UsbLayer& usb) {
    UnitRecord record;
    record.started = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    UnitEventWriter events(command.events_fd);
    const auto ended = [&events](const UnitOutcome& outcome) {
        events.end(outcome);
        return outcome.exit_status;
    };

    std::unique_ptr<ReportFile> report;
    if (!command.report.isEmpty()) {
        QString error;
        report = ReportFile::open(command.report, error);
        if (!report) {
            print_error(error + QStringLiteral("\nTry 'vk35r-upgrade --help'."));
            return ended(failure(kExitUsage, error, FailureReason::other));
        }
        report->name_station(command.station_name);
    }
    if (const QString refusal = early_refusal(command); !refusal.isEmpty()) {
        print_error(refusal);
        return ended(failure(kExitBadFile, refusal, FailureReason::image));
    }

    // The unit is looked up before the run, to name it, and to pick it by its port or serial.
    // A unit of the production line has been named by its supervisor, which picked it by its
    // place: listing would open every other unit while it is being flashed.
    std::optional<BusAddress> chosen_at = command.device;
    const bool must_know_unit = report || !command.port.isEmpty() || !command.serial.isEmpty();
    const bool named_by_supervisor = command.device && events.active() && !report;
    if (!named_by_supervisor) {
        if (const std::optional<UnitOutcome> refused =
                look_up_unit(command, usb, must_know_unit, chosen_at, record))
            return ended(*refused);
    }

    record.outcome = run_upgrade(command, usb, chosen_at, events, record);
    record.duration_ms = clock.elapsed();
    // A unit that the host cannot open was found, and is skipped, as --all and the station
    // record it: the host is at fault, not the unit.
    if (record.outcome.reason == FailureReason::host_access)
        record.outcome.result = UnitResult::skipped;
    if (report)
        keep_record(*report, record);
    return ended(record.outcome);
}

} // namespace vk35r
