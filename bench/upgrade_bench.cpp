// The tool's own cost of an upgrade against a device that answers at once: time per chunk over a
// bare loop of the same USB calls, and memory over the idle tool.

#include "bench_util.h"
#include "instant_device.h"
#include "process_memory.h"
#include "shown_tool.h"

#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTextDocument>

#include <memory>
#include <stdexcept>
#include <string>

namespace vk35r::bench {
namespace {

constexpr qsizetype kChunk = 1024;
constexpr int kWindowChunks = 1000;

// Gaps between consecutive writes of the data frame (the third frame onwards), in microseconds.
std::vector<double> chunk_gaps_us(const std::vector<std::int64_t>& times) {
    std::vector<double> gaps;
    for (std::size_t i = 3; i < times.size(); ++i)
        gaps.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
    return gaps;
}

std::vector<double> first(const std::vector<double>& values, std::size_t n) {
    return {values.begin(),
            values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size()))};
}

std::vector<double> last(const std::vector<double>& values, std::size_t n) {
    return {values.end() - static_cast<std::ptrdiff_t>(std::min(n, values.size())), values.end()};
}

QJsonArray bucket_medians(const std::vector<double>& values, std::size_t bucket) {
    QJsonArray medians;
    for (std::size_t start = 0; start < values.size(); start += bucket) {
        const auto from = values.begin() + static_cast<std::ptrdiff_t>(start);
        const auto to =
            values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), start + bucket));
        medians.append(median({from, to}));
    }
    return medians;
}

struct InstantBus {
    explicit InstantBus(const QByteArray& image)
        : device(std::make_shared<InstantDevice>(image)) {
        usb.device = device;
    }
    std::shared_ptr<InstantDevice> device;
    InstantUsbLayer usb;
};

// The shown tool on an instant device; the bus is built first, as the tool detects at once.
struct Tool : InstantBus, ShownTool {
    explicit Tool(const QByteArray& image)
        : InstantBus(image)
        , ShownTool(usb) {}

    void check_run(int expected_writes) const {
        check_success();
        if (static_cast<int>(device->write_times.size()) != expected_writes)
            throw std::runtime_error("the upgrade wrote an unexpected number of chunks");
    }
};

QJsonObject overhead_of(qsizetype size) {
    const QByteArray image = make_image(size);
    const int writes = static_cast<int>(2 + (size + kChunk - 1) / kChunk);

    InstantDevice floor_device(image);
    bare_upgrade(floor_device, image); // warms the caches
    floor_device.write_times.clear();
    InstantDevice floor_again(image);
    const std::int64_t floor_ns = bare_upgrade(floor_again, image);
    const std::vector<double> floor_gaps = chunk_gaps_us(floor_again.write_times);

    Tool tool(image);
    tool.tool->firmware_data = image;
    const std::int64_t tool_ns = run_upgrade(*tool.tool);
    tool.check_run(writes);
    const std::vector<double> gaps = chunk_gaps_us(tool.device->write_times);

    const auto over = [](const std::vector<double>& tool_gaps, const std::vector<double>& bare) {
        return median(tool_gaps) - median(bare);
    };
    QJsonObject result;
    result[QStringLiteral("image_bytes")] = static_cast<double>(size);
    result[QStringLiteral("chunks")] = static_cast<double>(gaps.size() + 1);
    result[QStringLiteral("tool_ms")] = static_cast<double>(tool_ns) / 1e6;
    result[QStringLiteral("floor_ms")] = static_cast<double>(floor_ns) / 1e6;
    result[QStringLiteral("overhead_first_us")] =
        over(first(gaps, kWindowChunks), first(floor_gaps, kWindowChunks));
    result[QStringLiteral("overhead_last_us")] =
        over(last(gaps, kWindowChunks), last(floor_gaps, kWindowChunks));
    result[QStringLiteral("overhead_mean_us")] =
        static_cast<double>(tool_ns - floor_ns) / 1000.0 / static_cast<double>(writes);
    result[QStringLiteral("log_lines")] = tool.tool->log_text->document()->blockCount() - 1;
    // The whole run in at most about 1000 points, each the median of a bucket of chunks.
    const std::size_t bucket = std::max<std::size_t>(1, (gaps.size() + 999) / 1000);
    result[QStringLiteral("gap_bucket")] = static_cast<int>(bucket);
    result[QStringLiteral("tool_gap_us")] = bucket_medians(gaps, bucket);
    result[QStringLiteral("bare_gap_us")] = bucket_medians(floor_gaps, bucket);
    return result;
}

