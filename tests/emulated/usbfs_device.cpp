#include "usbfs_device.h"

#include "usb_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

namespace vk35r::emulated {
namespace {

// Capabilities of a current kernel; libusb sizes and flags its URBs after them.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

constexpr unsigned kInterface = 0;
constexpr char kKernelDriver[] = "usbtest";
constexpr char kUsbfsDriver[] = "usbfs";

// libusb polls the node, which umockdev makes a regular file and so always ready, and then
// reaps until nothing is left. Holding back an empty reap for this long while a transfer is
// in flight keeps that loop from burning a core without delaying any completion.
constexpr std::chrono::milliseconds kEmptyReapHold{1};

// How long `settle` waits for the worker thread before it gives up.
constexpr std::chrono::seconds kSettleLimit{5};

GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData* parent, std::size_t offset,
                                      std::size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, size, &error);
    if (error)
        g_error_free(error);
    return GObjectPtr<UMockdevIoctlData>(data);
}

template <class T> T* as(const GObjectPtr<UMockdevIoctlData>& data) {
    return reinterpret_cast<T*>(data->data);
}

} // namespace

UsbfsDevice::UsbfsDevice(const DeviceScript& script, std::function<void()> leave_bus)
    : script_(script)
    , leave_bus_(std::move(leave_bus))
    , protocol_(script)
    , driver_bound_(script.kernel_driver_bound) {}

UsbfsDevice::~UsbfsDevice() {
    if (worker_context_)
        g_main_context_unref(worker_context_);
}

void UsbfsDevice::serve(const std::shared_ptr<UsbfsDevice>& device, UMockdevIoctlBase* handler) {
    const auto release_reference = [](gpointer reference, GClosure*) {
        delete static_cast<std::shared_ptr<UsbfsDevice>*>(reference);
    };
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::on_ioctl),
                          new std::shared_ptr<UsbfsDevice>(device), release_reference,
                          GConnectFlags{});
    g_signal_connect_data(handler, "client-connected", G_CALLBACK(&UsbfsDevice::on_connected),
                          new std::shared_ptr<UsbfsDevice>(device), release_reference,
                          GConnectFlags{});
}

gboolean UsbfsDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    UsbfsDevice& device = **static_cast<std::shared_ptr<UsbfsDevice>*>(self);
    device.sweep_closed_clients();
    const Result result =
        device.dispatch(device.client_of(client), umockdev_ioctl_client_get_request(client),
                        umockdev_ioctl_client_get_arg(client));
    umockdev_ioctl_client_complete(client, result.value, result.error);
    return TRUE;
}

void UsbfsDevice::on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    (*static_cast<std::shared_ptr<UsbfsDevice>*>(self))->connect(client);
}

void UsbfsDevice::connect(UMockdevIoctlClient* client) {
    {
        std::lock_guard lock(context_mutex_);
        if (!worker_context_)
            worker_context_ = g_main_context_ref_thread_default();
    }
    sweep_closed_clients();
    clients_.push_back(
        {GObjectPtr<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient*>(g_object_ref(client))),
         false,
         {}});
    recorder_.record(DeviceEvent::opened);
}

UsbfsDevice::Client& UsbfsDevice::client_of(UMockdevIoctlClient* client) {
    const auto found = std::find_if(clients_.begin(), clients_.end(), [&](const Client& known) {
        return known.client.get() == client;
    });
    if (found != clients_.end())
        return *found;
    connect(client);
    return clients_.back();
}

void UsbfsDevice::sweep_closed_clients() {
    std::erase_if(clients_, [this](const Client& known) {
        if (umockdev_ioctl_client_get_connected(known.client.get()))
            return false;
        recorder_.record(DeviceEvent::closed);
        return true;
    });
}

void UsbfsDevice::disconnect() {
    std::lock_guard lock(leave_mutex_);
    gone_ = true;
    left_ = true;
}

void UsbfsDevice::disappear() {
    std::lock_guard lock(leave_mutex_);
    gone_ = true;
    if (!left_)
        leave_bus_();
    left_ = true;
}

void UsbfsDevice::settle() {
    GMainContext* context = nullptr;
    {
        std::lock_guard lock(context_mutex_);
        if (worker_context_)
            context = g_main_context_ref(worker_context_);
    }
    if (!context)
        return;
    struct Call {
        std::shared_ptr<UsbfsDevice> device;
        std::promise<void> done;
    };
    auto* call = new Call{shared_from_this(), {}};
    std::future<void> done = call->done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            call->device->sweep_closed_clients();
            call->done.set_value();
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    done.wait_for(kSettleLimit);
    g_main_context_unref(context);
}

