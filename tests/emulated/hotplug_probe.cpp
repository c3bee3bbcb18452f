// Watches the bus for upgrade devices the way the tool does, through libusb's hotplug
// notification or by polling (the first argument: "hotplug" or "polling"), and prints each change
// as it comes, "arrived 001:002 1-1" or "left 001:002 1-1", then the listing of the devices,
// "listed 001:003 EMU001003". Ends after as many changes as the second argument says, or after
// 20 s without one. Exit status: 0 after the changes, 1 on a time-out.

#include "usb_descriptors.h"
#include "usb_link/device_watch.h"
#include "usb_link/libusb_layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vk35r;

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    constexpr std::chrono::seconds kQuiet{20};
    const auto method = std::strcmp(argv[1], "polling") == 0 ? DeviceWatch::Method::polling
                                                             : DeviceWatch::Method::hotplug;
    int expected = std::atoi(argv[2]);
    DeviceWatch watch(emulated::kVendorId, emulated::kProductId, method);
    std::printf("watching by %s\n", watch.uses_hotplug() ? "hotplug" : "polling");
    std::fflush(stdout);
    while (expected > 0) {
        const std::vector<DeviceChange> changes = watch.wait(kQuiet);
        if (changes.empty())
            return 1;
        for (const DeviceChange& change : changes) {
            std::printf("%s %03d:%03d %s\n",
                        change.kind == DeviceChange::Kind::arrived ? "arrived" : "left",
                        change.where.bus, change.where.address, change.port.c_str());
            --expected;
        }
        for (const ListedDevice& device :
             LibusbLayer().list(emulated::kVendorId, emulated::kProductId))
            std::printf("listed %03d:%03d %s\n", device.where.bus, device.where.address,
                        device.serial.c_str());
        std::fflush(stdout);
    }
    return 0;
}
