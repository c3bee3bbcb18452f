#include "cli/command_line.h"

#include "cli/console.h"
#include "cli/device_list.h"
#include "cli/diagnosis.h"
#include "cli/headless_upgrade.h"
#include "usb_link/libusb_layer.h"

namespace vk35r {

std::optional<int> run_command_line(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = parse_command_line(arguments);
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
    case CommandLine::Mode::diagnose: {
        LibusbLayer usb;
        return run_diagnosis(usb);
    }
    case CommandLine::Mode::upgrade:
        return run_headless_upgrade(command, argv[0]);
    case CommandLine::Mode::window:
        break;
    }
    return std::nullopt;
}

} // namespace vk35r
