#pragma once

#include <chrono>
#include <cstddef>

namespace vk35r::emulated {

enum class BusSpeed { full, high };

// How a write that fails ends: the host's bulk transfer reports LIBUSB_ERROR_IO, or
// LIBUSB_ERROR_PIPE for a stall. A stalled endpoint stays halted, failing every transfer with
// LIBUSB_ERROR_PIPE, until the host clears the halt or sets the configuration.
enum class WriteFault { io_error, stall };

// 1024 bytes at full speed take about 0.85 ms on the wire.
inline constexpr std::chrono::nanoseconds kFullSpeedPacePerByte{830};

// Everything an emulated device does differently from a healthy, instant one. Each field is one
// knob; the defaults describe a device that answers every frame correctly at once. Steps are
// numbered 1 to 3 in the order of the frames (header, length, data); writes and transfers are
// counted from 1 over the device's whole life.
struct DeviceScript {
    BusSpeed speed = BusSpeed::full;

    // The reply to this step has every bit inverted.
    int wrong_reply_step = 0;
    // The device never answers this step: the host's read times out.
    int silent_step = 0;
    // Each reply arrives in two reads of 2 bytes.
    bool split_replies = false;

    // The nth bulk write fails, and with `write_fault_repeats` every one after it as well.
    // Writes on a halted endpoint are not counted.
    int failing_write = 0;
    bool write_fault_repeats = false;
    WriteFault write_fault = WriteFault::io_error;

    // The nth bulk read stalls, and the IN endpoint stays halted; the reply waits for the
    // first read after the halt is cleared. Reads on the halted endpoint are not counted.
    int stalling_read = 0;

    // The nth bulk write takes `partial_write_accepted` bytes and then stalls until the host
    // gives up on it; later writes are accepted normally.
    int partial_write = 0;
    std::size_t partial_write_accepted = 0;

    // The device leaves the bus when the host submits its nth bulk transfer, in either
    // direction: that transfer and everything after it fails with ENODEV.
    int gone_at_transfer = 0;

    // A kernel driver is bound to interface 0 until the host detaches it.
    bool kernel_driver_bound = false;

    // Time each byte takes on the wire; zero completes every transfer at once.
    std::chrono::nanoseconds pace_per_byte{0};

    friend bool operator==(const DeviceScript&, const DeviceScript&) = default;
};

} // namespace vk35r::emulated
