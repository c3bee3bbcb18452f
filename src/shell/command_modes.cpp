#include "cli/command_modes.h"

#include "cli/console.h"
#include "cli/device_list.h"
#include "cli/headless_upgrade.h"
#include "diagnosis/diagnosis.h"
#include "platform/executable.h"
#include "platform/parent_watch.h"
#include "production_line/all_units.h"
#include "production_line/station.h"
#include "usb_link/libusb_layer.h"

#include <QFileInfo>

#include <filesystem>

namespace vk35r {
namespace {

// This executable, which --all and --station start once per unit.
QString this_executable(const char* argv0) {
    if (const std::filesystem::path self = platform::this_executable(); !self.empty())
        return QString::fromStdString(self.string());
    return QFileInfo(QString::fromLocal8Bit(argv0)).absoluteFilePath();
}

std::optional<int> open_window(const CommandLine&, const char*) {
    return std::nullopt;
}

std::optional<int> upgrade_one(const CommandLine& command, const char*) {
    // A unit's run started by --all or --station ends with the run that started it.
    if (command.events_fd >= 0)
        platform::watch_parent();
    return run_headless_upgrade(command);
}

std::optional<int> upgrade_all(const CommandLine& command, const char* argv0) {
    LibusbLayer usb;
    return run_all_units(command, usb, {this_executable(argv0), {}});
}

std::optional<int> upgrade_at_station(const CommandLine& command, const char* argv0) {
    LibusbLayer usb;
    return run_station(command, usb, {this_executable(argv0), {}});
}

std::optional<int> list_attached(const CommandLine& command, const char*) {
    LibusbLayer usb;
    return list_devices(usb, command.json);
}

std::optional<int> diagnose_host(const CommandLine&, const char*) {
    LibusbLayer usb;
    return run_diagnosis(usb);
}

std::optional<int> show_help(const CommandLine&, const char*) {
    print(stdout, usage_text());
    return kExitOk;
}

std::optional<int> show_version(const CommandLine&, const char*) {
    print(stdout, version_text());
    return kExitOk;
}

} // namespace

const std::vector<ModeEntry>& mode_table() {
    using Mode = CommandLine::Mode;
    // What every upgrade takes: the record of each run, and the digest the image must have.
    const QStringList every_upgrade{QStringLiteral("report"), QStringLiteral("station-name"),
                                    QStringLiteral("sha256")};
    static const std::vector<ModeEntry> table{
        // The window, which detects the device itself.
        {.run = open_window},
        // The one device attached, or the one that a target chooses.
        {.option = QStringLiteral("upgrade"),
         .mode = Mode::upgrade,
         .takes = every_upgrade,
         .targets = {QStringLiteral("device"), QStringLiteral("port"), QStringLiteral("serial")},
         .synopsis = {QStringLiteral("--upgrade FILE [TARGET] [--sha256 HEX] [--report FILE]")},
         .run = upgrade_one},
        // Every attached device at once.
        {.option = QStringLiteral("all"),
         .mode = Mode::upgrade,
         .refines = &CommandLine::all,
         .takes = QStringList{QStringLiteral("log-dir")} + every_upgrade,
         .refused_target =
             QStringLiteral("--all flashes every attached device; it cannot be combined with %1."),
         .synopsis = {QStringLiteral("--upgrade FILE --all [--log-dir DIR] [--sha256 HEX]"),
                      QStringLiteral("[--station-name NAME] [--report FILE]")},
         .run = upgrade_all},
        // Each device as it is plugged in, on any port or on the one chosen, or the one unit.
        {.option = QStringLiteral("station"),
         .mode = Mode::upgrade,
         .refines = &CommandLine::station,
         .takes = QStringList{QStringLiteral("count"), QStringLiteral("restart-window"),
                              QStringLiteral("log-dir")} +
                  every_upgrade,
         .targets = {QStringLiteral("port"), QStringLiteral("serial")},
         .refused_target = QStringLiteral("%1 cannot go with --station: a unit's address changes "
                                          "with every attach; give --port or --serial."),
         .synopsis = {QStringLiteral("--upgrade FILE --station [--port PATH | --serial SN]"),
                      QStringLiteral("[--count N] [--restart-window SECONDS] [--log-dir DIR]"),
                      QStringLiteral("[--station-name NAME] [--report FILE] [--sha256 HEX]")},
         .run = upgrade_at_station},
        // Every attached device, listed.
        {.option = QStringLiteral("list"),
         .mode = Mode::list,
         .takes = {QStringLiteral("json")},
         .synopsis = {QStringLiteral("--list [--json]")},
         .run = list_attached},
        // Every attached device, and the host's access to each.
        {.option = QStringLiteral("diagnose"), .mode = Mode::diagnose, .run = diagnose_host},
        // No device.
        {.option = QStringLiteral("help"), .mode = Mode::help, .run = show_help},
        {.option = QStringLiteral("version"), .mode = Mode::version, .run = show_version},
    };
    return table;
}

const ModeEntry& selected_mode(const CommandLine& command) {
    const ModeEntry* selected = nullptr;
    for (const ModeEntry& entry : mode_table()) {
        if (entry.mode != command.mode)
            continue;
        if (!entry.refines && !selected)
            selected = &entry;
        else if (entry.refines && command.*entry.refines)
            return entry;
    }
    return *selected;
}

} // namespace vk35r
