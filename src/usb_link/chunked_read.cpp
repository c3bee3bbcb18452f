#include "usb_link/chunked_read.h"

#include "base/user_text.h"
#include "usb_link/endpoint_halts.h"
#include "usb_link/transfer_failure.h"

#include <algorithm>
#include <cstddef>
#include <span>

namespace vk35r {
namespace {

// A device that keeps answering reads with no bytes would otherwise hold the run in the read
// for ever. One empty read can be a zero-length packet that ends an earlier transfer; a few in
// a row mean that the reply is not coming, so the read ends as if its last attempt timed out.
constexpr int kMaxEmptyReadsInARow = 3;

} // namespace

QByteArray ChunkedRead::read(qsizetype expected_size, const Steps& steps) {
    QByteArray result(expected_size, Qt::Uninitialized);
    qsizetype received = 0;
    int empty_reads = 0;
    const auto log_received = [&] {
        steps.told(_(QStringLiteral("Read Data: lenth=%1 bytes").arg(received)));
    };
    const auto short_result = [&] {
        steps.told(_(QStringLiteral("Warning: Maximum retry attempts reached, received %1/%2 bytes")
                         .arg(received)
                         .arg(expected_size)));
        result.truncate(received);
        return result;
    };

    while (received < expected_size) {
        for (int attempt = 0;; ++attempt) {
            const qsizetype wanted = std::min<qsizetype>(packet_size_, expected_size - received);
            const std::span<std::byte> room(reinterpret_cast<std::byte*>(result.data()) + received,
                                            static_cast<std::size_t>(wanted));
            try {
                steps.before_transfer();
                clear_if_halted(handle_, endpoint_, halted_);
                const std::size_t got = handle_.bulk_read(endpoint_, room, timeout_ms_);
                received += static_cast<qsizetype>(got);
                empty_reads = got == 0 ? empty_reads + 1 : 0;
                log_received();
                break;
            } catch (const UsbTimeout& error) {
                // Bytes that arrived before the time-out belong to the reply; when they complete
                // it, there is nothing left to wait for.
                received += static_cast<qsizetype>(error.transferred());
                if (received == expected_size) {
                    log_received();
                    break;
                }
                if (attempt == max_retries_)
                    return short_result();
            } catch (const UsbError& error) {
                note_if_halted(error, endpoint_, halted_);
                // An error can come with the rest of the reply (an overflow, say): the reply is
                // complete all the same, and a retry would have nothing left to ask for.
                received += static_cast<qsizetype>(error.transferred());
                if (received == expected_size) {
                    log_received();
                    break;
                }
                if (attempt == max_retries_)
                    throw TransferFailure(_(QStringLiteral("Read failed.: %1").arg(text_of(error))),
                                          error);
                steps.told(
                    _(QStringLiteral("\nRetrying %1/%2...").arg(attempt + 1).arg(max_retries_)));
            }
        }
        if (empty_reads == kMaxEmptyReadsInARow)
            return short_result();
    }
    return result;
}

} // namespace vk35r
