#pragma once

namespace vk35r {

class USBUpdaterTool;

// SIGINT, SIGTERM and SIGHUP (a closed terminal or SSH session) during a headless upgrade, while
// it lives: the first one asks the tool's run to stop after the transfer in progress; a second
// one ends the process at once, as by default. Before and after, they have their default effect.
class StopSignals {
public:
    explicit StopSignals(USBUpdaterTool& tool);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that came, or 0.
    int received() const;
};

} // namespace vk35r
