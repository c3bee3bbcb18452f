// Runs a program with an emulated upgrade device on its USB bus, e.g. the tool in demo mode:
//   emulated-device-run --pace=full -- ./vk35r-upgrade
// The device lives in this process; the program runs as its child. Both run under umockdev's
// preload.

#include "device_rack.h"
#include "emulated_bus.h"
#include "launch_options.h"
#include "preload.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t child_pid = 0;

// Ctrl+C and termination go to the program, so that the launcher outlives it and cleans up.
void forward_signal(int signal_number) {
    if (child_pid > 0)
        kill(child_pid, signal_number);
}

int exit_status_of(int status) {
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv) {
    using namespace vk35r::emulated;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments.front() == "--help") {
        std::fputs(kLaunchUsage, stdout);
        return 0;
    }
    const LaunchOptions options = parse_launch_options(arguments);
    if (!options.error.empty()) {
        std::fprintf(stderr, "emulated-device-run: %s\n%s", options.error.c_str(), kLaunchUsage);
        return 2;
    }

    // The launcher runs under the preload as well: umockdev announces devices through libudev,
    // which finds them in the testbed only there. Its timer slack, set there, is inherited by
    // the bus's worker thread, which paces the device.
    if (!run_under_preload(argv)) {
        std::fprintf(stderr, "emulated-device-run: cannot load umockdev's preload library\n");
        return 127;
    }
    EmulatedBus bus;
    DeviceRack rack(bus);
    for (const DeviceScript& script : options.device_scripts)
        rack.plug(script);

    const pid_t child = spawn_under_preload(options.command, options.preload);
    if (child < 0) {
        std::perror("emulated-device-run: cannot start the program");
        return 127;
    }
    child_pid = child;
    std::optional<RackControl> control;
    if (!options.control.empty() && !control.emplace(rack, options.control).ok())
        std::fprintf(stderr, "emulated-device-run: cannot read %s\n", options.control.c_str());
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, forward_signal);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    control.reset();
    if (!options.wire_path.empty() && !rack.save_wires(options.wire_path)) {
        std::fprintf(stderr, "emulated-device-run: cannot write %s\n", options.wire_path.c_str());
        return 1;
    }
    return exit_status_of(status);
}
