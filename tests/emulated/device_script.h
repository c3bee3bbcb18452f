#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vk35r::emulated {

enum class BusSpeed { full, high };

// Which bulk endpoints the device's interface has.
enum class EndpointSet { both, in_only, out_only };

// How a write that fails ends: the host's bulk transfer reports LIBUSB_ERROR_IO, or
// LIBUSB_ERROR_PIPE for a stall. A stalled endpoint stays halted, failing every transfer with
// LIBUSB_ERROR_PIPE, until the host clears the halt or sets the configuration.
enum class WriteFault { io_error, stall };

// What a fault placed on the OUT wire does to the write it strikes (see `WireFault`).
enum class WireFaultKind {
    error_once,    // fails with a bus error (LIBUSB_ERROR_IO) and takes nothing
    stall_once,    // stalls (LIBUSB_ERROR_PIPE), takes nothing and halts the endpoint
    short_write,   // takes the bytes before the fault's place and completes, reporting them
    partial_write, // takes the bytes before the fault's place, then hangs until the host gives up
    stall_after,   // takes the bytes up to and including the fault's byte, then stalls
                   // (LIBUSB_ERROR_PIPE, reporting them) and halts the endpoint
};

// A fault placed by the wire byte it strikes at: `at` counts the bytes the device accepted
// before it. It strikes once, the first write that carries that byte.
struct WireFault {
    std::size_t at = 0;
    WireFaultKind kind = WireFaultKind::error_once;

    friend bool operator==(const WireFault&, const WireFault&) = default;
};

// Faults on the reply to one step, in the order they strike the host's reads after the frame.
struct ReplyFaults {
    // The first read fails with a bus error (LIBUSB_ERROR_IO), or stalls (LIBUSB_ERROR_PIPE)
    // and halts the endpoint; with both, the error comes first.
    bool error_once = false;
    bool stall_once = false;
    // The first read after the faults above, if the reply is ready when it asks, brings what it
    // would, reported with a stall (LIBUSB_ERROR_PIPE), and halts the endpoint.
    bool stall_with_reply = false;
    // Reads in a row that complete at once with no bytes.
    int empty_reads = 0;
    // The reply is ready only this long after the frame ended.
    std::chrono::milliseconds delay{0};

    friend bool operator==(const ReplyFaults&, const ReplyFaults&) = default;
};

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

    // Faults placed on the OUT wire, in any order, and on the replies to steps 1 to 3.
    std::vector<WireFault> wire_faults{};
    std::array<ReplyFaults, 3> reply_faults{};

    // A kernel driver is bound to interface 0 until the host detaches it.
    bool kernel_driver_bound = false;
    // No configuration is set yet, as on a device that no driver has set up: the system reports
    // none active.
    bool unconfigured = false;

    // Time each byte takes on the wire; zero completes every transfer at once.
    std::chrono::nanoseconds pace_per_byte{0};

    // The serial number string; empty for one made from the address, "EMU001002" for 001:002.
    std::string serial{};
    // A request for the serial number string stalls: the host cannot read it.
    bool unreadable_serial = false;
    // No control request is ever answered: the host's time-out ends each one.
    bool silent_control = false;
    // The host is refused the device's node (EACCES), as a host without the udev rule that
    // grants access is; the device is still listed.
    bool host_refused = false;
    // The port of the root hub the device is plugged into (its port path is "1-PORT"), so that
    // another device can take the same socket at another address; 0 for the port numbered
    // after its address.
    int root_port = 0;
    // The address of bus 1 the device takes, given out again after an earlier device that left,
    // as a host does once its addresses wrap at 127; 0 for the next fresh one.
    int address = 0;

    // Descriptors that no healthy unit has, and replies that it never gives.
    // The number of its one interface: any other than 0 leaves it without interface 0.
    int interface_number = 0;
    EndpointSet endpoints = EndpointSet::both;
    // The transfer type its endpoints claim (bmAttributes): 0 control, 1 isochronous, 2 bulk,
    // 3 interrupt.
    int endpoint_type = 2;
    // Alternate settings of its interface, each with the same endpoints, listed from the last
    // down to 0.
    int alternate_settings = 1;
    // The wMaxPacketSize of its endpoints; -1 for that of its speed. An endpoint of 0 carries
    // nothing, and the host refuses transfers to it, as Linux does to an endpoint it skipped.
    int max_packet = -1;
    // Each string descriptor ends in a stray byte that its bLength counts: an odd length.
    bool odd_strings = false;
    // Every reply holds more than the host asked for: 8 bytes more, after the reply itself. The
    // host takes what fits and reports an overflow, as a host controller does for babble.
    bool long_replies = false;
    // Every control request is answered with as many bytes as asked for, none of them a
    // descriptor.
    bool garbage_control = false;

    friend bool operator==(const DeviceScript&, const DeviceScript&) = default;
};

} // namespace vk35r::emulated
