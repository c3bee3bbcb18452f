#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace vk35r::system_unit {

// The unit's one interface on FunctionFS: vendor class, one bulk IN and one bulk OUT endpoint,
// with full- and high-speed descriptors. Its ep0 events are handled on a thread of its own and
// reported to `on_event` ("bind", "unbind", "enable", "disable", "suspend", "resume", "setup").
class FfsFunction {
public:
    using EventSink = std::function<void(const std::string&)>;

    FfsFunction(const std::string& mount, EventSink on_event);
    ~FfsFunction();
    FfsFunction(const FfsFunction&) = delete;
    FfsFunction& operator=(const FfsFunction&) = delete;

    // Blocking transfers: they wait while the function is not enabled. Each returns the bytes
    // moved, or -errno (e.g. -ESHUTDOWN when the host reset the configuration or the unit left
    // the bus, -EINTR when interrupted).
    long read_out(std::span<std::uint8_t> room);
    long write_in(std::span<const std::uint8_t> bytes);
    // Halts the OUT endpoint: the host's transfers on it stall until it clears the halt.
    int halt_out();

    // Unblocks the transfers and the event thread; they return -EINTR from then on.
    void stop();

private:
    void handle_events();

    int ep0_ = -1;
    int in_ = -1;
    int out_ = -1;
    EventSink on_event_;
    std::mutex mutex_;
    bool stopping_ = false; // guarded by mutex_
    std::thread events_;
};

} // namespace vk35r::system_unit
