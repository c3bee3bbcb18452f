#pragma once

#include "device_script.h"
#include "emulated_bus.h"
#include "wire_recorder.h"

#include <chrono>
#include <memory>
#include <string>

namespace vk35r::emulated {

class UsbfsDevice;

// One emulated upgrade device, 0483:2025, on an EmulatedBus: plugged in while the object lives,
// behaving as `script` says and recording everything the host does to it.
class EmulatedDevice {
public:
    explicit EmulatedDevice(EmulatedBus& bus, const DeviceScript& script = {});
    // Unplugs the device. The bus must still exist.
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // Takes the device off the bus, as pulling the cable would: the host's next ioctl on an open
    // node fails with ENODEV.
    void unplug();

    const WireRecorder& recorder() const;

    // Waits until the recorder holds at least `count` events of `event`. Closing the node is only
    // noticed a moment after the host has done it, so a test waits for DeviceEvent::closed.
    bool wait_for(DeviceEvent event, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The device node, e.g. /dev/bus/usb/001/002.
    const std::string& node() const { return address_.node; }

private:
    EmulatedBus& bus_;
    EmulatedBus::Address address_;
    std::shared_ptr<UsbfsDevice> usbfs_;
};

} // namespace vk35r::emulated
