#pragma once

#include "usb_link/usb_layer.h"

#include <QString>

#include <optional>
#include <vector>

namespace vk35r {

struct CommandLine;

// The attached devices sorted by bus and address, as --list shows them.
std::vector<ListedDevice> sorted_devices(UsbLayer& usb);

// "001:002 port 1-1 VK35R (serial EMU001002)": one device as a line of --list shows it.
QString device_text(const ListedDevice& device);

// The device that the command's target (--device, --port or --serial) names among `attached`
// (in the order the bus reports them), or without a target the first one, as a run without a
// target takes it; nothing, and `error` says why and lists
// what is attached, when no device, or more than one, matches.
std::optional<ListedDevice> find_target(const CommandLine& command,
                                        const std::vector<ListedDevice>& attached, QString& error);

} // namespace vk35r
