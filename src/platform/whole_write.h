#pragma once

#include <QByteArrayView>

namespace vk35r {

// Writes all of `bytes` to `fd`, however many writes it takes: an interrupted write is made
// again, and a descriptor that cannot take more yet (non-blocking) is waited for. False, with
// errno set, when the descriptor failed; part of the bytes may have been written then.
bool write_whole(int fd, QByteArrayView bytes);

} // namespace vk35r