UsbfsDevice::Result UsbfsDevice::dispatch(Client& client, unsigned long request,
                                          UMockdevIoctlData* arg) {
    if (gone_)
        return request == USBDEVFS_REAPURBNDELAY ? reap_after_disconnect(client, arg)
                                                 : Result{-1, ENODEV};
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const auto capabilities = resolve(arg, 0, sizeof(std::uint32_t));
        if (!capabilities)
            return {-1, EFAULT};
        *as<std::uint32_t>(capabilities) = kCapabilities;
        return {};
    }
    case USBDEVFS_GET_SPEED:
        return {script_.speed == BusSpeed::high ? USB_SPEED_HIGH : USB_SPEED_FULL, 0};
    case USBDEVFS_SETCONFIGURATION:
        return set_configuration(arg);
    case USBDEVFS_CLAIMINTERFACE:
        return claim(client, arg);
    case USBDEVFS_RELEASEINTERFACE:
        return release(client, arg);
    case USBDEVFS_GETDRIVER:
        return driver_name(client, arg);
    case USBDEVFS_IOCTL:
        return driver_control(arg);
    case USBDEVFS_SUBMITURB:
        return submit(client, arg);
    case USBDEVFS_DISCARDURB:
        return discard(client, arg);
    case USBDEVFS_REAPURBNDELAY:
        return reap(client, arg);
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        return {};
    default:
        return {-1, ENOTTY};
    }
}

UsbfsDevice::Result UsbfsDevice::set_configuration(UMockdevIoctlData* arg) {
    const auto value = resolve(arg, 0, sizeof(int));
    if (!value)
        return {-1, EFAULT};
    if (*as<int>(value) != kConfigurationValue)
        return {-1, EINVAL};
    // Like the kernel, refuse while any interface is bound, whether to a driver or to usbfs.
    if (driver_bound_ || interface_claimed())
        return {-1, EBUSY};
    recorder_.record(DeviceEvent::configured);
    return {};
}

UsbfsDevice::Result UsbfsDevice::claim(Client& client, UMockdevIoctlData* arg) {
    const auto number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return {-1, EFAULT};
    if (*as<unsigned>(number) != kInterface)
        return {-1, ENOENT};
    return claim_for(client) ? Result{} : Result{-1, EBUSY};
}

UsbfsDevice::Result UsbfsDevice::release(Client& client, UMockdevIoctlData* arg) {
    const auto number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return {-1, EFAULT};
    if (*as<unsigned>(number) != kInterface || !client.claimed)
        return {-1, EINVAL};
    client.claimed = false;
    recorder_.record(DeviceEvent::released);
    return {};
}

UsbfsDevice::Result UsbfsDevice::driver_name(const Client& client, UMockdevIoctlData* arg) {
    const auto query = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!query)
        return {-1, EFAULT};
    auto* driver = as<usbdevfs_getdriver>(query);
    const char* name = nullptr;
    if (driver->interface == kInterface && driver_bound_)
        name = kKernelDriver;
    else if (driver->interface == kInterface && (client.claimed || interface_claimed()))
        name = kUsbfsDriver;
    if (!name)
        return {-1, ENODATA};
    std::strncpy(driver->driver, name, sizeof driver->driver - 1);
    driver->driver[sizeof driver->driver - 1] = '\0';
    return {};
}

UsbfsDevice::Result UsbfsDevice::driver_control(UMockdevIoctlData* arg) {
    const auto control = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!control)
        return {-1, EFAULT};
    const auto* request = as<usbdevfs_ioctl>(control);
    if (request->ifno != static_cast<int>(kInterface))
        return {-1, EINVAL};
    if (request->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!driver_bound_)
            return {-1, ENODATA};
        driver_bound_ = false;
        recorder_.record(DeviceEvent::driver_detached);
        return {};
    }
    if (request->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        if (interface_claimed())
            return {-1, EBUSY};
        driver_bound_ = true;
        return {};
    }
    return {-1, ENOTTY};
}

bool UsbfsDevice::interface_claimed() const {
    return std::any_of(clients_.begin(), clients_.end(),
                       [](const Client& known) { return known.claimed; });
}

bool UsbfsDevice::claim_for(Client& client) {
    if (client.claimed)
        return true;
    if (driver_bound_ || interface_claimed())
        return false;
    client.claimed = true;
    recorder_.record(DeviceEvent::claimed);
    return true;
}

UsbfsDevice::Result UsbfsDevice::submit(Client& client, UMockdevIoctlData* arg) {
    auto urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data)
        return {-1, EFAULT};
    const auto* request = as<usbdevfs_urb>(urb_data);
    if (request->type != USBDEVFS_URB_TYPE_BULK || request->buffer_length < 0)
        return {-1, EINVAL};
    if (request->endpoint != kInEndpoint && request->endpoint != kOutEndpoint)
        return {-1, ENOENT};
    // The kernel claims the interface for a process that uses it without claiming it.
    if (!claim_for(client))
        return {-1, EBUSY};
    if (++transfers_ == script_.gone_at_transfer) {
        disappear();
        return {-1, ENODEV};
    }

    Urb urb;
    urb.endpoint = request->endpoint;
    urb.length = static_cast<std::size_t>(request->buffer_length);
    if (urb.length > 0) {
        urb.buffer_data = resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer), urb.length);
        if (!urb.buffer_data)
            return {-1, EFAULT};
    }
    urb.urb_data = std::move(urb_data);
    urb.record_index = recorder_.begin_transfer(urb.endpoint, urb.length);
    if (urb.endpoint == kOutEndpoint)
        write(urb);
    else
        read(urb);
    client.urbs.push_back(std::move(urb));
    return {};
}

