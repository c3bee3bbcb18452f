#include "cli/stop_signals.h"

#include "shell/usb_updater_tool.h"

#include <signal.h>

#include <atomic>

namespace vk35r {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

void handle_with(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int signal_number : kStopSignals)
        sigaction(signal_number, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(USBUpdaterTool& tool) {
    received_signal = 0;
    stopped_tool = &tool;
    // The handler is used once; a second signal ends the process.
    handle_with(on_stop_signal, SA_RESETHAND | SA_RESTART);
}

StopSignals::~StopSignals() {
    handle_with(SIG_DFL, 0);
    stopped_tool = nullptr;
}

int StopSignals::received() const {
    return received_signal;
}

} // namespace vk35r
