#pragma once

#include <libusb.h>

#include <functional>

namespace vk35r {

// libusb_bulk_transfer on a handle of `context`, which also calls `started` once the transfer
// has been submitted and before it waits for it to end: the caller can use the time the bytes
// spend on the wire. Returns what libusb_bulk_transfer returns and sets `transferred` as it
// does. An exception from `started` cancels the transfer, waits for it to end and passes on.
int bulk_transfer_started(libusb_context* context, libusb_device_handle* handle,
                          unsigned char endpoint, unsigned char* data, int length, int* transferred,
                          unsigned timeout_ms, const std::function<void()>& started);

} // namespace vk35r
