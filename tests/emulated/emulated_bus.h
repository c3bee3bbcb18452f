#pragma once

#include <mutex>
#include <string>

// umockdev's types, declared here so that users of the bus need no GLib headers, which clash
// with Qt's `signals` keyword when they come after a Qt header.
typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace vk35r::emulated {

// The emulated USB bus of this process: a umockdev testbed that a program running under
// umockdev's preload library sees instead of the real /sys and /dev.
//
// Creating it points $UMOCKDEV_DIR of this process at the testbed, so there is one bus per
// process. The process that owns the bus must run under the preload too: umockdev builds the
// uevents that announce devices through libudev, which finds them in the testbed only there.
// A process that uses libusb must create the bus before it first initialises libusb: libusb
// binds its hotplug monitor then, and only a monitor bound inside the testbed hears devices come
// and go.
class EmulatedBus {
public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    struct Address {
        int bus = 1;
        int device = 0;
        std::string sysfs_name; // e.g. "1-3"
        std::string syspath;    // e.g. "/sys/devices/1-3"
        std::string node;       // e.g. "/dev/bus/usb/001/004"
    };

    // A fresh address for the next device; an address is never used twice. Once the device
    // addresses of a bus number (2 to 127) are spent, devices get the next bus number, as if
    // plugged into another root hub. The device sits at `root_port` of the root hub, or, for 0,
    // at the port numbered one below its address. A `reused` address of bus 1 is given out
    // again instead, as a host does once its addresses wrap; it must be free by then.
    Address next_address(int root_port = 0, int reused = 0);

    // Adds the device described by `record` (umockdev-record format) at `address`, serves its node
    // with `handler` and announces it with an "add" uevent.
    void plug(const Address& address, const std::string& record, UMockdevIoctlBase* handler);

    // Has the processes on the bus fail to open the node at `address` with EACCES, as a host
    // without the udev rule that grants access does (refused_nodes.h); before plug(), so that
    // no process can open it first.
    void refuse_host(const Address& address);

    // Announces the device's removal and takes it off the bus; does nothing when it is gone
    // already. Any thread may call it.
    void unplug(const Address& address);

    std::string root_dir() const;

private:
    // Address 1 belongs to the root hub; USB addresses have 7 bits.
    static constexpr int kFirstDevice = 2;
    static constexpr int kLastDevice = 127;

    mutable std::mutex mutex_;
    UMockdevTestbed* testbed_;
    int next_bus_ = 1;
    int next_device_ = kFirstDevice;
};

} // namespace vk35r::emulated
