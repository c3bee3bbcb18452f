#pragma once

namespace vk35r {

class USBUpdaterTool;

// SIGINT and SIGTERM during a headless upgrade: the first one asks the run to stop after the
// transfer in progress; a second one ends the process at once, as by default.
class StopSignals {
public:
    // Catches both signals from here on.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The tool whose run a signal stops; a signal that came earlier stops it at once.
    void stop(USBUpdaterTool& tool);

    // The signal that came, or 0.
    int received() const;
};

} // namespace vk35r
