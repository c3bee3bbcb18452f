#pragma once

#include "platform/stop_signals.h"

namespace vk35r {

class USBUpdaterTool;

// SIGINT, SIGTERM and SIGHUP during a headless upgrade, while it lives (those that the caller
// set to be ignored stay ignored): the first one asks the tool's run to stop after the transfer
// in progress; a second one from the same sender ends the process at once, as by default.
class StopSignals {
public:
    explicit StopSignals(USBUpdaterTool& tool);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came, or 0.
    int received() const;

private:
    StopSignalHandler handler_;
};

} // namespace vk35r
