#include "base/user_text.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/chunked_read.h"
#include "usb_link/chunked_write.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace vk35r {
namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferTypeBulk = 0x02;

DeviceHandle& require(const std::shared_ptr<DeviceHandle>& handle) {
    if (!handle)
        throw std::runtime_error("No USB device handle is held");
    return *handle;
}

// A chunk's progress line is handed over once the next transfer is on its way, so that the
// screen draws it while the bytes are on the wire, not while the transfer is being started; the
// line after it waits for it to be drawn. Anything else the run shows comes after it.
class ProgressLines {
public:
    ProgressLines(USBUpdaterTool& tool, UiThread& ui)
        : tool_(tool)
        , ui_(ui) {}

    // The device accepted `sent` more bytes of the run: the line before is handed over, and
    // this one waits for the next transfer.
    void count(std::size_t sent) {
        hand_over();
        tool_.total_sent += static_cast<qint64>(sent);
        const double percent =
            static_cast<double>(tool_.total_sent) / static_cast<double>(tool_.total_size) * 100.0;
        waiting_ =
            Line{static_cast<int>(tool_.total_sent), _(QStringLiteral("Write Progress: %1/%2 (%3%)")
                                                           .arg(tool_.total_sent)
                                                           .arg(tool_.total_size)
                                                           .arg(percent, 0, 'f', 1))};
    }

    void hand_over() {
        if (auto line = std::exchange(waiting_, std::nullopt))
            ui_.post([&tool = tool_, line = std::move(*line)] {
                tool.show_progress(line.text, line.sent);
            });
    }

private:
    struct Line {
        int sent;
        QString text;
    };
    USBUpdaterTool& tool_;
    UiThread& ui_;
    std::optional<Line> waiting_;
};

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
    const ChunkedRead::Steps steps{
        .before_transfer = [this] { stop_point(); },
        .told = [this](const QString& line) { log_message(line); },
    };
    return ChunkedRead(require(run_device), in_ep, halted_endpoints, max_packet_size, timeout,
                       max_retries)
        .read(expected_size, steps);
}

qint64 USBUpdaterTool::write_large_data(QByteArrayView data, unsigned timeout, int max_retries) {
    DeviceHandle& handle = require(run_device);
    ProgressLines lines(*this, *ui_);
    const ChunkedWrite::Steps steps{
        .before_transfer = [this] { stop_point(); },
        .started = [&lines] { lines.hand_over(); },
        .accepted = [&lines](std::size_t sent) { lines.count(sent); },
        .retrying =
            [&](const QString& line) {
                lines.hand_over();
                log_message(line);
            },
    };
    try {
        ChunkedWrite(handle, out_ep, halted_endpoints, max_packet_size, timeout, max_retries)
            .write(data, steps);
    } catch (const WindowClosed&) {
        throw;
    } catch (...) {
        // A failure or a stop comes after the line of the bytes that did reach the device.
        lines.hand_over();
        throw;
    }
    lines.hand_over();
    // Whatever follows the transfer comes after its last line on the screen.
    ui_->settle();
    return total_sent;
}

} // namespace vk35r
