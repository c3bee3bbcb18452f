#include "emulated_bus.h"

#include "refused_nodes.h"

#include <umockdev.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vk35r::emulated {
namespace {

std::string take(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

} // namespace

EmulatedBus::EmulatedBus()
    : testbed_(umockdev_testbed_new()) {}

EmulatedBus::~EmulatedBus() {
    g_object_unref(testbed_);
}

EmulatedBus::Address EmulatedBus::next_address(int root_port, int reused) {
    std::lock_guard lock(mutex_);
    if (next_device_ > kLastDevice) {
        ++next_bus_;
        next_device_ = kFirstDevice;
    }
    Address address;
    address.bus = reused > 0 ? 1 : next_bus_;
    address.device = reused > 0 ? reused : next_device_++;
    address.sysfs_name = std::to_string(address.bus) + "-" +
                         std::to_string(root_port > 0 ? root_port : address.device - 1);
    address.syspath = "/sys/devices/" + address.sysfs_name;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", address.bus, address.device);
    address.node = node;
    return address;
}

void EmulatedBus::plug(const Address& address, const std::string& record,
                       UMockdevIoctlBase* handler) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    // The node is served before the device appears: adding it announces it already, and a
    // program that opens it at once must find it served.
    if (!umockdev_testbed_attach_ioctl(testbed_, address.node.c_str(), handler, &error) ||
        !umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("Cannot add the emulated device " + address.node + ": " + message);
    }
    umockdev_testbed_uevent(testbed_, address.syspath.c_str(), "add");
}

void EmulatedBus::refuse_host(const Address& address) {
    std::lock_guard lock(mutex_);
    std::ofstream list(std::filesystem::path(root_dir()) / kRefusedNodesFile, std::ios::app);
    list << address.node << '\n';
}

void EmulatedBus::unplug(const Address& address) {
    std::lock_guard lock(mutex_);
    if (!std::filesystem::exists(std::filesystem::path(root_dir()) / address.syspath.substr(1)))
        return;
    // The uevent carries the device's properties, which are read from its sysfs directory.
    umockdev_testbed_uevent(testbed_, address.syspath.c_str(), "remove");
    umockdev_testbed_detach_ioctl(testbed_, address.node.c_str(), nullptr);
    umockdev_testbed_remove_device(testbed_, address.syspath.c_str());
}

std::string EmulatedBus::root_dir() const {
    return take(umockdev_testbed_get_root_dir(testbed_));
}

} // namespace vk35r::emulated
