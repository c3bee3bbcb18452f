#include "cli/command_line.h"

#include "cli/console.h"
#include "cli/device_list.h"
#include "cli/headless_upgrade.h"
#include "cli/program_arguments.h"
#include "usb_link/libusb_layer.h"

namespace vk35r {

std::optional<int> run_command_line(int argc, char** argv) {
    const CommandLine command = parse_command_line(program_arguments(argc, argv));
    if (!command.error.isEmpty()) {
        print_error(command.error + QStringLiteral("\nTry 'vk35r-upgrade --help'."));
        return kExitUsage;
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
        return list_devices(usb);
    }
    case CommandLine::Mode::upgrade:
        return run_headless_upgrade(command, argv[0]);
    case CommandLine::Mode::window:
        break;
    }
    return std::nullopt;
}

} // namespace vk35r