// The lines an upgrade of `size` bytes writes to the log, as the run formats them.
QStringList upgrade_log_lines(qsizetype size, const QString& path) {
    const qint64 total = size + 24;
    qint64 sent = 0;
    QStringList lines{QStringLiteral("Firmware file loaded: %1").arg(path),
                      QStringLiteral("Preparing the upgrade environment..."),
                      QStringLiteral("Auto detected endpoints: IN=0x81, OUT=0x1"),
                      QStringLiteral("Start firmware upgrade, total size: %1 bytes").arg(total)};
    const auto frame = [&](qsizetype frame_size, const QString& verified) {
        for (qsizetype offset = 0; offset < frame_size; offset += kChunk) {
            sent += std::min(kChunk, frame_size - offset);
            lines << QStringLiteral("Write Progress: %1/%2 (%3%)")
                         .arg(sent)
                         .arg(total)
                         .arg(static_cast<double>(sent) / static_cast<double>(total) * 100.0, 0,
                              'f', 1);
        }
        lines << QStringLiteral("Read Data: lenth=4 bytes") << verified;
    };
    frame(12, QStringLiteral("Upgrade header verification successful"));
    frame(12, QStringLiteral("Upgrade length verification successful"));
    frame(size, QStringLiteral("Upgrade data verification successful"));
    lines << QStringLiteral("Firmware upgrade completed!")
          << QStringLiteral("Target device detected successfully");
    return lines;
}

} // namespace

// overhead SIZE...: the per-chunk cost of the tool over the bare loop, for each image size.
int overhead_mode(int argc, char** argv) {
    QApplication app(argc, argv);
    QJsonArray sizes;
    for (int i = 2; i < argc; ++i)
        sizes.append(overhead_of(std::stoll(argv[i])));
    QJsonObject result;
    result[QStringLiteral("platform")] = QApplication::platformName();
    result[QStringLiteral("sizes")] = sizes;
    report(result);
    return 0;
}

// memory run|log SIZE: the peak resident memory over the idle tool, for a whole upgrade of an
// image of SIZE bytes loaded from a file ("run"), or for only the log lines of such an upgrade
// ("log").
int memory_mode(int argc, char** argv) {
    if (argc != 4)
        throw std::runtime_error("usage: memory run|log SIZE");
    const bool whole_run = std::string(argv[2]) == "run";
    const qsizetype size = std::stoll(argv[3]);
    if (const QString why = memory_figures_unavailable(); !why.isEmpty()) {
        report({{QStringLiteral("skipped"), true}, {QStringLiteral("skipped_why"), why}});
        return 0;
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    std::unique_ptr<Tool> tool;
    {
        const QByteArray image = make_image(size);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            throw std::runtime_error("cannot write the image file");
        tool = std::make_unique<Tool>(image);
    }
    release_free_heap();
    const std::int64_t idle = resident_bytes();
    reset_peak_resident();
    if (whole_run) {
        tool->dialogs.file = path;
        tool->tool->select_firmware_file();
        run_upgrade(*tool->tool);
        tool->check_run(static_cast<int>(2 + (size + kChunk - 1) / kChunk));
    } else {
        for (const QString& line : upgrade_log_lines(size, path))
            tool->tool->log_message(line);
    }
    QJsonObject result;
    result[QStringLiteral("idle_bytes")] = static_cast<double>(idle);
    result[QStringLiteral("peak_bytes")] = static_cast<double>(peak_resident_bytes());
    result[QStringLiteral("log_lines")] = tool->tool->log_text->document()->blockCount() - 1;
    report(result);
    return 0;
}

} // namespace vk35r::bench
