// The faults of UsbfsDevice that the script places on the OUT wire and on the replies: each
// strikes a transfer when the host reaches the place it was put at.

#include "usbfs_device.h"

#include <algorithm>
#include <cerrno>

namespace vk35r::emulated {

bool UsbfsDevice::strike_wire_fault(Urb& urb) {
    // Of the faults placed within the bytes this write carries, the first on the wire strikes.
    const std::size_t start = accepted_;
    auto fault = wire_faults_.end();
    for (auto placed = wire_faults_.begin(); placed != wire_faults_.end(); ++placed)
        if (placed->at >= start && placed->at - start < urb.length &&
            (fault == wire_faults_.end() || placed->at < fault->at))
            fault = placed;
    if (fault == wire_faults_.end())
        return false;
    const WireFault struck = *fault;
    wire_faults_.erase(fault);

    const std::size_t before = struck.at - start;
    switch (struck.kind) {
    case WireFaultKind::error_once:
        recorder_.record(StruckFault::write_error);
        finish(urb, 0, -EPROTO, TransferEnd::failed);
        break;
    case WireFaultKind::stall_once:
        recorder_.record(StruckFault::write_stall);
        stall(urb);
        break;
    case WireFaultKind::short_write:
        recorder_.record(StruckFault::short_write);
        accept(urb, before);
        finish(urb, before, 0, TransferEnd::completed);
        break;
    case WireFaultKind::partial_write:
        // The URB stays in flight until the host discards it.
        recorder_.record(StruckFault::partial_write);
        accept(urb, before);
        break;
    case WireFaultKind::stall_after:
        recorder_.record(StruckFault::write_stall);
        accept(urb, before + 1);
        halted_.insert(urb.endpoint);
        finish(urb, before + 1, -EPIPE, TransferEnd::failed);
        break;
    }
    return true;
}

bool UsbfsDevice::strike_reply_fault(Urb& urb) {
    const int step = protocol_.reply_step();
    if (step == 0)
        return false;
    ReplyFaults& faults = reply_faults_[static_cast<std::size_t>(step - 1)];
    if (faults.error_once) {
        faults.error_once = false;
        recorder_.record(StruckFault::read_error);
        finish(urb, 0, -EPROTO, TransferEnd::failed);
        return true;
    }
    if (faults.stall_once) {
        faults.stall_once = false;
        recorder_.record(StruckFault::read_stall);
        stall(urb);
        return true;
    }
    if (faults.empty_reads > 0) {
        --faults.empty_reads;
        recorder_.record(StruckFault::empty_read);
        finish(urb, 0, 0, TransferEnd::completed);
        return true;
    }
    if (faults.stall_with_reply) {
        const std::vector<std::uint8_t> reply = protocol_.read(urb.length);
        if (reply.empty())
            return false;
        faults.stall_with_reply = false;
        recorder_.record(StruckFault::read_stall);
        std::copy(reply.begin(), reply.end(), urb.buffer_data->data);
        halted_.insert(urb.endpoint);
        finish(urb, reply.size(), -EPIPE, TransferEnd::failed);
        return true;
    }
    return false;
}

} // namespace vk35r::emulated
