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
// through libusb's hotplug notification where the platform has it, whose events wait() handles
// on its caller's thread, else by listing the devices every kPollInterval on a thread of its
// own. The devices attached when the watch starts arrive first.
class DeviceWatch final : public DeviceChanges {
public:
    enum class Method { best, polling };
    static constexpr std::chrono::milliseconds kPollInterval{200};

    DeviceWatch(std::uint16_t vendor_id, std::uint16_t product_id, Method method = Method::best);
    ~DeviceWatch() override;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    std::vector<DeviceChange> wait(std::chrono::milliseconds timeout) override;

    // Whether libusb's hotplug notification is used, rather than polling.
    bool uses_hotplug() const override { return hotplug_; }

    // Called by libusb's hotplug notification; public for its callback only.
    void add(DeviceChange change);

private:
    void poll();

    const std::uint16_t vendor_id_;
    const std::uint16_t product_id_;
    bool hotplug_ = false;
    int callback_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DeviceChange> changes_; // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    std::thread thread_;               // the polling
};

} // namespace vk35r
