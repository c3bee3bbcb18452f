#include "cli/headless_upgrade.h"

#include "cli/bus_address.h"
#include "cli/chosen_device_layer.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_dialogs.h"
#include "cli/console_log.h"
#include "cli/stop_signals.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"
#include "upgrade/firmware_helper.h"
#include "usb_link/libusb_layer.h"

#include <QApplication>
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

int status_after(const StopSignals& stop_signals) {
    return 128 + stop_signals.received();
}

} // namespace

int run_headless_upgrade(const CommandLine& command, char* program) {
    LibusbLayer usb;
    return run_headless_upgrade(command, program, usb);
}

int run_headless_upgrade(const CommandLine& command, char* program, UsbLayer& usb) {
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
    if (command.device)
        chosen.emplace(usb, *command.device);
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
                     [&log](const QString& line) { log.add(line); });
    // From here on a signal stops the run; before, it ends the process, which has sent nothing.
    const StopSignals stop_signals(tool);

    if (!tool.current_device()) {
        print_error(no_device_text(command, log, tool));
        return kExitNoDevice;
    }
    tool.select_firmware_file();
    if (!tool.firmware_data)
        return kExitBadFile; // the error box has said why
    if (tool.firmware_data->isEmpty()) {
        print_error(QStringLiteral("%1 is empty; there is nothing to send.").arg(command.file));
        return kExitBadFile;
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

    if (tool.run_verified)
        return kExitOk;
    // The run sent nothing and has said why.
    if (tool.firmware_data->size() < FirmwareHelper::kMinimumImageSize)
        return kExitBadFile;
    return stop_signals.received() != 0 ? status_after(stop_signals) : kExitFailed;
}

} // namespace vk35r
