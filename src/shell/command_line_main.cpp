#include "shell/command_line_main.h"

#include "cli/command_line.h"
#include "cli/command_modes.h"
#include "cli/console.h"
#include "shell/program_arguments.h"

#include <csignal>

namespace vk35r {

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
    return selected_mode(command).run(command, argv[0]);
}

} // namespace vk35r
