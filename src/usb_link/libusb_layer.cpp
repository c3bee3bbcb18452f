#include "usb_link/libusb_layer.h"

#include "usb_link/device_watch.h"

#include "platform/executable.h"
#include "usb_link/device_ids.h"
#include "usb_link/started_transfer.h"

#include <libusb.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace vk35r {
namespace {

constexpr int kInterface = 0;

std::string endpoint_text(const char* direction, std::uint8_t endpoint) {
    char text[48];
    std::snprintf(text, sizeof text, "bulk %s endpoint 0x%02x", direction, endpoint);
    return text;
}

struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The devices attached when it was made, held until it goes.
class AttachedDevices {
public:
    AttachedDevices()
        : context_(current_libusb_context()) {
        libusb_device** raw = nullptr;
        const ssize_t count = libusb_get_device_list(context_.get(), &raw);
        if (count < 0)
            throw_libusb_error(static_cast<int>(count), "listing USB devices");
        list_.reset(raw);
        count_ = count;
    }

    // Those with these ids, in the order the bus reports them.
    std::vector<libusb_device*> with_ids(std::uint16_t vendor_id, std::uint16_t product_id) const {
        std::vector<libusb_device*> found;
        for (ssize_t i = 0; i < count_; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list_.get()[i], &descriptor) < 0)
                continue;
            if (descriptor.idVendor == vendor_id && descriptor.idProduct == product_id)
                found.push_back(list_.get()[i]);
        }
        return found;
    }

    const std::shared_ptr<libusb_context>& context() const { return context_; }

private:
    std::shared_ptr<libusb_context> context_; // outlives the list
    DeviceList list_;
    ssize_t count_ = 0;
};

