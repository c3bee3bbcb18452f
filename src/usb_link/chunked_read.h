#pragma once

#include "usb_link/usb_layer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <set>

namespace vk35r {

// Reads a reply of a known size from a bulk IN endpoint, at most `packet_size` bytes a read, and
// tries a read again up to `max_retries` times when it fails. Bytes that came with a failure
// belong to the reply. An endpoint that stalled is noted in `halted` and cleared before its next
// read. It shows nothing itself: its caller is told of each step.
class ChunkedRead {
public:
    struct Steps {
        // Before every read; what it throws ends the read (a stop, say).
        std::function<void()> before_transfer;
        // A line for the log: the bytes received so far, a retry, or a reply cut short.
        std::function<void(const QString& line)> told;
    };

    ChunkedRead(DeviceHandle& handle, std::uint8_t endpoint, std::set<std::uint8_t>& halted,
                qsizetype packet_size, unsigned timeout_ms, int max_retries)
        : handle_(handle)
        , endpoint_(endpoint)
        , halted_(halted)
        , packet_size_(packet_size)
        , timeout_ms_(timeout_ms)
        , max_retries_(max_retries) {}

    // The reply, shorter than `expected_size` when a read timed out on its last attempt or the
    // device kept sending nothing. Throws TransferFailure when a read failed otherwise on its last
    // attempt, and passes on what a step or the handle throws that is not a failure of the USB
    // layer.
    QByteArray read(qsizetype expected_size, const Steps& steps);

private:
    DeviceHandle& handle_;
    const std::uint8_t endpoint_;
    std::set<std::uint8_t>& halted_;
    const qsizetype packet_size_;
    const unsigned timeout_ms_;
    const int max_retries_;
};

} // namespace vk35r
