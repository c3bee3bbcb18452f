#pragma once

#include "platform/host_platform.h"
#include "usb_link/usb_layer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct libusb_context;

namespace vk35r {

// The one libusb context of the process, made at its first use.
libusb_context* shared_libusb_context();
// A context whose device list is the bus as it is now: the shared one where libusb learns of
// devices coming and going, else (Linux without udev's daemon, whose rebroadcast libusb's list
// follows) a fresh one, which lists the devices afresh and ends with its last owner.
std::shared_ptr<libusb_context> current_libusb_context();

// The USB layer on libusb-1.0, sharing one libusb context for the whole process. `platform`
// chooses how the configuration is set: on macOS the request is left out when the device has
// that configuration already.
class LibusbLayer : public UsbLayer {
public:
    explicit LibusbLayer(HostPlatform platform = kHostPlatform)
        : platform_(platform) {}
    std::shared_ptr<DeviceHandle> open_first(std::uint16_t vendor_id,
                                             std::uint16_t product_id) override;
    std::vector<ListedDevice> list(std::uint16_t vendor_id, std::uint16_t product_id) override;
    std::optional<ListedDevice> describe(std::uint16_t vendor_id, std::uint16_t product_id,
                                         BusAddress where) override;
    std::optional<std::string> port_of(std::uint16_t vendor_id, std::uint16_t product_id,
                                       BusAddress where) override;
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t vendor_id, std::uint16_t product_id,
                                          BusAddress where) override;

private:
    HostPlatform platform_;
};

// Reads the answer of libusb_kernel_driver_active: whether a kernel driver holds the interface.
// "Not supported" (a system without the query) and "not found" (a device not configured yet,
// whose interface does not exist) both mean that none does; any other failure is thrown as by
// throw_libusb_error.
bool kernel_driver_held(int query_result);

// Turns a negative libusb return code into the matching exception: UsbTimeout for
// LIBUSB_ERROR_TIMEOUT, UsbStall for LIBUSB_ERROR_PIPE, UsbError for every other code. The text
// names what was attempted and the libusb error; a denied open also tells how to grant access.
[[noreturn]] void throw_libusb_error(int code, std::string_view attempted,
                                     std::size_t transferred = 0);

// What to do about a denied open on this platform, as a sentence that follows the error. On
// Linux it names the udev rule installed beside `executable` (the rule in
// <prefix>/lib/udev/rules.d of a program in <prefix>/bin), or else the one in the source tree.
std::string access_denied_hint(const std::filesystem::path& executable);

} // namespace vk35r