BusAddress bus_address_of(libusb_device* device) {
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

// "BUS-P1.P2...": the bus number, a dash, and the port numbers from the root hub down.
std::string port_path_of(libusb_device* device) {
    constexpr int kMostTiers = 7; // USB allows at most 7 tiers of hubs
    std::uint8_t numbers[kMostTiers];
    const int count = libusb_get_port_numbers(device, numbers, kMostTiers);
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < count; ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(numbers[i]);
    return path;
}

// The string at `index` in the device's first language, or empty when it has none there or
// it cannot be read.
std::string string_descriptor(libusb_device_handle* handle, std::uint8_t index) {
    if (index == 0)
        return {};
    unsigned char text[256];
    const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    if (length <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Holds the device, and opens it at the first call that needs it, so that nothing keeps the
// device open while the tool is idle (where an open device is another program's loss).
class LibusbDeviceHandle final : public DeviceHandle {
public:
    LibusbDeviceHandle(std::shared_ptr<libusb_context> context, libusb_device* device,
                       std::uint16_t vendor_id, std::uint16_t product_id, HostPlatform platform)
        : context_(std::move(context))
        , device_(libusb_ref_device(device))
        , vendor_id_(vendor_id)
        , product_id_(product_id)
        , platform_(platform) {}
    ~LibusbDeviceHandle() override {
        release();
        libusb_unref_device(device_);
    }
    LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
    LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

    bool kernel_driver_active(int interface_number) override {
        return kernel_driver_held(libusb_kernel_driver_active(open_handle(), interface_number));
    }

    void detach_kernel_driver(int interface_number) override {
        if (const int rc = libusb_detach_kernel_driver(open_handle(), interface_number); rc < 0)
            throw_libusb_error(rc, "detaching the kernel driver from interface 0");
    }

    void set_configuration() override {
        libusb_device_handle* handle = open_handle();
        libusb_config_descriptor* raw = nullptr;
        if (const int rc = libusb_get_config_descriptor(device_, 0, &raw); rc < 0)
            throw_libusb_error(rc, "reading the first configuration descriptor");
        const ConfigDescriptor first(raw);
        // On macOS the request can fail on a configured device that another program holds,
        // and it is needless when the configuration matches already.
        if (platform_ == HostPlatform::macos) {
            int current = 0;
            if (const int rc = libusb_get_configuration(handle, &current); rc < 0)
                throw_libusb_error(rc, "reading the current configuration");
            if (current == first->bConfigurationValue)
                return;
        }
        if (const int rc = libusb_set_configuration(handle, first->bConfigurationValue); rc < 0)
            throw_libusb_error(rc, "setting the configuration");
    }

    std::vector<EndpointDescriptor> interface0_endpoints() override {
        libusb_device* device = libusb_get_device(open_handle());
        libusb_config_descriptor* raw = nullptr;
        int rc = libusb_get_active_config_descriptor(device, &raw);
        // A device not configured yet has no active configuration. The run gives it its first
        // one (index 0), so the endpoints are read from that.
        if (rc == LIBUSB_ERROR_NOT_FOUND)
            rc = libusb_get_config_descriptor(device, 0, &raw);
        if (rc < 0)
            throw_libusb_error(rc, "reading the active configuration descriptor");
        const ConfigDescriptor config(raw);
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                if (setting.bInterfaceNumber != kInterface || setting.bAlternateSetting != 0)
                    continue;
                std::vector<EndpointDescriptor> endpoints;
                endpoints.reserve(setting.bNumEndpoints);
                for (int e = 0; e < setting.bNumEndpoints; ++e)
                    endpoints.push_back(
                        {setting.endpoint[e].bEndpointAddress, setting.endpoint[e].bmAttributes});
                return endpoints;
            }
        }
        throw_libusb_error(LIBUSB_ERROR_NOT_FOUND,
                           "finding interface 0, alternate setting 0, in the active configuration");
    }

    std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::byte> data,
                           unsigned timeout_ms, const std::function<void()>& started) override {
        libusb_device_handle* handle = claimed_handle();
        int transferred = 0;
        // libusb takes a non-const pointer for both directions; an OUT transfer only reads it.
        auto* bytes = reinterpret_cast<unsigned char*>(const_cast<std::byte*>(data.data()));
        const int rc =
            bulk_transfer_started(context_.get(), handle, endpoint, bytes,
                                  static_cast<int>(data.size()), &transferred, timeout_ms, started);
        if (rc < 0)
            throw_libusb_error(rc, "bulk write to " + endpoint_text("OUT", endpoint),
                               static_cast<std::size_t>(transferred));
        return static_cast<std::size_t>(transferred);
    }

    std::size_t bulk_read(std::uint8_t endpoint, std::span<std::byte> buffer,
                          unsigned timeout_ms) override {
        libusb_device_handle* handle = claimed_handle();
        int transferred = 0;
        const int rc =
            libusb_bulk_transfer(handle, endpoint, reinterpret_cast<unsigned char*>(buffer.data()),
                                 static_cast<int>(buffer.size()), &transferred, timeout_ms);
        if (rc < 0)
            throw_libusb_error(rc, "bulk read from " + endpoint_text("IN", endpoint),
                               static_cast<std::size_t>(transferred));
        return static_cast<std::size_t>(transferred);
    }

    void clear_halt(std::uint8_t endpoint) override {
        if (const int rc = libusb_clear_halt(open_handle(), endpoint); rc < 0)
            throw_libusb_error(
                rc, "clearing the halt of " +
                        endpoint_text(endpoint & LIBUSB_ENDPOINT_IN ? "IN" : "OUT", endpoint));
    }

    void release() override {
        std::lock_guard lock(mutex_);
        released_ = true;
        if (!handle_)
            return;
        if (claimed_)
            libusb_release_interface(handle_, kInterface);
        libusb_close(handle_);
        handle_ = nullptr;
        claimed_ = false;
    }

    // Opens the device and closes it again; fails as the first call would.
    void check_open() const { libusb_close(open_device()); }

private:
    libusb_device_handle* open_device() const {
        libusb_device_handle* handle = nullptr;
        if (const int rc = libusb_open(device_, &handle); rc < 0) {
            char attempted[48];
            std::snprintf(attempted, sizeof attempted, "opening USB device %04x:%04x", vendor_id_,
                          product_id_);
            throw_libusb_error(rc, attempted);
        }
        return handle;
    }

    libusb_device_handle* open_handle() {
        std::lock_guard lock(mutex_);
        if (released_)
            throw UsbError("The USB device handle has already been released", 0);
        if (!handle_)
            handle_ = open_device();
        return handle_;
    }

    // The interface is claimed at the first transfer, after the run has set the configuration
    // (a claimed interface would make setting it fail with LIBUSB_ERROR_BUSY).
    libusb_device_handle* claimed_handle() {
        libusb_device_handle* handle = open_handle();
        if (claimed_)
            return handle;
        if (const int rc = libusb_claim_interface(handle, kInterface); rc < 0)
            throw_libusb_error(rc, "claiming interface 0");
        claimed_ = true;
        return handle;
    }

    const std::shared_ptr<libusb_context> context_; // the device's, which outlives it
    libusb_device* const device_;
    const std::uint16_t vendor_id_;
    const std::uint16_t product_id_;
    const HostPlatform platform_;
    std::mutex mutex_;
    libusb_device_handle* handle_ = nullptr; // guarded by mutex_
    bool released_ = false;                  // guarded by mutex_
    bool claimed_ = false;
};

// A handle for `device`, which is opened once now so that a problem such as a missing
// permission shows at once, and closed again until the handle is used.
std::shared_ptr<DeviceHandle> open_device(const AttachedDevices& devices, libusb_device* device,
                                          std::uint16_t vendor_id, std::uint16_t product_id,
                                          HostPlatform platform) {
    auto handle = std::make_shared<LibusbDeviceHandle>(devices.context(), device, vendor_id,
                                                       product_id, platform);
    handle->check_open();
    return handle;
}

} // namespace

libusb_context* shared_libusb_context() {
    static libusb_context* context = [] {
        libusb_context* created = nullptr;
        if (const int rc = libusb_init(&created); rc < 0)
            throw_libusb_error(rc, "initialising libusb");
        return created;
    }();
    return context;
}

