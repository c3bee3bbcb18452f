#pragma once

// A device that answers every call at once, with the replies a healthy device gives, and notes
// the time of every bulk write.

#include "bench_util.h"

#include "usb_link/usb_layer.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace vk35r::bench {

class InstantDevice final : public DeviceHandle {
public:
    // Expects one upgrade of `image`: the three replies, and room for every write's time.
    explicit InstantDevice(const QByteArray& image, qsizetype chunk = 1024) {
        replies_ = {image.first(4), image.sliced(4, 4), image.last(4)};
        write_times.reserve(static_cast<std::size_t>(image.size() / chunk + 8));
    }

    bool kernel_driver_active(int) override { return false; }
    void detach_kernel_driver(int) override {}
    void set_configuration() override {}
    std::vector<EndpointDescriptor> interface0_endpoints() override {
        return {{0x81, 0x02}, {0x01, 0x02}};
    }
    std::size_t bulk_write(std::uint8_t, std::span<const std::byte> data, unsigned,
                           const std::function<void()>& started) override {
        write_times.push_back(now_ns());
        if (started)
            started();
        return data.size();
    }
    std::size_t bulk_read(std::uint8_t, std::span<std::byte> buffer, unsigned) override {
        if (replies_.empty())
            throw UsbTimeout("no reply", 0);
        const QByteArray reply = replies_.front();
        replies_.pop_front();
        const std::size_t moved = std::min<std::size_t>(buffer.size(), reply.size());
        std::copy_n(reinterpret_cast<const std::byte*>(reply.constData()), moved, buffer.data());
        return moved;
    }
    void clear_halt(std::uint8_t) override {}
    void release() override { released = true; }

    std::vector<std::int64_t> write_times;
    std::atomic<bool> released{false};

private:
    std::deque<QByteArray> replies_;
};

// Hands out the one device it was given, as long as it holds one.
class InstantUsbLayer final : public UsbLayer {
public:
    std::shared_ptr<DeviceHandle> open_first(std::uint16_t, std::uint16_t) override {
        return device;
    }
    // The benchmarks run the window, which neither lists devices nor picks one by its place.
    std::vector<ListedDevice> list(std::uint16_t, std::uint16_t) override { return {}; }
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t, std::uint16_t, BusAddress) override {
        return nullptr;
    }
    std::shared_ptr<DeviceHandle> device;
};

} // namespace vk35r::bench
