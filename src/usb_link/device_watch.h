#pragma once

#include "usb_link/device_changes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vk35r {

// Watches the bus for devices with the given ids coming and going, on libusb's shared context:
// through libusb's hotplug notification, whose events wait() handles on its caller's thread, or
// by listing the devices every kPollInterval on a thread of its own. The devices attached when
// the watch starts arrive first.
class DeviceWatch final : public DeviceChanges {
public:
    // best: the notification where it is heard, else polling. hotplug: the notification wherever
    // libusb has it. polling: always polling.
    enum class Method { best, hotplug, polling };
    static constexpr std::chrono::milliseconds kPollInterval{200};

    // Whether libusb's hotplug notification hears devices come and go here. On Linux libusb
    // learns of them from udev's daemon, which rebroadcasts the kernel's uevents; where none
    // runs (a container, a minimal system) the notification stays silent although libusb
    // reports the capability. udev's daemon is known by its control socket.
    static bool hotplug_heard();

    DeviceWatch(std::uint16_t vendor_id, std::uint16_t product_id, Method method = Method::best);
    ~DeviceWatch() override;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    std::vector<DeviceChange> wait(std::chrono::milliseconds timeout) override;

    // Whether libusb's hotplug notification is used, rather than polling.
    bool uses_hotplug() const override { return hotplug_; }
    std::string polling_reason() const override { return polling_reason_; }

    // Called by libusb's hotplug notification; public for its callback only.
    void add(DeviceChange change);

private:
    void poll();

    const std::uint16_t vendor_id_;
    const std::uint16_t product_id_;
    bool hotplug_ = false;
    std::string polling_reason_;
    int callback_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DeviceChange> changes_; // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    std::thread thread_;               // the polling
};

} // namespace vk35r
