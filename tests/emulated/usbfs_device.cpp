#include "usbfs_device.h"

#include "ioctl_data.h"
#include "usb_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace vk35r::emulated {
namespace {

// Capabilities of a current kernel; libusb sizes and flags its URBs after them.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

constexpr char kKernelDriver[] = "usbtest";
constexpr char kUsbfsDriver[] = "usbfs";

// How long `settle` waits for the worker thread before it gives up.
constexpr std::chrono::seconds kSettleLimit{5};

// Taken by `settle` once its call is made, and by the worker thread before it reads the call.
std::mutex handoff_mutex;

} // namespace

UsbfsDevice::UsbfsDevice(const DeviceScript& script, std::string serial,
                         std::function<void()> leave_bus)
    : script_(script)
    , serial_(std::move(serial))
    , leave_bus_(std::move(leave_bus))
    , protocol_(script, recorder_)
    , driver_bound_(script.kernel_driver_bound)
    , wire_faults_(script.wire_faults)
    , reply_faults_(script.reply_faults) {}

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
    // GLib hands the call over under locks the race checkers cannot see; this one they can.
    { const std::lock_guard handed_over(handoff_mutex); }
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            { const std::lock_guard handed_over(handoff_mutex); }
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
        return driver_name(arg);
    case USBDEVFS_IOCTL:
        return driver_control(arg);
    case USBDEVFS_SUBMITURB:
        return submit(client, arg);
    case USBDEVFS_DISCARDURB:
        return discard(client, arg);
    case USBDEVFS_REAPURBNDELAY:
        return reap(client, arg);
    case USBDEVFS_CLEAR_HALT:
        return clear_halt(arg);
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
    // Setting a configuration resets its endpoints, halts included.
    halted_.clear();
    recorder_.record(DeviceEvent::configured);
    return {};
}

UsbfsDevice::Result UsbfsDevice::claim(Client& client, UMockdevIoctlData* arg) {
    const auto number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return {-1, EFAULT};
    if (*as<unsigned>(number) != interface_number())
        return {-1, ENOENT};
    return claim_for(client) ? Result{} : Result{-1, EBUSY};
}

UsbfsDevice::Result UsbfsDevice::release(Client& client, UMockdevIoctlData* arg) {
    const auto number = resolve(arg, 0, sizeof(unsigned));
    if (!number)
        return {-1, EFAULT};
    if (*as<unsigned>(number) != interface_number() || !client.claimed)
        return {-1, EINVAL};
    client.claimed = false;
    recorder_.record(DeviceEvent::released);
    return {};
}

UsbfsDevice::Result UsbfsDevice::driver_name(UMockdevIoctlData* arg) {
    const auto query = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!query)
        return {-1, EFAULT};
    auto* driver = as<usbdevfs_getdriver>(query);
    const char* name = nullptr;
    if (driver->interface == interface_number() && driver_bound_)
        name = kKernelDriver;
    else if (driver->interface == interface_number() && interface_claimed())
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
    if (request->ifno != script_.interface_number)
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

} // namespace vk35r::emulated
