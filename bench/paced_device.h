#pragma once

// The instant device paced as a full-speed wire: each write takes the time its bytes take on the
// wire, asleep, so that it costs no CPU of its own. Several in separate processes measure the
// tool alone.

#include "instant_device.h"

#include <chrono>
#include <thread>

namespace vk35r::bench {

// 1024 bytes at full speed take about 0.85 ms on the wire.
inline constexpr std::chrono::nanoseconds kWirePacePerByte{830};

class PacedDevice final : public DeviceHandle {
public:
    explicit PacedDevice(const QByteArray& image)
        : instant_(image) {}

    bool kernel_driver_active(int interface_number) override {
        return instant_.kernel_driver_active(interface_number);
    }
    void detach_kernel_driver(int) override {}
    void set_configuration() override {}
    std::vector<EndpointDescriptor> interface0_endpoints() override {
        return instant_.interface0_endpoints();
    }
    std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::byte> data,
                           unsigned timeout_ms, const std::function<void()>& started) override {
        const auto on_the_wire_until = std::chrono::steady_clock::now() +
                                       kWirePacePerByte * static_cast<std::int64_t>(data.size());
        const std::size_t moved = instant_.bulk_write(endpoint, data, timeout_ms, started);
        std::this_thread::sleep_until(on_the_wire_until);
        return moved;
    }
    std::size_t bulk_read(std::uint8_t endpoint, std::span<std::byte> buffer,
                          unsigned timeout_ms) override {
        return instant_.bulk_read(endpoint, buffer, timeout_ms);
    }
    void clear_halt(std::uint8_t) override {}
    void release() override {}

private:
    InstantDevice instant_;
};

// The units a production line finds: `count` devices at 001:002, 001:003, ..., each of which is
// the one paced device of its process when opened.
class PacedUsbLayer final : public UsbLayer {
public:
    PacedUsbLayer(int count, const QByteArray& image)
        : count_(count)
        , device_(std::make_shared<PacedDevice>(image)) {}

    std::shared_ptr<DeviceHandle> open_first(std::uint16_t, std::uint16_t) override {
        return device_;
    }
    std::vector<ListedDevice> list(std::uint16_t, std::uint16_t) override {
        std::vector<ListedDevice> listed;
        for (int i = 0; i < count_; ++i)
            listed.push_back({{1, i + 2},
                              "VK35R",
                              "PACED" + std::to_string(i + 1),
                              "1-" + std::to_string(i + 1),
                              true});
        return listed;
    }
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t, std::uint16_t, BusAddress) override {
        return device_;
    }

private:
    int count_;
    std::shared_ptr<PacedDevice> device_;
};

} // namespace vk35r::bench
