#include "cli/stop_signals.h"

#include "shell/usb_updater_tool.h"

#include <atomic>
#include <signal.h>

namespace vk35r {
namespace {

// Shared with the signal handler, which may only touch lock-free atomics.
std::atomic<int> received_signal{0};
std::atomic<USBUpdaterTool*> stopped_tool{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<USBUpdaterTool*>::is_always_lock_free);

void on_stop_signal(int signal_number) {
    received_signal = signal_number;
    if (USBUpdaterTool* tool = stopped_tool)
        tool->request_stop();
}

} // namespace

StopSignals::StopSignals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The handler is used once; a second signal ends the process.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM})
        sigaction(signal_number, &action, nullptr);
}

void StopSignals::stop(USBUpdaterTool& tool) {
    stopped_tool = &tool;
    if (received_signal != 0)
        tool.request_stop();
}

int StopSignals::received() const {
    return received_signal;
}

} // namespace vk35r
