#pragma once

// The tool as a user drives it through a campaign: one window and controller on the real
// LibusbLayer for all runs, and for each run a fresh emulated device that is plugged in,
// detected, upgraded and pulled out again.

#include "emulated_bus.h"
#include "protocol_frames.h"
#include "scripted_dialogs.h"
#include "soak_plan.h"
#include "usb_link/libusb_layer.h"
#include "wire_recorder.h"

#include <QStringList>
#include <QTemporaryDir>

#include <array>
#include <chrono>
#include <memory>

class QMainWindow;

namespace vk35r {
class USBUpdaterTool;
}

namespace vk35r::emulated::soak {

// What the window showed when the user was about to press "Start Upgrade" or when the run had
// ended.
struct ToolState {
    QString status;
    bool upgrade_enabled = false;
    bool run_active = false;
};

struct RunOutcome {
    ToolState before; // after "Detect Device" and "Browse..."
    bool started = false;
    bool ended = false;
    std::chrono::milliseconds elapsed{0}; // from the press to the end of the final detection
    ToolState after;
    QStringList log;   // the run's lines, without their time stamps
    QStringList boxes; // "kind|title|text"
    bool data_confirmed = false;
    bool device_gone = false;
    testing::Bytes out_wire;
    std::array<int, kStruckFaultKinds> struck{};
};

class SoakTool {
public:
    // Creates the window and the controller, which detects at once: the bus must exist.
    SoakTool();
    ~SoakTool();
    SoakTool(const SoakTool&) = delete;
    SoakTool& operator=(const SoakTool&) = delete;

    // Plugs in a device for `plan`, presses "Detect Device", picks the image through
    // "Browse...", presses "Start Upgrade" and waits up to `limit` for the run to end; the device
    // is pulled out again when the run has ended.
    RunOutcome run(EmulatedBus& bus, const RunPlan& plan, std::chrono::milliseconds limit);

private:
    ToolState state() const;

    LibusbLayer usb_;
    vk35r::testing::ScriptedDialogs dialogs_;
    QTemporaryDir files_;
    std::unique_ptr<QMainWindow> window_;
    USBUpdaterTool* tool_; // owned by the window
};

} // namespace vk35r::emulated::soak
