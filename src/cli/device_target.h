#pragma once

#include "usb_link/device_text.h"
#include "usb_link/usb_layer.h"

#include <QString>

#include <optional>
#include <vector>

namespace vk35r {

struct CommandLine;

// The device that the command's target (--device, --port or --serial) names among `attached`
// (in the order the bus reports them), or without a target the first one, as a run without a
// target takes it; nothing, and `error` says why and lists
// what is attached, when no device, or more than one, matches.
std::optional<ListedDevice> find_target(const CommandLine& command,
                                        const std::vector<ListedDevice>& attached, QString& error);

} // namespace vk35r
