#pragma once

#include "device_script.h"

#include <span>
#include <string>
#include <vector>

namespace vk35r::emulated {

// The command line of emulated-device-run: knobs for the device, then `--`, then the program.
struct LaunchOptions {
    DeviceScript script;
    int devices = 1; // how many devices, each behaving as `script` says but for its own knobs
    // The script of each device, from the first: `script` with the knobs given for that device
    // alone ("N:--knob").
    std::vector<DeviceScript> device_scripts;
    std::string wire_path; // where to write the bytes the host sent; empty for nowhere
    std::string preload;   // a library loaded into the program after umockdev's; empty for none
    std::string control;   // a file or FIFO of commands that plug and unplug devices; or empty
    std::vector<std::string> command;
    std::string error; // empty when the command line is valid
};

LaunchOptions parse_launch_options(std::span<const std::string> arguments);

extern const char* const kLaunchUsage;

} // namespace vk35r::emulated
