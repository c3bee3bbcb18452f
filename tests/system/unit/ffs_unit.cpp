// vk35r-ffs-unit: one upgrade unit on the guest kernel's own USB stack. It makes a gadget through
// configfs (0483:2025, the serial and product given), serves its FunctionFS function with the
// upgrade protocol of the emulated device, and binds it to a device controller (dummy_hcd's
// dummy_udc.N), which the kernel's host side then enumerates as a device plugged in.
//
//   vk35r-ffs-unit --name=NAME --udc=UDC --data-length=N [knobs]
//     --serial=BYTES      the serial number string (any bytes); none without it
//     --product=TEXT      the product string ("VK35R")
//     --wrong-reply=S     the reply to step S (1 header, 2 length, 3 data) has every bit inverted
//     --no-reply=S        step S is never answered: the host's read times out
//     --halt-out-at=C     the OUT endpoint halts before the data frame's chunk C (1024-byte
//                         chunks, from 1; chunk 1 once the length was answered), once; it
//                         stays halted until the host clears it
//     --leave-after=B     leaves the bus (the gadget's UDC written empty) once B bytes came in
//     --restart           after a confirmed upgrade, leaves the bus and comes back (unbind, bind)
//     --restart-delay=MS  how long after the confirmation it leaves, and stays away (200)
//     --pace=US           each OUT read waits US microseconds before it is queued
//     --full-speed        a full-speed gadget (64-byte packets) on the high-speed controller
//     --unplugged         stays unbound until the test writes UDC into the gadget's UDC file
//     --wire=FILE         every byte received, appended as it comes
//     --log=FILE          what happened, one event a line (see `Unit::note`)
//     --ready=FILE        made once the unit is set up (and bound, without --unplugged)
//
// Protocol: the bytes since the last reply form a frame; a frame that begins with the step
// header 1F 1B 1F 00 00 01 F0 n is whole at 12 bytes for steps 1 and 2 (n = 0, 1) and at
// --data-length bytes for step 3 (n = 2). Only a whole frame is answered: steps 1 and 2 with the
// 4 bytes after the header, step 3 with its last 4 bytes, once. FunctionFS queues an IN reply
// before the host asks, so nothing is queued before the frame is whole; with nothing new, the
// host's read times out. A frame that does not begin with the header ends at once, unanswered.
// The gadget lives in /sys/kernel/config/usb_gadget/NAME; SIGTERM or SIGINT takes it apart.
#include "ffs_function.h"
#include "gadget_configfs.h"
#include "protocol_frames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vk35r::system_unit {
namespace {

using emulated::testing::answer_to;
using emulated::testing::kChunkSize;
using emulated::testing::kDataStep;
using emulated::testing::kHeaderSize;
using emulated::testing::kReplySize;
using emulated::testing::step_of;

// The frames of steps 1 and 2: the header and 4 bytes of the image.
constexpr std::size_t kShortFrame = kHeaderSize + kReplySize;

struct Options {
    std::string name;
    std::string udc;
    std::size_t data_length = 0;
    Gadget::Strings strings{"VK35R", ""};
    int wrong_reply = 0;
    int no_reply = 0;
    int halt_out_at = 0;
    std::size_t leave_after = 0;
    bool restart = false;
    int restart_delay_ms = 200;
    int pace_us = 0;
    bool full_speed = false;
    bool unplugged = false;
    std::string wire;
    std::string log;
    std::string ready;
};

template <typename Number> bool parse_number(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
        bool ok = true;
        if (name == "--name")
            options.name = value;
        else if (name == "--udc")
            options.udc = value;
        else if (name == "--data-length")
            ok = parse_number(value, options.data_length);
        else if (name == "--serial")
            options.strings.serial = value;
        else if (name == "--product")
            options.strings.product = value;
        else if (name == "--wrong-reply")
            ok = parse_number(value, options.wrong_reply);
        else if (name == "--no-reply")
            ok = parse_number(value, options.no_reply);
        else if (name == "--halt-out-at")
            ok = parse_number(value, options.halt_out_at);
        else if (name == "--leave-after")
            ok = parse_number(value, options.leave_after);
        else if (name == "--restart")
            options.restart = true;
        else if (name == "--restart-delay")
            ok = parse_number(value, options.restart_delay_ms);
        else if (name == "--pace")
            ok = parse_number(value, options.pace_us);
        else if (name == "--full-speed")
            options.full_speed = true;
        else if (name == "--unplugged")
            options.unplugged = true;
        else if (name == "--wire")
            options.wire = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--ready")
            options.ready = value;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "vk35r-ffs-unit: bad argument %s\n", argv[i]);
            return std::nullopt;
        }
    }
    if (options.name.empty() || options.udc.empty() || options.data_length < kHeaderSize) {
        std::fprintf(stderr, "usage: vk35r-ffs-unit --name=NAME --udc=UDC --data-length=N "
                             "[knobs] (see the source)\n");
        return std::nullopt;
    }
    return options;
}

int open_output(const std::string& path) {
    if (path.empty())
        return -1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return fd;
}

void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (fd >= 0 && size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written <= 0)
            return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

class Unit {
public:
    Unit(const Options& options, Gadget& gadget)
        : options_(options)
        , gadget_(gadget)
        , wire_(open_output(options.wire))
        , log_(open_output(options.log))
        , function_(gadget.ffs_mount(), [this](const std::string& event) { note(event); }) {}

    ~Unit() {
        if (wire_ >= 0)
            close(wire_);
        if (log_ >= 0)
            close(log_);
    }

