#pragma once

// Access to an ioctl's argument in the client's memory, through umockdev.

#include "gobject_ptr.h"

#include <umockdev.h>

#include <cstddef>

namespace vk35r::emulated {

// A local copy of `size` bytes at the pointer found at `offset` in `parent`; null when the
// client's memory cannot be read. Changes to the copy go back to the client when the ioctl
// completes.
inline GObjectPtr<UMockdevIoctlData> resolve(UMockdevIoctlData* parent, std::size_t offset,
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

} // namespace vk35r::emulated
