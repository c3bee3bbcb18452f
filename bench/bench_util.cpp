#include "bench_util.h"

#include "shell/usb_updater_tool.h"
#include "upgrade/firmware_helper.h"
#include "usb_link/usb_layer.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>

namespace vk35r::bench {

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
        return *middle;
    const double upper = *middle;
    const double lower = *std::max_element(values.begin(), middle);
    return (lower + upper) / 2;
}

QByteArray make_image(qsizetype size) {
    QByteArray image(size, Qt::Uninitialized);
    std::uint32_t state = 0x9e3779b9u;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        image[i] = static_cast<char>(state >> 24);
    }
    return image;
}

void show_and_wait(QMainWindow& window) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        throw std::runtime_error("the window was never exposed");
    // Let the first frame and any follow-up layout settle before timing starts.
    QTest::qWait(100);
}

std::int64_t run_upgrade(USBUpdaterTool& tool) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    tool.start_upgrade();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!tool.run_active())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    tool.wait_for_run();
    return duration_cast<nanoseconds>(steady_clock::now() - start).count();
}

std::int64_t bare_upgrade(DeviceHandle& device, const QByteArray& image) {
    constexpr qsizetype kChunk = 1024;
    const std::int64_t start = now_ns();
    device.kernel_driver_active(0);
    device.interface0_endpoints();
    device.set_configuration();
    FirmwareHelper& frames = FirmwareHelper::get_instance();
    frames.init(image);
    const auto exchange = [&](const QByteArray& frame, const QByteArray& expected) {
        for (qsizetype offset = 0; offset < frame.size(); offset += kChunk) {
            const qsizetype size = std::min(kChunk, frame.size() - offset);
            device.bulk_write(0x01,
                              std::as_bytes(std::span(frame.constData() + offset,
                                                      static_cast<std::size_t>(size))),
                              1000);
        }
        QByteArray reply(expected.size(), Qt::Uninitialized);
        const std::size_t got = device.bulk_read(
            0x81,
            std::as_writable_bytes(std::span(reply.data(), static_cast<std::size_t>(reply.size()))),
            1000);
        if (reply.first(static_cast<qsizetype>(got)) != expected)
            throw std::runtime_error("the device gave an unexpected reply");
    };
    exchange(frames.get_cmd_head_flag(), frames.get_cmd_upgrade_head_response());
    exchange(frames.get_cmd_head_length(), frames.get_cmd_upgrade_length_response());
    exchange(frames.get_cmd_data_crc(), frames.get_cmd_upgrade_datacrc_response());
    device.release();
    return now_ns() - start;
}

void report(const QJsonObject& result) {
    const QByteArray line = QJsonDocument(result).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace vk35r::bench
