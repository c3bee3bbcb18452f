#include "cli/headless_upgrade.h"

#include "cli/bus_address.h"
#include "cli/chosen_device_layer.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_dialogs.h"
#include "cli/console_log.h"
#include "cli/device_target.h"
#include "cli/image_check.h"
#include "cli/stop_signals.h"
#include "production_line/run_report.h"
#include "production_line/unit_events.h"
#include "shell/error_text.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"
#include "upgrade/firmware_file.h"
#include "upgrade/firmware_helper.h"
#include "usb_link/libusb_layer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <unistd.h>

#include <optional>

namespace vk35r {
namespace {

// How often the event loop looks whether the run has ended.
constexpr int kRunPollMs = 5;

// Why no device was found, as a line of the command line's own: the detection's error, which
// says how to get access where that is the problem, or what is missing.
QString no_device_text(const CommandLine& command, const ConsoleLog& log,
                       const USBUpdaterTool& tool) {
    if (tool.device_status->text() != QStringLiteral("Target device is not connected"))
        return log.last_message();
    if (command.device)
        return QStringLiteral("no device at %1; 'vk35r-upgrade --list' shows the attached ones.")
            .arg(bus_address_text(*command.device));
    return QStringLiteral("no device found (USB 0483:2025); attach it in its upgrade mode.");
}

// The toolkit's notes about the window nobody sees (no runtime directory, say) would mix with
// the boxes and errors on standard error; while it lives, only critical and fatal messages pass.
class QuietToolkit {
public:
    QuietToolkit() { passed_to = qInstallMessageHandler(drop_notes); }
    ~QuietToolkit() { qInstallMessageHandler(passed_to); }
    QuietToolkit(const QuietToolkit&) = delete;
    QuietToolkit& operator=(const QuietToolkit&) = delete;

private:
    static void drop_notes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            passed_to(type, context, text);
    }

    static inline QtMessageHandler passed_to = nullptr;
};

UnitOutcome failure(int status, const QString& error) {
    return {UnitResult::failed, error, 0, status};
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

// The tool's controller and its operations on `usb`, as the window runs them, with the window
// offscreen and never shown; reports as run_headless_upgrade() says.
// Notes in `record` the image read, when it was.
UnitOutcome run_upgrade(const CommandLine& command, char* program, UsbLayer& usb,
                        std::optional<BusAddress> chosen_at, UnitEventWriter& events,
                        UnitRecord& record) {
    // The window exists for the controller, on the offscreen platform, and is never shown: no
    // display is needed.
    int toolkit_argc = 3;
    char platform_option[] = "-platform";
    char platform[] = "offscreen";
    char* toolkit_argv[] = {program, platform_option, platform, nullptr};
    const QuietToolkit quiet;
    QApplication app(toolkit_argc, toolkit_argv);
    QMainWindow window;

    std::optional<ChosenDeviceLayer> chosen;
    if (chosen_at)
        chosen.emplace(usb, *chosen_at);
    ConsoleLog log(stdout, isatty(fileno(stdout)) == 1);
    ConsoleDialogs dialogs(command.file, log);

    // The controller detects the device as it starts; the lines it logged then are passed on
    // first, every later one as it goes in.
    USBUpdaterTool tool(&window, chosen ? static_cast<UsbLayer&>(*chosen) : usb, dialogs);
    QStringList logged = tool.log_text->toPlainText().split(QLatin1Char('\n'));
    logged.removeLast(); // after the last line break
    for (const QString& line : logged)
        log.add(line + QLatin1Char('\n'));
    QObject::connect(tool.log_text, &LogView::line_appended, &app,
                     [&log, &events](const QString& line) {
                         log.add(line);
                         if (!events.active())
                             return;
                         if (const std::optional<WriteProgress> progress = write_progress_of(line))
                             events.progress(*progress);
                     });
    // From here on a signal stops the run; before, it ends the process, which has sent nothing.
    const StopSignals stop_signals(tool);

    if (!tool.current_device()) {
        const QString error = no_device_text(command, log, tool);
        print_error(error);
        return failure(kExitNoDevice, error);
    }
    tool.select_firmware_file();
    if (!tool.firmware_data)
        return failure(kExitBadFile, dialogs.last_text()); // the error box has said why
    record.image = command.file;
    record.image_bytes = tool.firmware_data->size();
    record.image_sha256 = sha256_hex(*tool.firmware_data);
    // What was read is what would be sent: it is checked again, whatever happened to the file
    // since the first look.
    if (const QString refusal = image_refusal(command.file, *tool.firmware_data, command.sha256);
        !refusal.isEmpty()) {
        print_error(refusal);
        return failure(kExitBadFile, refusal);
    }

    tool.start_upgrade();
    QTimer run_ended;
    QObject::connect(&run_ended, &QTimer::timeout, &app, [&] {
        if (!tool.run_active())
            QApplication::quit();
    });
    run_ended.start(kRunPollMs);
    QApplication::exec();
    tool.wait_for_run();
    log.finish();

    UnitOutcome outcome;
    outcome.bytes_sent = tool.total_sent;
    if (tool.run_verified) {
        outcome.result = UnitResult::confirmed;
        outcome.exit_status = kExitOk;
    } else if (tool.firmware_data->size() < FirmwareHelper::kMinimumImageSize) {
        // The run sent nothing and has said why: the file is unusable.
        outcome.error = tool.run_outcome;
        outcome.result = UnitResult::failed;
        outcome.exit_status = kExitBadFile;
    } else {
        outcome.error = tool.run_outcome;
        outcome.result = stop_signals.received() != 0 ? UnitResult::stopped : UnitResult::failed;
        outcome.exit_status = stop_signals.received() != 0
                                  ? exit_status_of_signal(stop_signals.received())
                                  : kExitFailed;
    }
    return outcome;
}

} // namespace

int run_headless_upgrade(const CommandLine& command, char* program) {
    LibusbLayer usb;
    return run_headless_upgrade(command, program, usb);
}

int run_headless_upgrade(const CommandLine& command, char* program, UsbLayer& usb) {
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
            return ended(failure(kExitUsage, error));
        }
    }
    if (const QString refusal = early_refusal(command); !refusal.isEmpty()) {
        print_error(refusal);
        return ended(failure(kExitBadFile, refusal));
    }

    // The unit is looked up where it must be known before the run: to pick it by its port or
    // serial, and to name it in the report.
    std::optional<BusAddress> chosen_at = command.device;
    if (report || !command.port.isEmpty() || !command.serial.isEmpty()) {
        QString error;
        std::optional<ListedDevice> unit;
        try {
            unit = find_target(command, usb.list(USB_VID, USB_PID), error);
        } catch (const std::exception& failed) {
            error = text_of(failed);
        }
        if (!unit) {
            print_error(error);
            return ended(failure(kExitNoDevice, error));
        }
        record.device = *unit;
        chosen_at = unit->where;
    }

    record.outcome = run_upgrade(command, program, usb, chosen_at, events, record);
    record.duration_ms = clock.elapsed();
    // A record is kept of every run that began: the device found and the image accepted.
    if (report && record.outcome.exit_status != kExitNoDevice &&
        record.outcome.exit_status != kExitBadFile) {
        QString error;
        if (!report->append(record, error)) {
            print_error(QStringLiteral("cannot write to the report file %1 (%2); its line was:\n%3")
                            .arg(report->path(), error, QString::fromUtf8(report_line(record))));
            // A record that was not kept makes a confirmed run count as failed.
            if (record.outcome.exit_status == kExitOk)
                record.outcome.exit_status = kExitFailed;
        }
    }
    return ended(record.outcome);
}

} // namespace vk35r
