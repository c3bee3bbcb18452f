#include "base/user_text.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/transfer_failure.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

namespace vk35r {
namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferTypeBulk = 0x02;

// A device that keeps answering reads with no bytes would otherwise hold the run in the read
// for ever. One empty read can be a zero-length packet that ends an earlier transfer; a few in
// a row mean that the reply is not coming, so the read ends as if its last attempt timed out.
constexpr int kMaxEmptyReadsInARow = 3;

DeviceHandle& require(const std::shared_ptr<DeviceHandle>& handle) {
    if (!handle)
        throw std::runtime_error("No USB device handle is held");
    return *handle;
}

bool is_stall(const UsbFailure& error) {
    return dynamic_cast<const UsbStall*>(&error) != nullptr;
}

// A stalled endpoint stays halted until the host clears it. The halt is kept with the run's
// device whatever became of the transfer that stalled (it failed on its last attempt, say, or its
// bytes completed the chunk or the reply), and the next transfer on that endpoint, in the same
// call or a later one, clears it first, as a part of its attempt.
void note_if_halted(const UsbFailure& error, std::uint8_t endpoint,
                    std::set<std::uint8_t>& halted) {
    if (is_stall(error))
        halted.insert(endpoint);
}

void clear_if_halted(DeviceHandle& handle, std::uint8_t endpoint, std::set<std::uint8_t>& halted) {
    if (!halted.contains(endpoint))
        return;
    handle.clear_halt(endpoint);
    halted.erase(endpoint);
}

} // namespace

void USBUpdaterTool::stop_point() const {
    if (stop_requested_)
        throw RunStopped{};
}

std::pair<std::uint8_t, std::uint8_t> USBUpdaterTool::_auto_detect_endpoints() {
    std::uint8_t in = 0;
    std::uint8_t out = 0;
    for (const EndpointDescriptor& endpoint : require(run_device).interface0_endpoints()) {
        if ((endpoint.attributes & kTransferTypeMask) != kTransferTypeBulk)
            continue;
        (endpoint.address & kDirectionIn ? in : out) = endpoint.address;
    }
    if (in == 0 || out == 0)
        throw std::runtime_error("Bulk endpoints not found");
    return {in, out};
}

QByteArray USBUpdaterTool::read_large_data(qsizetype expected_size, unsigned timeout,
                                           int max_retries) {
    DeviceHandle& handle = require(run_device);
    QByteArray result(expected_size, Qt::Uninitialized);
    qsizetype received = 0;
    int empty_reads = 0;
    const auto log_received = [&] {
        log_message(_(QStringLiteral("Read Data: lenth=%1 bytes").arg(received)));
    };
    const auto short_result = [&] {
        log_message(
            _(QStringLiteral("Warning: Maximum retry attempts reached, received %1/%2 bytes")
                  .arg(received)
                  .arg(expected_size)));
        result.truncate(received);
        return result;
    };

    while (received < expected_size) {
        for (int attempt = 0;; ++attempt) {
            const qsizetype wanted = std::min<qsizetype>(max_packet_size, expected_size - received);
            const std::span<std::byte> room(reinterpret_cast<std::byte*>(result.data()) + received,
                                            static_cast<std::size_t>(wanted));
            try {
                stop_point();
                clear_if_halted(handle, in_ep, halted_endpoints);
                const std::size_t got = handle.bulk_read(in_ep, room, timeout);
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
                if (attempt == max_retries)
                    return short_result();
            } catch (const UsbError& error) {
                note_if_halted(error, in_ep, halted_endpoints);
                // An error can come with the rest of the reply (an overflow, say): the reply is
                // complete all the same, and a retry would have nothing left to ask for.
                received += static_cast<qsizetype>(error.transferred());
                if (received == expected_size) {
                    log_received();
                    break;
                }
                if (attempt == max_retries)
                    throw TransferFailure(_(QStringLiteral("Read failed.: %1").arg(text_of(error))),
                                          error);
                log_message(
                    _(QStringLiteral("\nRetrying %1/%2...").arg(attempt + 1).arg(max_retries)));
            }
        }
        if (empty_reads == kMaxEmptyReadsInARow)
            return short_result();
    }
    return result;
}

qint64 USBUpdaterTool::write_large_data(QByteArrayView data, unsigned timeout, int max_retries) {
    DeviceHandle& handle = require(run_device);
    const qsizetype count = (data.size() + max_packet_size - 1) / max_packet_size;
    // A chunk's progress line is handed over once the next transfer is on its way, so that the
    // screen draws it while the bytes are on the wire, not while the transfer is being started;
    // the line after it waits for it to be drawn. Anything else the run shows comes after it.
    struct ProgressLine {
        int sent;
        QString text;
    };
    std::optional<ProgressLine> waiting_line;
    const auto hand_over_line = [&] {
        if (auto line = std::exchange(waiting_line, std::nullopt))
            ui_->post([this, line = std::move(*line)] { show_progress(line.text, line.sent); });
    };
    const auto count_sent = [&](std::size_t sent) {
        hand_over_line();
        total_sent += static_cast<qint64>(sent);
        const double percent =
            static_cast<double>(total_sent) / static_cast<double>(total_size) * 100.0;
        waiting_line = ProgressLine{static_cast<int>(total_sent),
                                    _(QStringLiteral("Write Progress: %1/%2 (%3%)")
                                          .arg(total_sent)
                                          .arg(total_size)
                                          .arg(percent, 0, 'f', 1))};
    };

    try {
        for (qsizetype n = 1; n <= count; ++n) {
            const qsizetype offset = (n - 1) * max_packet_size;
            const QByteArrayView chunk =
                data.sliced(offset, std::min<qsizetype>(max_packet_size, data.size() - offset));
            qsizetype done = 0;
            int attempt = 0;
            // A chunk ends when all of it went out: bytes a failed or short write already delivered
            // are counted and never sent again, so the device sees every byte exactly once.
            while (done < chunk.size()) {
                const auto rest = std::as_bytes(
                    std::span(chunk.data() + done, static_cast<std::size_t>(chunk.size() - done)));
                try {
                    stop_point();
                    clear_if_halted(handle, out_ep, halted_endpoints);
                    const std::size_t sent =
                        handle.bulk_write(out_ep, rest, timeout, hand_over_line);
                    if (sent == 0)
                        throw UsbError("the device accepted none of the bytes", 0);
                    count_sent(sent);
                    done += static_cast<qsizetype>(sent);
                } catch (const UsbFailure& error) {
                    note_if_halted(error, out_ep, halted_endpoints);
                    if (error.transferred() > 0) {
                        count_sent(error.transferred());
                        done += static_cast<qsizetype>(error.transferred());
                        if (done == chunk.size())
                            break;
                    }
                    if (attempt == max_retries)
                        throw TransferFailure(_(QStringLiteral("Write failed: %1 (Block %2/%3)")
                                                    .arg(text_of(error))
                                                    .arg(n)
                                                    .arg(count)),
                                              error);
                    ++attempt;
                    hand_over_line();
                    log_message(_(QStringLiteral("\nBlock %1 Retrying %2/%3...")
                                      .arg(n)
                                      .arg(attempt)
                                      .arg(max_retries)));
                }
            }
        }
    } catch (const WindowClosed&) {
        throw;
    } catch (...) {
        // A failure or a stop comes after the line of the bytes that did reach the device.
        hand_over_line();
        throw;
    }
    hand_over_line();
    // Whatever follows the transfer comes after its last line on the screen.
    ui_->settle();
    return total_sent;
}

} // namespace vk35r
