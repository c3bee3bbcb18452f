#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vk35r::emulated {

// What happened to the device node and interface 0, in the order the host caused it, except
// for `closed`: umockdev does not report a closed node, so it is recorded when the device
// notices, which may be after a later client has opened the node.
enum class DeviceEvent {
    opened,
    closed,
    driver_detached,
    configured,
    claimed,
    released,
    halt_cleared, // the host cleared the halt of an endpoint
};

const char* name_of(DeviceEvent event);

// How one bulk transfer (one URB) ended on the device's side.
enum class TransferEnd {
    completed,
    cancelled, // the host discarded it, usually after its time-out
    failed,    // the device reported an error
    pending,   // still in flight
};

// A fault that the device's script made strike the host.
enum class StruckFault {
    write_error,
    write_stall,
    short_write,
    partial_write,
    read_error,
    read_stall,
    empty_read,
    delayed_reply,
    wrong_reply,
    missing_reply,
    gone,
};
inline constexpr int kStruckFaultKinds = static_cast<int>(StruckFault::gone) + 1;

const char* name_of(StruckFault fault);

struct TransferRecord {
    std::uint8_t endpoint = 0;
    std::size_t requested = 0;
    std::size_t actual = 0;
    TransferEnd end = TransferEnd::pending;

    friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

// Everything the host did to one emulated device. Written from the thread that serves the
// device, read from any thread.
class WireRecorder {
public:
    // Bytes the device accepted on its OUT endpoint.
    void accept(std::span<const std::uint8_t> bytes);
    void record(DeviceEvent event);
    // Returns the index that `end_transfer` takes.
    std::size_t begin_transfer(std::uint8_t endpoint, std::size_t requested);
    void end_transfer(std::size_t index, std::size_t actual, TransferEnd end);
    void record(StruckFault fault);
    // The host has read the whole reply to the data frame, as the device meant it.
    void confirm_data();

    // Every byte the host sent, in order.
    std::vector<std::uint8_t> out_wire() const;
    std::vector<DeviceEvent> events() const;
    std::vector<TransferRecord> transfers() const;
    int count(DeviceEvent event) const;
    int count(StruckFault fault) const;
    bool data_confirmed() const;

    // Writes the bytes of `out_wire()` to `path`; false when the file cannot be written.
    bool save_out_wire(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> out_wire_;
    std::vector<DeviceEvent> events_;
    std::vector<TransferRecord> transfers_;
    std::array<int, kStruckFaultKinds> faults_{};
    bool data_confirmed_ = false;
};

} // namespace vk35r::emulated
