#include "emulated_device.h"

#include "gobject_ptr.h"
#include "usb_descriptors.h"
#include "usbfs_device.h"

#include <cstdio>
#include <sstream>
#include <thread>

namespace vk35r::emulated {
namespace {

constexpr int kUsbDeviceMajor = 189;
constexpr int kDevicesPerBus = 128;
constexpr std::chrono::milliseconds kPollInterval{1};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

std::string zero_padded(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// The device in umockdev-record format. libusb skips a device without SUBSYSTEM, DEVTYPE and
// DEVNAME, and reads busnum, devnum, speed, bConfigurationValue and the descriptors from sysfs;
// its text attributes end in a newline, as the kernel's do. An unconfigured device has an empty
// bConfigurationValue (no newline either), as the kernel gives it.
std::string record_of(const EmulatedBus::Address& address, const DeviceScript& script) {
    const int minor = (address.bus - 1) * kDevicesPerBus + address.device - 1;
    std::ostringstream record;
    record << "P: /devices/" << address.sysfs_name << "\n"
           << "N: " << address.node.substr(5) << "\n"
           << "E: SUBSYSTEM=usb\n"
           << "E: DEVTYPE=usb_device\n"
           << "E: DEVNAME=" << address.node << "\n"
           << "E: BUSNUM=" << zero_padded(address.bus) << "\n"
           << "E: DEVNUM=" << zero_padded(address.device) << "\n"
           << "E: MAJOR=" << kUsbDeviceMajor << "\n"
           << "E: MINOR=" << minor << "\n"
           << "E: PRODUCT=483/2025/100\n"
           << "A: busnum=" << address.bus << "\\n\n"
           << "A: devnum=" << address.device << "\\n\n"
           << "A: speed=" << (script.speed == BusSpeed::high ? "480" : "12") << "\\n\n"
           << "A: bConfigurationValue="
           << (script.unconfigured ? "" : std::to_string(kConfigurationValue) + "\\n") << "\n"
           << "A: bNumConfigurations=1\\n\n"
           << "A: idVendor=0483\\n\n"
           << "A: idProduct=2025\\n\n"
           << "A: dev=" << kUsbDeviceMajor << ":" << minor << "\n"
           << "H: descriptors=" << hex(descriptors(script)) << "\n";
    return record.str();
}

} // namespace

EmulatedDevice::EmulatedDevice(EmulatedBus& bus, const DeviceScript& script)
    : bus_(bus)
    , address_(bus.next_address(script.root_port, script.address)) {
    // A serial number of its own for each device on the bus, e.g. "EMU001002", unless the
    // script gives one.
    const std::string serial =
        script.serial.empty() ? "EMU" + zero_padded(address_.bus) + zero_padded(address_.device)
                              : script.serial;
    usbfs_ = std::make_shared<UsbfsDevice>(script, serial,
                                           [&bus, address = address_] { bus.unplug(address); });
    const GObjectPtr<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
    UsbfsDevice::serve(usbfs_, handler.get());
    if (script.host_refused)
        bus_.refuse_host(address_);
    bus_.plug(address_, record_of(address_, script), handler.get());
}

EmulatedDevice::~EmulatedDevice() {
    unplug();
}

void EmulatedDevice::unplug() {
    usbfs_->disconnect();
    bus_.unplug(address_);
}

const WireRecorder& EmulatedDevice::recorder() const {
    return usbfs_->recorder();
}

bool EmulatedDevice::wait_for(DeviceEvent event, int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        usbfs_->settle();
        if (usbfs_->recorder().count(event) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace vk35r::emulated
