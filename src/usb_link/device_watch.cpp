#include "usb_link/device_watch.h"

#include "usb_link/libusb_layer.h"

#include <libusb.h>

#include <algorithm>
#include <unistd.h>

namespace vk35r {
namespace {

// The longest one round of libusb's event handling waits.
constexpr std::chrono::microseconds kEventRound{100'000};

DeviceChange change_of(libusb_device* device, DeviceChange::Kind kind) {
    DeviceChange change{
        kind, {libusb_get_bus_number(device), libusb_get_device_address(device)}, {}};
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth > 0) {
        change.port = std::to_string(change.where.bus) + "-";
        for (int i = 0; i < depth; ++i)
            change.port += (i ? "." : "") + std::to_string(ports[i]);
    }
    return change;
}

int on_hotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* watch) {
    static_cast<DeviceWatch*>(watch)->add(
        change_of(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? DeviceChange::Kind::arrived
                                                                       : DeviceChange::Kind::left));
    return 0; // stay registered
}

bool same_device(const DeviceChange& one, const DeviceChange& other) {
    return one.where == other.where;
}

// The socket through which udev's daemon is controlled; it exists while the daemon runs.
constexpr const char* kUdevControl = "/run/udev/control";

} // namespace

bool DeviceWatch::hotplug_heard() {
#ifdef __linux__
    return access(kUdevControl, F_OK) == 0;
#else
    return true;
#endif
}

DeviceWatch::DeviceWatch(std::uint16_t vendor_id, std::uint16_t product_id, Method method)
    : vendor_id_(vendor_id)
    , product_id_(product_id) {
    libusb_context* context = shared_libusb_context();
    const bool has_hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    hotplug_ =
        has_hotplug && (method == Method::hotplug || (method == Method::best && hotplug_heard()));
    if (has_hotplug && method == Method::best && !hotplug_)
        polling_reason_ = "no udev daemon runs here, and libusb's hotplug notification hears "
                          "devices only through it";
    if (hotplug_) {
        // The devices attached now are reported from within the registration.
        if (const int rc = libusb_hotplug_register_callback(
                context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_ENUMERATE, vendor_id, product_id, LIBUSB_HOTPLUG_MATCH_ANY,
                on_hotplug, this, &callback_);
            rc < 0)
            throw_libusb_error(rc, "registering for hotplug notification");
    } else {
        thread_ = std::thread([this] { poll(); });
    }
}

DeviceWatch::~DeviceWatch() {
    if (hotplug_) {
        libusb_hotplug_deregister_callback(shared_libusb_context(), callback_);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::vector<DeviceChange> DeviceWatch::wait(std::chrono::milliseconds timeout) {
    if (hotplug_) {
        // The notification comes on the thread that handles libusb's events: this one, so that
        // it never runs beside this thread's own transfers.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto round = std::clamp(left, std::chrono::microseconds(0), kEventRound);
            timeval wait{0, static_cast<suseconds_t>(round.count())};
            libusb_handle_events_timeout_completed(shared_libusb_context(), &wait, nullptr);
            std::lock_guard lock(mutex_);
            if (!changes_.empty() || std::chrono::steady_clock::now() >= deadline)
                break;
        }
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, hotplug_ ? std::chrono::milliseconds(0) : timeout,
                      [this] { return !changes_.empty(); });
    std::vector<DeviceChange> changes(changes_.begin(), changes_.end());
    changes_.clear();
    return changes;
}

void DeviceWatch::add(DeviceChange change) {
    {
        std::lock_guard lock(mutex_);
        changes_.push_back(std::move(change));
    }
    changed_.notify_all();
}

void DeviceWatch::poll() {
    std::vector<DeviceChange> attached;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        std::vector<DeviceChange> now;
        libusb_device** list = nullptr;
        std::shared_ptr<libusb_context> context;
        ssize_t count = LIBUSB_ERROR_OTHER;
        try {
            context = current_libusb_context();
            count = libusb_get_device_list(context.get(), &list);
        } catch (const std::exception&) {
            // As a failed listing: the next round tries again.
        }
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                descriptor.idVendor == vendor_id_ && descriptor.idProduct == product_id_)
                now.push_back(change_of(list[i], DeviceChange::Kind::arrived));
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        // A failed listing changes nothing: the next round lists again.
        if (count >= 0) {
            for (DeviceChange& gone : attached)
                if (std::none_of(now.begin(), now.end(),
                                 [&](const auto& device) { return same_device(device, gone); })) {
                    gone.kind = DeviceChange::Kind::left;
                    add(gone);
                }
            for (const DeviceChange& device : now)
                if (std::none_of(attached.begin(), attached.end(),
                                 [&](const auto& known) { return same_device(known, device); }))
                    add(device);
            attached = std::move(now);
        }
        lock.lock();
        changed_.wait_for(lock, kPollInterval, [this] { return stopping_; });
    }
}

} // namespace vk35r
