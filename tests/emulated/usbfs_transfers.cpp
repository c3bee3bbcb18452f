// The bulk transfers of UsbfsDevice: URBs submitted, completed, discarded and reaped, at the
// pace the script sets.

#include "ioctl_data.h"
#include "usb_descriptors.h"
#include "usbfs_device.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

namespace vk35r::emulated {
namespace {

// libusb polls the node, which umockdev makes a regular file and so always ready, and then
// reaps until nothing is left. Holding back an empty reap for this long while a transfer is
// in flight keeps that loop from burning a core without delaying any completion.
constexpr std::chrono::milliseconds kEmptyReapHold{1};

} // namespace

UsbfsDevice::Result UsbfsDevice::submit(Client& client, UMockdevIoctlData* arg) {
    auto urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data)
        return {-1, EFAULT};
    const auto* request = as<usbdevfs_urb>(urb_data);
    if (request->type == USBDEVFS_URB_TYPE_CONTROL)
        return submit_control(client, std::move(urb_data));
    if (request->type != USBDEVFS_URB_TYPE_BULK || request->buffer_length < 0)
        return {-1, EINVAL};
    // An endpoint the device lacks, or one that can carry nothing, which Linux skips.
    const bool has_endpoint =
        request->endpoint == kInEndpoint    ? script_.endpoints != EndpointSet::out_only
        : request->endpoint == kOutEndpoint ? script_.endpoints != EndpointSet::in_only
                                            : false;
    if (!has_endpoint || script_.max_packet == 0)
        return {-1, ENOENT};
    // The kernel claims the interface for a process that uses it without claiming it.
    if (!claim_for(client))
        return {-1, EBUSY};
    if (++transfers_ == script_.gone_at_transfer) {
        recorder_.record(StruckFault::gone);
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
    if (halted_.contains(urb.endpoint))
        finish(urb, 0, -EPIPE, TransferEnd::failed);
    else if (urb.endpoint == kOutEndpoint)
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
    if (fails && script_.write_fault == WriteFault::stall) {
        recorder_.record(StruckFault::write_stall);
        stall(urb);
        return;
    }
    if (fails) {
        // A low-level bus error, which libusb reports as LIBUSB_ERROR_IO.
        recorder_.record(StruckFault::write_error);
        finish(urb, 0, -EPROTO, TransferEnd::failed);
        return;
    }
    if (writes_ == script_.partial_write) {
        // The device stops taking packets; the URB stays in flight until the host discards it.
        recorder_.record(StruckFault::partial_write);
        accept(urb, std::min(script_.partial_write_accepted, urb.length));
        return;
    }
    if (strike_wire_fault(urb))
        return;
    accept(urb, urb.length);
    finish(urb, urb.length, 0, TransferEnd::completed);
}

// Takes the first `count` bytes of the URB.
void UsbfsDevice::accept(Urb& urb, std::size_t count) {
    const std::span<const std::uint8_t> bytes(urb.buffer_data ? urb.buffer_data->data : nullptr,
                                              count);
    recorder_.accept(bytes);
    protocol_.receive(bytes);
    accepted_ += count;
    urb.actual = count;
}

void UsbfsDevice::read(Urb& urb) {
    if (++reads_ == script_.stalling_read) {
        recorder_.record(StruckFault::read_stall);
        stall(urb);
        return;
    }
    if (!strike_reply_fault(urb))
        serve_reply(urb);
}

void UsbfsDevice::serve_reply(Urb& urb) {
    std::vector<std::uint8_t> reply = protocol_.read(urb.length);
    if (reply.empty())
        return;
    if (script_.long_replies) {
        reply.insert(reply.end(), kLongReplyExtra, 0xee);
        if (reply.size() > urb.length) {
            std::copy_n(reply.begin(), urb.length, urb.buffer_data->data);
            finish(urb, urb.length, -EOVERFLOW, TransferEnd::failed);
            return;
        }
    }
    std::copy(reply.begin(), reply.end(), urb.buffer_data->data);
    finish(urb, reply.size(), 0, TransferEnd::completed);
}

// A reply that was not ready when the host asked for it goes to the oldest read still waiting.
void UsbfsDevice::serve_pending_read(Client& client) {
    const auto waiting = std::find_if(client.urbs.begin(), client.urbs.end(), [](const Urb& urb) {
        return !urb.done && urb.endpoint == kInEndpoint;
    });
    if (waiting != client.urbs.end())
        serve_reply(*waiting);
}

void UsbfsDevice::finish(Urb& urb, std::size_t actual, int status, TransferEnd end) {
    urb.actual = actual;
    urb.status = status;
    urb.done = true;
    urb.ready_at = wire_time(actual);
    recorder_.end_transfer(urb.record_index, actual, end);
}

void UsbfsDevice::stall(Urb& urb) {
    halted_.insert(urb.endpoint);
    finish(urb, 0, -EPIPE, TransferEnd::failed);
}

// When the last of `bytes` leaves the wire, given the transfers already on it.
UsbfsDevice::Clock::time_point UsbfsDevice::wire_time(std::size_t bytes) {
    const Clock::time_point start = std::max(Clock::now(), bus_free_at_);
    bus_free_at_ = start + script_.pace_per_byte * static_cast<long>(bytes);
    return bus_free_at_;
}

UsbfsDevice::Result UsbfsDevice::clear_halt(UMockdevIoctlData* arg) {
    const auto endpoint = resolve(arg, 0, sizeof(unsigned));
    if (!endpoint)
        return {-1, EFAULT};
    const unsigned address = *as<unsigned>(endpoint);
    if (address != kInEndpoint && address != kOutEndpoint)
        return {-1, ENOENT};
    halted_.erase(static_cast<std::uint8_t>(address));
    recorder_.record(DeviceEvent::halt_cleared);
    return {};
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
    // Control transfers are not part of the recorded wire.
    if (urb->endpoint != 0)
        recorder_.end_transfer(urb->record_index, urb->actual, TransferEnd::cancelled);
    return {};
}

UsbfsDevice::Result UsbfsDevice::reap(Client& client, UMockdevIoctlData* arg) {
    serve_pending_read(client);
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
    serve_pending_read(client);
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
