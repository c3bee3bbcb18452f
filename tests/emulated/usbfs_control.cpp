// The control transfers of UsbfsDevice: the device answers requests for its string
// descriptors and stalls every other request. They are not part of the recorded wire.

#include "ioctl_data.h"
#include "usb_descriptors.h"
#include "usbfs_device.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace vk35r::emulated {

UsbfsDevice::Result UsbfsDevice::submit_control(Client& client,
                                                GObjectPtr<UMockdevIoctlData> urb_data) {
    const auto* request = as<usbdevfs_urb>(urb_data);
    if (request->endpoint != 0 || request->buffer_length < int{sizeof(usb_ctrlrequest)})
        return {-1, EINVAL};
    Urb urb;
    urb.endpoint = 0;
    urb.length = static_cast<std::size_t>(request->buffer_length);
    urb.buffer_data = resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer), urb.length);
    if (!urb.buffer_data)
        return {-1, EFAULT};
    urb.urb_data = std::move(urb_data);

    // The setup packet comes first in the buffer, little-endian; the data stage follows it.
    const std::uint8_t* setup = urb.buffer_data->data;
    const auto word = [setup](std::size_t at) {
        return static_cast<std::uint16_t>(setup[at] | setup[at + 1] << 8);
    };
    if (script_.silent_control) {
        // Pending until the host gives up on it and discards it.
        client.urbs.push_back(std::move(urb));
        return {};
    }
    std::vector<std::uint8_t> answer;
    const bool serial_hidden = script_.unreadable_serial && setup[2] == kSerialString;
    const std::size_t asked = std::min<std::size_t>(word(6), urb.length - sizeof(usb_ctrlrequest));
    if (script_.garbage_control)
        answer.assign(asked, 0xa5); // neither a descriptor's length nor its type
    else if (setup[0] == USB_DIR_IN && setup[1] == USB_REQ_GET_DESCRIPTOR &&
             setup[3] == USB_DT_STRING && !serial_hidden)
        answer = string_descriptor(setup[2], serial_, script_.odd_strings);
    if (script_.long_replies && !answer.empty())
        answer.resize(std::max(answer.size(), asked + kLongReplyExtra), 0xee);
    urb.done = true;
    urb.ready_at = Clock::now();
    if (answer.empty()) {
        urb.status = -EPIPE;
    } else {
        urb.actual = std::min(answer.size(), asked);
        std::copy_n(answer.begin(), urb.actual, urb.buffer_data->data + sizeof(usb_ctrlrequest));
        // More than was asked for: the host controller keeps what fits and reports babble.
        if (answer.size() > asked)
            urb.status = -EOVERFLOW;
    }
    client.urbs.push_back(std::move(urb));
    return {};
}

} // namespace vk35r::emulated
