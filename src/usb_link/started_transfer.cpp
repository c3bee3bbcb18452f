#include "usb_link/started_transfer.h"

#include <memory>

namespace vk35r {
namespace {

struct TransferDeleter {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using Transfer = std::unique_ptr<libusb_transfer, TransferDeleter>;

void LIBUSB_CALL mark_ended(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = 1;
}

// Runs libusb's event handling until the transfer has ended, as its blocking transfers do.
void wait_until_ended(libusb_context* context, libusb_transfer& transfer, int& ended) {
    while (!ended) {
        const int rc = libusb_handle_events_completed(context, &ended);
        if (rc == LIBUSB_ERROR_INTERRUPTED)
            continue;
        if (rc < 0) {
            // Event handling failed: the transfer is cancelled, and its end still awaited.
            libusb_cancel_transfer(&transfer);
            continue;
        }
    }
}

int error_of(const libusb_transfer& transfer) {
    switch (transfer.status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}

} // namespace

int bulk_transfer_started(libusb_context* context, libusb_device_handle* handle,
                          unsigned char endpoint, unsigned char* data, int length, int* transferred,
                          unsigned timeout_ms, const std::function<void()>& started) {
    *transferred = 0;
    const Transfer transfer(libusb_alloc_transfer(0));
    if (!transfer)
        return LIBUSB_ERROR_NO_MEM;
    int ended = 0;
    libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, mark_ended, &ended,
                              timeout_ms);
    if (const int rc = libusb_submit_transfer(transfer.get()); rc < 0)
        return rc;
    try {
        if (started)
            started();
    } catch (...) {
        libusb_cancel_transfer(transfer.get());
        wait_until_ended(context, *transfer, ended);
        throw;
    }
    wait_until_ended(context, *transfer, ended);
    *transferred = transfer->actual_length;
    return error_of(*transfer);
}

} // namespace vk35r
