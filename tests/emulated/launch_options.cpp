#include "launch_options.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace vk35r::emulated {

const char* const kLaunchUsage =
    "usage: emulated-device-run [options] -- program [arguments...]\n"
    "Runs the program with an emulated upgrade device (0483:2025) on its USB bus.\n"
    "  --high-speed           high speed (512-byte packets) instead of full speed\n"
    "  --pace=full|NS         time on the wire: full speed, or NS nanoseconds per byte\n"
    "  --wrong-reply=STEP     wrong reply to step 1, 2 or 3\n"
    "  --no-reply=STEP        no reply to step 1, 2 or 3\n"
    "  --split-replies        every reply in two reads of 2 bytes\n"
    "  --write-error=N[+]     the Nth write fails with an I/O error (+: and every later one)\n"
    "  --write-stall=N[+]     the Nth write stalls (+: and every later one); the endpoint\n"
    "                         stays halted until the program clears the halt\n"
    "  --read-stall=N         the Nth read stalls, and likewise halts the endpoint\n"
    "  --partial-write=N:B    the Nth write takes B bytes, then times out\n"
    "  --gone-at=N            the device leaves the bus at the Nth transfer\n"
    "  --kernel-driver        a kernel driver is bound to interface 0\n"
    "  --serial=SN            the serial number SN (default: EMU and the address, EMU001002);\n"
    "                         one longer than a descriptor holds is sent whole, bLength 255\n"
    "  --serial-hex=HEX       the serial number of any bytes, in hex (1b5b324b: ESC [2K),\n"
    "                         each byte one UTF-16 unit of the string descriptor\n"
    "  --unreadable-serial    a request for the serial number string stalls\n"
    "  --silent-control       no control request is answered (each one times out)\n"
    "  --no-access            the program cannot open the device (EACCES), as without the\n"
    "                         udev rule that grants access; it is still listed\n"
    "A hostile device, with descriptors or replies that no healthy unit has:\n"
    "  --interface=N          its one interface is number N (no interface 0 unless N is 0)\n"
    "  --endpoints=in|out     only the bulk IN, or only the bulk OUT endpoint\n"
    "  --endpoint-type=TYPE   endpoints of type control, isochronous or interrupt, not bulk\n"
    "  --alt-settings=N       N alternate settings (1 to 16), listed from the last down to 0\n"
    "  --max-packet=N         a wMaxPacketSize of N (0 to 1024); with 0 the host refuses\n"
    "                         transfers to the endpoints, as Linux skips them\n"
    "  --odd-strings          each string descriptor ends in a stray byte: an odd bLength\n"
    "  --long-replies         every reply holds 8 bytes more than the host asked for: the\n"
    "                         host takes what fits and reports an overflow (babble)\n"
    "  --garbage-control      every control request is answered with bytes that are no\n"
    "                         descriptor"
    "  --devices=N            N devices (0 to 8) on the bus, at addresses 001:002, 001:003, ...\n"
    "                         and ports 1-1, 1-2, ...\n"
    "  --root-port=P          the device sits at port P of the root hub (port path 1-P)\n"
    "  --address=A            the device takes address A (2 to 127) of bus 1 again, as a host\n"
    "                         gives addresses out again; one that left must have held it\n"
    "  N:KNOB                 a device knob for the Nth device alone, e.g. 2:--wrong-reply=3\n"
    "  --wire=FILE            write the bytes the program sent to FILE when it ends; with\n"
    "                         several devices, those sent to the Nth to FILE.N from N=2 on\n"
    "  --preload=LIBRARY      load LIBRARY into the program too (not into the launcher)\n"
    "  --control=FILE         while the program runs, read commands from FILE (a FIFO or a\n"
    "                         file), one a line: 'plug [knobs]' plugs in another device,\n"
    "                         'unplug BUS:ADDR' takes one off the bus, 'sleep MS' waits,\n"
    "                         'await-closed BUS:ADDR' waits until the program has opened and\n"
    "                         closed that device (read its strings); the wires of devices\n"
    "                         plugged in so go to the next FILE.N of --wire\n";

