#include "usb_link/chunked_write.h"

#include "base/user_text.h"
#include "usb_link/endpoint_halts.h"
#include "usb_link/transfer_failure.h"

#include <algorithm>
#include <span>

namespace vk35r {

void ChunkedWrite::write(QByteArrayView data, const Steps& steps) {
    const qsizetype count = (data.size() + chunk_size_ - 1) / chunk_size_;
    for (qsizetype n = 1; n <= count; ++n) {
        const qsizetype offset = (n - 1) * chunk_size_;
        write_chunk(data.sliced(offset, std::min<qsizetype>(chunk_size_, data.size() - offset)), n,
                    count, steps);
    }
}

void ChunkedWrite::write_chunk(QByteArrayView chunk, qsizetype n, qsizetype count,
                               const Steps& steps) {
    qsizetype done = 0;
    int attempt = 0;
    while (done < chunk.size()) {
        const auto rest = std::as_bytes(
            std::span(chunk.data() + done, static_cast<std::size_t>(chunk.size() - done)));
        try {
            steps.before_transfer();
            clear_if_halted(handle_, endpoint_, halted_);
            const std::size_t sent =
                handle_.bulk_write(endpoint_, rest, timeout_ms_, steps.started);
            if (sent == 0)
                throw UsbError("the device accepted none of the bytes", 0);
            steps.accepted(sent);
            done += static_cast<qsizetype>(sent);
        } catch (const UsbFailure& error) {
            note_if_halted(error, endpoint_, halted_);
            if (error.transferred() > 0) {
                steps.accepted(error.transferred());
                done += static_cast<qsizetype>(error.transferred());
                if (done == chunk.size())
                    break;
            }
            if (attempt == max_retries_)
                throw TransferFailure(_(QStringLiteral("Write failed: %1 (Block %2/%3)")
                                            .arg(text_of(error))
                                            .arg(n)
                                            .arg(count)),
                                      error);
            ++attempt;
            steps.retrying(_(QStringLiteral("\nBlock %1 Retrying %2/%3...")
                                 .arg(n)
                                 .arg(attempt)
                                 .arg(max_retries_)));
        }
    }
}

} // namespace vk35r