void UsbfsDevice::write(Urb& urb) {
    ++writes_;
    const bool fails = script_.failing_write > 0 &&
                       (writes_ == script_.failing_write ||
                        (script_.write_fault_repeats && writes_ > script_.failing_write));
    if (fails) {
        // A low-level bus error, which libusb reports as LIBUSB_ERROR_IO, or a stall.
        finish(urb, 0, script_.write_fault == WriteFault::stall ? -EPIPE : -EPROTO,
               TransferEnd::failed);
        return;
    }
    std::size_t accepted = urb.length;
    if (writes_ == script_.partial_write)
        accepted = std::min(script_.partial_write_accepted, urb.length);
    const std::span<const std::uint8_t> bytes(urb.buffer_data ? urb.buffer_data->data : nullptr,
                                              accepted);
    recorder_.accept(bytes);
    protocol_.receive(bytes);
    if (writes_ == script_.partial_write) {
        // The device stops taking packets; the URB stays in flight until the host discards it.
        urb.actual = accepted;
        return;
    }
    finish(urb, accepted, 0, TransferEnd::completed);
}

void UsbfsDevice::read(Urb& urb) {
    const std::vector<std::uint8_t> reply = protocol_.read(urb.length);
    if (reply.empty())
        return;
    std::copy(reply.begin(), reply.end(), urb.buffer_data->data);
    finish(urb, reply.size(), 0, TransferEnd::completed);
}

void UsbfsDevice::finish(Urb& urb, std::size_t actual, int status, TransferEnd end) {
    urb.actual = actual;
    urb.status = status;
    urb.done = true;
    urb.ready_at = wire_time(actual);
    recorder_.end_transfer(urb.record_index, actual, end);
}

// When the last of `bytes` leaves the wire, given the transfers already on it.
UsbfsDevice::Clock::time_point UsbfsDevice::wire_time(std::size_t bytes) {
    const Clock::time_point start = std::max(Clock::now(), bus_free_at_);
    bus_free_at_ = start + script_.pace_per_byte * static_cast<long>(bytes);
    return bus_free_at_;
}

UsbfsDevice::Result UsbfsDevice::discard(Client& client, UMockdevIoctlData* arg) {
    // The argument is the address of the URB itself, not a pointer to be resolved.
    const auto address = *reinterpret_cast<const unsigned long*>(arg->data);
    const auto urb = std::find_if(client.urbs.begin(), client.urbs.end(), [&](const Urb& known) {
        return known.urb_data->client_addr == address;
    });
    if (urb == client.urbs.end() || urb->done)
        return {-1, EINVAL};
    urb->status = -ENOENT;
    urb->done = true;
    urb->ready_at = Clock::now();
    recorder_.end_transfer(urb->record_index, urb->actual, TransferEnd::cancelled);
    return {};
}

UsbfsDevice::Result UsbfsDevice::reap(Client& client, UMockdevIoctlData* arg) {
    const auto ready = [&client] {
        const Clock::time_point now = Clock::now();
        return std::find_if(client.urbs.begin(), client.urbs.end(),
                            [&](const Urb& urb) { return urb.done && urb.ready_at <= now; });
    };
    if (auto urb = ready(); urb != client.urbs.end())
        return hand_over(client, urb, arg);
    if (client.urbs.empty())
        return {-1, EAGAIN};
    Clock::time_point until = Clock::now() + kEmptyReapHold;
    for (const Urb& urb : client.urbs)
        if (urb.done)
            until = std::min(until, urb.ready_at);
    std::this_thread::sleep_until(until);
    if (auto urb = ready(); urb != client.urbs.end())
        return hand_over(client, urb, arg);
    return {-1, EAGAIN};
}

UsbfsDevice::Result UsbfsDevice::reap_after_disconnect(Client& client, UMockdevIoctlData* arg) {
    if (client.urbs.empty())
        return {-1, ENODEV};
    Urb& urb = client.urbs.front();
    if (!urb.done)
        finish(urb, urb.actual, -ENODEV, TransferEnd::failed);
    return hand_over(client, client.urbs.begin(), arg);
}

UsbfsDevice::Result UsbfsDevice::hand_over(Client& client, std::deque<Urb>::iterator urb,
                                           UMockdevIoctlData* arg) {
    const auto pointer = resolve(arg, 0, sizeof(void*));
    if (!pointer)
        return {-1, EFAULT};
    auto* reaped = as<usbdevfs_urb>(urb->urb_data);
    reaped->status = urb->status;
    reaped->actual_length = static_cast<int>(urb->actual);
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb->urb_data.get());
    client.urbs.erase(urb);
    return {};
}

} // namespace vk35r::emulated