    // The events, one a line: ep0's (bind, enable, ...), "frame S N" for a whole frame of N
    // bytes, "replied S", "no reply S", "wrong reply S", "confirmed", "halted OUT before chunk
    // C", "left after N bytes", "restarting", "back", "read error E", "reply not taken E".
    void note(const std::string& event) {
        const std::string line = event + "\n";
        std::lock_guard lock(log_mutex_);
        write_all(log_, line.data(), line.size());
    }

    void serve();
    void stop() {
        stopping_ = true;
        function_.stop();
    }

private:
    void reply_to(const std::vector<std::uint8_t>& frame, int step);
    // Plugs the unit in (bind) or pulls it (unbind), noting a refusal by the kernel.
    void plug(bool in);

    const Options& options_;
    Gadget& gadget_;
    const int wire_;
    const int log_;
    std::mutex log_mutex_;
    FfsFunction function_;
    std::atomic<bool> stopping_ = false;
    std::size_t received_ = 0;
    bool halted_once_ = false;
    bool left_ = false;
    int answered_step_ = 0; // the step of the last whole frame, 0 after a fault
};

void Unit::serve() {
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> room(kChunkSize);
    while (!stopping_) {
        std::size_t expected = 0;
        const int step = step_of(frame);
        if (step != 0)
            expected = step == kDataStep ? options_.data_length : kShortFrame;
        const std::size_t want =
            expected > frame.size() ? std::min(kChunkSize, expected - frame.size()) : kChunkSize;
        // The data frame follows the reply to the length; its first chunk can be halted too.
        const bool data_frame = step == kDataStep || (frame.empty() && answered_step_ == 2);
        if (data_frame && options_.halt_out_at > 0 && !halted_once_ &&
            frame.size() == static_cast<std::size_t>(options_.halt_out_at - 1) * kChunkSize) {
            halted_once_ = true;
            const int result = function_.halt_out();
            note(result == 0 ? "halted OUT before chunk " + std::to_string(options_.halt_out_at)
                             : "halt failed " + std::to_string(-result));
        }
        if (options_.pace_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(options_.pace_us));
        const long got = function_.read_out(std::span(room.data(), want));
        if (got < 0) {
            if (stopping_)
                return;
            note("read error " + std::to_string(-got));
            // The host reset the configuration or the unit left: what came of the frame is
            // kept in the record, and the next frame starts afresh.
            frame.clear();
            answered_step_ = 0;
            continue;
        }
        write_all(wire_, room.data(), static_cast<std::size_t>(got));
        received_ += static_cast<std::size_t>(got);
        frame.insert(frame.end(), room.begin(), room.begin() + got);
        if (options_.leave_after > 0 && !left_ && received_ >= options_.leave_after) {
            left_ = true;
            plug(false);
            note("left after " + std::to_string(received_) + " bytes");
            frame.clear();
            continue;
        }
        const int now = step_of(frame);
        if (now == 0 && frame.size() >= kHeaderSize) {
            note("frame 0 " + std::to_string(frame.size()));
            frame.clear();
            continue;
        }
        const std::size_t whole = now == kDataStep ? options_.data_length : kShortFrame;
        if (now != 0 && frame.size() >= whole) {
            note("frame " + std::to_string(now) + " " + std::to_string(frame.size()));
            reply_to(frame, now);
            answered_step_ = now;
            frame.clear();
        }
    }
}

void Unit::reply_to(const std::vector<std::uint8_t>& frame, int step) {
    if (step == options_.no_reply) {
        note("no reply " + std::to_string(step));
        return;
    }
    std::vector<std::uint8_t> reply = answer_to(step, frame);
    const bool wrong = step == options_.wrong_reply;
    if (wrong) {
        note("wrong reply " + std::to_string(step));
        for (std::uint8_t& byte : reply)
            byte = static_cast<std::uint8_t>(~byte);
    }
    const long sent = function_.write_in(reply);
    if (sent != static_cast<long>(reply.size())) {
        if (!stopping_)
            note("reply not taken " + std::to_string(sent < 0 ? -sent : 0));
        return;
    }
    note("replied " + std::to_string(step));
    if (step != kDataStep || wrong)
        return;
    note("confirmed");
    if (!options_.restart)
        return;
    // As a unit that boots its new firmware: it drops off the bus and enumerates again.
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.restart_delay_ms));
    note("restarting");
    plug(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.restart_delay_ms));
    plug(true);
    note("back");
}

void Unit::plug(bool in) {
    try {
        if (in)
            gadget_.bind(options_.udc);
        else
            gadget_.unbind();
    } catch (const std::exception& error) {
        note(std::string("plug failed: ") + error.what());
    }
}

extern "C" void interrupt(int) {}

int run(const Options& options) {
    // SIGTERM and SIGINT are taken by the main thread alone; SIGUSR1 interrupts a blocking
    // transfer or event read.
    struct sigaction action {};
    action.sa_handler = interrupt;
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Gadget gadget(options.name, options.strings, options.full_speed);
    Unit unit(options, gadget);
    if (!options.unplugged)
        gadget.bind(options.udc);
    unit.note(options.unplugged ? "ready unplugged" : "ready");
    if (!options.ready.empty())
        close(open_output(options.ready));

    std::thread serving([&unit] { unit.serve(); });
    int signal_number = 0;
    sigwait(&stops, &signal_number);
    unit.stop();
    pthread_kill(serving.native_handle(), SIGUSR1);
    serving.join();
    unit.note("stopped");
    return 0;
}

} // namespace
} // namespace vk35r::system_unit

int main(int argc, char** argv) {
    const auto options = vk35r::system_unit::parse(argc, argv);
    if (!options)
        return 2;
    try {
        return vk35r::system_unit::run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vk35r-ffs-unit: %s\n", error.what());
        return 1;
    }
}
