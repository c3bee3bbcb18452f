#include "device_rack.h"

#include "launch_options.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vk35r::emulated {
namespace {

// How often the reader looks whether it is to end.
constexpr int kPollMs = 50;

// "001:003" or "1:3" as the node's name, "/dev/bus/usb/001/003"; empty when it is neither.
std::string node_of(const std::string& bus_address) {
    int bus = 0;
    int address = 0;
    char end = 0;
    if (std::sscanf(bus_address.c_str(), "%d:%d%c", &bus, &address, &end) != 2)
        return {};
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    return node;
}

} // namespace

std::string DeviceRack::plug(const DeviceScript& script) {
    auto device = std::make_unique<EmulatedDevice>(bus_, script);
    std::lock_guard lock(mutex_);
    return devices_.emplace_back(std::move(device))->node();
}

bool DeviceRack::unplug(const std::string& bus_address) {
    const std::string node = node_of(bus_address);
    std::lock_guard lock(mutex_);
    // The latest device at the address: an earlier one left before the address was given out
    // again.
    for (auto device = devices_.rbegin(); device != devices_.rend(); ++device)
        if ((*device)->node() == node) {
            (*device)->unplug();
            return true;
        }
    return false;
}

std::optional<bool> DeviceRack::wait_closed(const std::string& bus_address,
                                            std::chrono::milliseconds timeout) {
    const std::string node = node_of(bus_address);
    EmulatedDevice* found = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto device = devices_.rbegin(); device != devices_.rend() && !found; ++device)
            if ((*device)->node() == node)
                found = device->get();
    }
    // A device stays in the rack, plugged in or not, until the rack goes.
    if (!found)
        return std::nullopt;
    return found->wait_for(DeviceEvent::closed, 1, timeout);
}

bool DeviceRack::save_wires(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (std::size_t n = 0; n < devices_.size(); ++n)
        if (!devices_[n]->recorder().save_out_wire(n == 0 ? path
                                                          : path + "." + std::to_string(n + 1)))
            return false;
    return true;
}

RackControl::RackControl(DeviceRack& rack, const std::string& path)
    : rack_(rack) {
    struct stat status {};
    const bool fifo = stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    descriptor_ = open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (descriptor_ >= 0)
        thread_ = std::thread([this] { read_commands(); });
}

RackControl::~RackControl() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (descriptor_ >= 0)
        close(descriptor_);
}

void RackControl::read_commands() {
    std::string pending;
    while (!stopping_) {
        pollfd ready{descriptor_, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0)
            continue;
        char buffer[512];
        const ssize_t count = read(descriptor_, buffer, sizeof buffer);
        if (count <= 0)
            return; // the end of a file
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end = pending.find('\n'); end != std::string::npos && !stopping_;
             end = pending.find('\n')) {
            run(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

void RackControl::run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
        arguments.push_back(word);
    if (command.empty())
        return;
    if (command == "plug") {
        // The knobs as the launcher reads them, before a program that is never run.
        arguments.insert(arguments.end(), {"--", "-"});
        const LaunchOptions options = parse_launch_options(arguments);
        if (options.error.empty()) {
            rack_.plug(options.script);
            return;
        }
    } else if (command == "unplug" && arguments.size() == 1) {
        if (rack_.unplug(arguments[0]))
            return;
    } else if (command == "await-closed" && arguments.size() == 1) {
        std::optional<bool> closed;
        while (!stopping_ &&
               (closed = rack_.wait_closed(arguments[0], std::chrono::milliseconds(kPollMs))) &&
               !*closed) {
        }
        if (closed || stopping_)
            return;
    } else if (command == "sleep" && arguments.size() == 1) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::atol(arguments[0].c_str()));
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            usleep(kPollMs * 1000 / 5);
        return;
    }
    std::fprintf(stderr, "emulated-device-run: bad control command: %s\n", line.c_str());
}

} // namespace vk35r::emulated
