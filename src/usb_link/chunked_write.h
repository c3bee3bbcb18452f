#pragma once

#include "usb_link/usb_layer.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

namespace vk35r {

// Writes a byte string to a bulk OUT endpoint in chunks of at most `chunk_size` bytes, and tries
// a chunk's transfer again up to `max_retries` times when it fails. A chunk ends when all of it
// went out: bytes a failed or short write already delivered are counted and never sent again, so
// the device sees every byte exactly once. An endpoint that stalled is noted in `halted` and
// cleared before its next transfer. It shows nothing itself: its caller is told of each step.
class ChunkedWrite {
public:
    struct Steps {
        // Before every transfer; what it throws ends the write (a stop, say).
        std::function<void()> before_transfer;
        // A transfer's bytes are on their way, and the write waits for them to arrive.
        std::function<void()> started;
        // The device accepted `count` more bytes.
        std::function<void(std::size_t count)> accepted;
        // A chunk's transfer failed and is tried again: the line that says so.
        std::function<void(const QString& line)> retrying;
    };

    ChunkedWrite(DeviceHandle& handle, std::uint8_t endpoint, std::set<std::uint8_t>& halted,
                 qsizetype chunk_size, unsigned timeout_ms, int max_retries)
        : handle_(handle)
        , endpoint_(endpoint)
        , halted_(halted)
        , chunk_size_(chunk_size)
        , timeout_ms_(timeout_ms)
        , max_retries_(max_retries) {}

    // Throws TransferFailure when a chunk failed on its last attempt, and passes on what a step
    // or the handle throws that is not a failure of the USB layer.
    void write(QByteArrayView data, const Steps& steps);

private:
    // Chunk `n` of `count`.
    void write_chunk(QByteArrayView chunk, qsizetype n, qsizetype count, const Steps& steps);

    DeviceHandle& handle_;
    const std::uint8_t endpoint_;
    std::set<std::uint8_t>& halted_;
    const qsizetype chunk_size_;
    const unsigned timeout_ms_;
    const int max_retries_;
};

} // namespace vk35r