namespace {

std::optional<long> number(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// Hexadecimal digits in pairs, one byte each; nothing for anything else.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc{} || end != hex.data() + i + 2)
            return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

bool set_positive(std::string_view text, int& field) {
    const std::optional<long> value = number(text);
    if (!value || *value < 1 || *value > std::numeric_limits<int>::max())
        return false;
    field = static_cast<int>(*value);
    return true;
}

bool set_step(std::string_view text, int& field) {
    constexpr int kLastStep = 3;
    int value = 0;
    if (!set_positive(text, value) || value > kLastStep)
        return false;
    field = value;
    return true;
}

// "N" or "N+", N counted from 1.
bool nth_write(std::string_view text, DeviceScript& script, WriteFault fault) {
    const bool repeats = text.ends_with('+');
    if (repeats)
        text.remove_suffix(1);
    if (!set_positive(text, script.failing_write))
        return false;
    script.write_fault_repeats = repeats;
    script.write_fault = fault;
    return true;
}

bool partial_write(std::string_view text, DeviceScript& script) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::optional<long> accepted = number(text.substr(colon + 1));
    if (!accepted || !set_positive(text.substr(0, colon), script.partial_write))
        return false;
    script.partial_write_accepted = static_cast<std::size_t>(*accepted);
    return true;
}

// A number from `least` to `most`.
bool set_within(std::string_view text, long least, long most, int& field) {
    const std::optional<long> value = number(text);
    if (!value || *value < least || *value > most)
        return false;
    field = static_cast<int>(*value);
    return true;
}

bool endpoint_type(std::string_view text, DeviceScript& script) {
    constexpr std::pair<std::string_view, int> kTypes[] = {
        {"control", 0}, {"isochronous", 1}, {"bulk", 2}, {"interrupt", 3}};
    for (const auto& [name, type] : kTypes)
        if (text == name) {
            script.endpoint_type = type;
            return true;
        }
    return false;
}

bool pace(std::string_view text, DeviceScript& script) {
    if (text == "full") {
        script.pace_per_byte = kFullSpeedPacePerByte;
        return true;
    }
    const std::optional<long> nanoseconds = number(text);
    if (!nanoseconds)
        return false;
    script.pace_per_byte = std::chrono::nanoseconds(*nanoseconds);
    return true;
}

// Applies one option; false when it is unknown or its value is invalid.
bool apply(std::string_view option, LaunchOptions& options) {
    DeviceScript& script = options.script;
    const std::size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : option.substr(equals + 1);
    const bool has_value = equals != std::string_view::npos;

    if (!has_value) {
        if (name == "--high-speed")
            script.speed = BusSpeed::high;
        else if (name == "--split-replies")
            script.split_replies = true;
        else if (name == "--kernel-driver")
            script.kernel_driver_bound = true;
        else if (name == "--unreadable-serial")
            script.unreadable_serial = true;
        else if (name == "--silent-control")
            script.silent_control = true;
        else if (name == "--no-access")
            script.host_refused = true;
        else if (name == "--odd-strings")
            script.odd_strings = true;
        else if (name == "--long-replies")
            script.long_replies = true;
        else if (name == "--garbage-control")
            script.garbage_control = true;
        else
            return false;
        return true;
    }
    if (name == "--pace")
        return pace(value, script);
    if (name == "--wrong-reply")
        return set_step(value, script.wrong_reply_step);
    if (name == "--no-reply")
        return set_step(value, script.silent_step);
    if (name == "--write-error")
        return nth_write(value, script, WriteFault::io_error);
    if (name == "--write-stall")
        return nth_write(value, script, WriteFault::stall);
    if (name == "--read-stall")
        return set_positive(value, script.stalling_read);
    if (name == "--partial-write")
        return partial_write(value, script);
    if (name == "--devices") {
        constexpr long kMostDevices = 8;
        const std::optional<long> count = number(value);
        if (!count || *count > kMostDevices)
            return false;
        options.devices = static_cast<int>(*count);
        return true;
    }
    if (name == "--gone-at")
        return set_positive(value, script.gone_at_transfer);
    if (name == "--address") {
        constexpr int kFirstAddress = 2;
        constexpr int kLastAddress = 127;
        return set_positive(value, script.address) && script.address >= kFirstAddress &&
               script.address <= kLastAddress;
    }
    if (name == "--root-port") {
        constexpr int kLastPort = 127;
        return set_positive(value, script.root_port) && script.root_port <= kLastPort;
    }
    if (name == "--interface")
        return set_within(value, 0, 255, script.interface_number);
    if (name == "--endpoints") {
        script.endpoints = value == "in"    ? EndpointSet::in_only
                           : value == "out" ? EndpointSet::out_only
                                            : EndpointSet::both;
        return value == "in" || value == "out";
    }
    if (name == "--endpoint-type")
        return endpoint_type(value, script);
    if (name == "--alt-settings")
        return set_within(value, 1, 16, script.alternate_settings);
    if (name == "--max-packet")
        return set_within(value, 0, 1024, script.max_packet);
    if (name == "--wire") {
        options.wire_path = value;
        return !value.empty();
    }
    if (name == "--serial") {
        script.serial = value;
        return !value.empty();
    }
    if (name == "--serial-hex") {
        const std::optional<std::string> bytes = bytes_of_hex(value);
        if (bytes)
            script.serial = *bytes;
        return bytes.has_value();
    }
    if (name == "--control") {
        options.control = value;
        return !value.empty();
    }
    if (name == "--preload") {
        options.preload = value;
        return !value.empty();
    }
    return false;
}

// "N:--knob": the device's number and its knob; nothing for any other argument.
std::optional<std::pair<int, std::string_view>> device_knob(std::string_view argument) {
    const std::size_t colon = argument.find(':');
    if (colon == std::string_view::npos || !argument.substr(colon + 1).starts_with("--"))
        return std::nullopt;
    int device = 0;
    if (!set_positive(argument.substr(0, colon), device))
        return std::nullopt;
    return std::pair(device, argument.substr(colon + 1));
}

} // namespace

LaunchOptions parse_launch_options(std::span<const std::string> arguments) {
    LaunchOptions options;
    std::vector<std::pair<int, std::string>> device_knobs;
    auto argument = arguments.begin();
    for (; argument != arguments.end() && *argument != "--"; ++argument) {
        if (const auto knob = device_knob(*argument)) {
            device_knobs.emplace_back(knob->first, knob->second);
            continue;
        }
        if (!apply(*argument, options)) {
            options.error = "invalid option: " + *argument;
            return options;
        }
    }
    options.device_scripts.assign(static_cast<std::size_t>(options.devices), options.script);
    for (const auto& [device, knob] : device_knobs) {
        // Only the device's own knobs: a launcher option given for one device is invalid.
        LaunchOptions alone;
        alone.script = options.script;
        if (device > options.devices || !apply(knob, alone) || alone.devices != 1 ||
            !alone.wire_path.empty() || !alone.preload.empty() || !alone.control.empty()) {
            options.error = "invalid option: " + std::to_string(device) + ":" + knob;
            return options;
        }
        options.device_scripts[static_cast<std::size_t>(device - 1)] = alone.script;
    }
    if (argument != arguments.end())
        options.command.assign(argument + 1, arguments.end());
    if (options.command.empty())
        options.error = "no program given after --";
    return options;
}

} // namespace vk35r::emulated