std::shared_ptr<libusb_context> current_libusb_context() {
    libusb_context* shared = shared_libusb_context();
    if (DeviceWatch::hotplug_heard() || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0)
        return {shared, [](libusb_context*) {}};
    libusb_context* fresh = nullptr;
    if (const int rc = libusb_init(&fresh); rc < 0)
        throw_libusb_error(rc, "initialising libusb");
    return {fresh, [](libusb_context* context) { libusb_exit(context); }};
}

void throw_libusb_error(int code, std::string_view attempted, std::size_t transferred) {
    std::string text = std::string(attempted) + " failed: " + libusb_error_name(code) + " (" +
                       libusb_strerror(code) + ")";
    if (code == LIBUSB_ERROR_ACCESS)
        text += access_denied_hint(platform::this_executable());
    if (code == LIBUSB_ERROR_TIMEOUT)
        throw UsbTimeout(text, transferred);
    if (code == LIBUSB_ERROR_PIPE)
        throw UsbStall(text, transferred);
    if (code == LIBUSB_ERROR_NO_DEVICE)
        throw UsbNoDevice(text, transferred);
    throw UsbError(text, transferred);
}

bool kernel_driver_held(int query_result) {
    if (query_result == LIBUSB_ERROR_NOT_SUPPORTED || query_result == LIBUSB_ERROR_NOT_FOUND)
        return false;
    if (query_result < 0)
        throw_libusb_error(query_result, "querying the kernel driver of interface 0");
    return query_result == 1;
}

std::string access_denied_hint([[maybe_unused]] const std::filesystem::path& executable) {
#if defined(__APPLE__)
    return ". On macOS another program may hold the device: close it, then unplug the device and "
           "plug it in again.";
#elif defined(_WIN32)
    return ". On Windows the device needs the WinUSB driver: install it for the device, then "
           "unplug the device and plug it in again.";
#else
    // An installed program lives in <prefix>/bin, its udev rule in <prefix>/lib/udev/rules.d.
    const std::filesystem::path folder = executable.parent_path();
    if (folder.filename() == "bin") {
        const std::filesystem::path rule =
            folder.parent_path() / "lib" / "udev" / "rules.d" / "60-vk35r.rules";
        std::error_code error;
        if (std::filesystem::is_regular_file(rule, error))
            return ". The udev rule " + rule.string() +
                   " grants access to the device once it applies: unplug the device and plug "
                   "it in again.";
    }
    return ". On Linux, the package's udev rule /usr/lib/udev/rules.d/60-vk35r.rules grants "
           "access: install the package, apply the rule with '" +
           apply_udev_rules_command().toStdString() +
           "', and attach the device again; 'vk35r-upgrade --diagnose' tells more.";
#endif
}

std::shared_ptr<DeviceHandle> LibusbLayer::open_first(std::uint16_t vendor_id,
                                                      std::uint16_t product_id) {
    const AttachedDevices devices;
    const std::vector<libusb_device*> found = devices.with_ids(vendor_id, product_id);
    return found.empty() ? nullptr
                         : open_device(devices, found.front(), vendor_id, product_id, platform_);
}

namespace {

// The device's place, and its strings where it can be opened.
ListedDevice listed_device(libusb_device* device) {
    ListedDevice entry;
    entry.where = bus_address_of(device);
    entry.port = port_path_of(device);
    libusb_device_descriptor descriptor{};
    libusb_device_handle* handle = nullptr;
    if (libusb_get_device_descriptor(device, &descriptor) < 0 || libusb_open(device, &handle) < 0)
        return entry;
    entry.access = true;
    entry.product = string_descriptor(handle, descriptor.iProduct);
    entry.serial = string_descriptor(handle, descriptor.iSerialNumber);
    libusb_close(handle);
    return entry;
}

} // namespace

std::vector<ListedDevice> LibusbLayer::list(std::uint16_t vendor_id, std::uint16_t product_id) {
    const AttachedDevices devices;
    std::vector<ListedDevice> listed;
    for (libusb_device* device : devices.with_ids(vendor_id, product_id))
        listed.push_back(listed_device(device));
    return listed;
}

std::optional<ListedDevice> LibusbLayer::describe(std::uint16_t vendor_id, std::uint16_t product_id,
                                                  BusAddress where) {
    const AttachedDevices devices;
    for (libusb_device* device : devices.with_ids(vendor_id, product_id))
        if (bus_address_of(device) == where)
            return listed_device(device);
    return std::nullopt;
}

std::optional<std::string> LibusbLayer::port_of(std::uint16_t vendor_id, std::uint16_t product_id,
                                                BusAddress where) {
    const AttachedDevices devices;
    for (libusb_device* device : devices.with_ids(vendor_id, product_id))
        if (bus_address_of(device) == where)
            return port_path_of(device);
    return std::nullopt;
}

std::shared_ptr<DeviceHandle> LibusbLayer::open_at(std::uint16_t vendor_id,
                                                   std::uint16_t product_id, BusAddress where) {
    const AttachedDevices devices;
    for (libusb_device* device : devices.with_ids(vendor_id, product_id))
        if (bus_address_of(device) == where)
            return open_device(devices, device, vendor_id, product_id, platform_);
    return nullptr;
}

} // namespace vk35r
