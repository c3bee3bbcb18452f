#include "production_line/all_units.h"

#include "base/user_text.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_application.h"
#include "cli/device_target.h"
#include "production_line/signal_notifier.h"
#include "production_line/unit_display.h"
#include "production_line/unit_loop.h"
#include "usb_link/device_ids.h"

#include <QCoreApplication>

#include <map>

namespace vk35r {

int run_all_units(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command) {
    // Everything that can be wrong with the command line or the image is found before any
    // device is touched.
    int status = kExitOk;
    std::optional<PreparedRuns> prepared = prepare_runs(command, status);
    if (!prepared)
        return status;
    std::vector<ListedDevice> devices;
    try {
        devices = sorted_devices(usb);
    } catch (const std::exception& failed) {
        print_error(text_of(failed));
        return kExitNoDevice;
    }
    if (devices.empty()) {
        print_error(QStringLiteral("no device found (USB %1); attach the units in their upgrade "
                                   "mode.")
                        .arg(device_ids_text()));
        return kExitNoDevice;
    }

    UnitLoop loop;
    UnitDisplay display(stdout, isatty(fileno(stdout)) == 1);
    UnitRuns runs(command, unit_command, std::move(*prepared), display);
    // The records in the order the units are listed, for the summary.
    std::map<int, UnitRecord> records;
    QObject::connect(&runs, &UnitRuns::ended, &runs, [&](const UnitRecord& record, int row) {
        display.set_state(row, result_name(record.outcome.result));
        records.emplace(row, record);
        if (runs.idle())
            QCoreApplication::quit();
    });
    QObject::connect(&loop.stop_signals(), &SignalNotifier::received, &runs, &UnitRuns::stop);
    for (const ListedDevice& device : devices)
        runs.start(device);
    loop.run(display);

    bool all_confirmed = true;
    for (const auto& [row, record] : records) {
        print(stdout, summary_line(record));
        all_confirmed = all_confirmed && record.outcome.result == UnitResult::confirmed;
    }
    if (runs.host_refuses_every_unit())
        return kExitNoDevice;
    // A record that was lost is a failure, even of runs that a signal stopped.
    if (runs.report_failed())
        return kExitFailed;
    // A signal that came during the summary counts as well.
    if (const int signal_number = loop.stop_signals().first_received(); signal_number != 0)
        return exit_status_of_signal(signal_number);
    return all_confirmed ? kExitOk : kExitFailed;
}

} // namespace vk35r
