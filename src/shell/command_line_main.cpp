#include "shell/command_line_main.h"

#include "cli/command_line.h"

#include "cli/console.h"
#include "cli/device_list.h"
#include "cli/headless_upgrade.h"
#include "diagnosis/diagnosis.h"
#include "platform/executable.h"
#include "platform/parent_watch.h"
#include "production_line/all_units.h"
#include "production_line/station.h"
#include "shell/program_arguments.h"
#include "usb_link/libusb_layer.h"

#include <QFileInfo>

#include <csignal>
#include <filesystem>

namespace vk35r {
namespace {

// This executable, which --all starts once per unit.
QString this_executable(const char* argv0) {
    if (const std::filesystem::path self = platform::this_executable(); !self.empty())
        return QString::fromStdString(self.string());
    return QFileInfo(QString::fromLocal8Bit(argv0)).absoluteFilePath();
}

} // namespace

std::optional<int> run_command_line(int argc, char** argv) {
    const CommandLine command = parse_command_line(program_arguments(argc, argv));
    if (!command.error.isEmpty()) {
        print_error(command.error + QStringLiteral("\nTry 'vk35r-upgrade --help'."));
        return kExitUsage;
    }
    if (command.mode != CommandLine::Mode::window) {
        // A closed standard output (a pipe into head, a logger that died) makes writes to it
        // fail, and stops nothing.
        std::signal(SIGPIPE, SIG_IGN);
    }
    switch (command.mode) {
    case CommandLine::Mode::help:
        print(stdout, usage_text());
        return kExitOk;
    case CommandLine::Mode::version:
        print(stdout, version_text());
        return kExitOk;
    case CommandLine::Mode::list: {
        LibusbLayer usb;
        return list_devices(usb, command.json);
    }
    case CommandLine::Mode::diagnose: {
        LibusbLayer usb;
        return run_diagnosis(usb);
    }
    case CommandLine::Mode::upgrade:
        if (command.station) {
            LibusbLayer usb;
            return run_station(command, usb, {this_executable(argv[0]), {}});
        }
        if (command.all) {
            LibusbLayer usb;
            return run_all_units(command, usb, {this_executable(argv[0]), {}});
        }
        if (command.events_fd >= 0)
            platform::watch_parent();
        return run_headless_upgrade(command);
    case CommandLine::Mode::window:
        break;
    }
    return std::nullopt;
}

} // namespace vk35r
