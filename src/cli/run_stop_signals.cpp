#include "cli/run_stop_signals.h"

#include "shell/usb_updater_tool.h"

#include <atomic>

namespace vk35r {
namespace {

// Shared with the tool's signal handler.
std::atomic<int> received_signal{0};
std::atomic<USBUpdaterTool*> stopped_tool{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<USBUpdaterTool*>::is_always_lock_free);

void stop_tool(int signal_number, bool repeated) {
    if (repeated) {
        end_on_repeat(signal_number, repeated);
        return;
    }
    int none = 0;
    received_signal.compare_exchange_strong(none, signal_number);
    if (USBUpdaterTool* tool = stopped_tool)
        tool->request_stop();
}

} // namespace

StopSignals::StopSignals(USBUpdaterTool& tool)
    : handler_((received_signal = 0, stopped_tool = &tool, stop_tool)) {}

StopSignals::~StopSignals() {
    stopped_tool = nullptr;
}

int StopSignals::received() const {
    return received_signal;
}

} // namespace vk35r
