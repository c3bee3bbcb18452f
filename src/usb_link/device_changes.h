#pragma once

#include "usb_link/usb_layer.h"

#include <chrono>
#include <string>
#include <vector>

namespace vk35r {

// A device with the watched ids came onto the bus or left it.
struct DeviceChange {
    enum class Kind { arrived, left };
    Kind kind = Kind::arrived;
    BusAddress where;
    // "1-1.4": the bus, a dash, and the port numbers from the root hub down, joined by dots;
    // empty where the platform does not tell them.
    std::string port;
};

// Where devices coming and going are learnt of: the bus itself (DeviceWatch), or a script, so
// that what serves the units can be run through a long shift without a bus.
class DeviceChanges {
public:
    virtual ~DeviceChanges() = default;

    // The changes seen since the last call, in the order they happened; waits up to `timeout`
    // for the first one when there are none yet.
    virtual std::vector<DeviceChange> wait(std::chrono::milliseconds timeout) = 0;

    // Whether the changes come as the host notifies them, rather than by polling.
    virtual bool uses_hotplug() const = 0;
    // Why the device list is polled where the host could notify, for people; empty otherwise.
    virtual std::string polling_reason() const { return {}; }
};

} // namespace vk35r
