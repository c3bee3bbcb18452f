// The tool against the emulated device, paced like a full-speed one or unpaced at high speed, and
// the bare loop of the same USB calls against the same kind of device, in one process.

// The emulated device's GLib headers come before any Qt header, which defines "signals".
#include "emulated_bus.h"
#include "emulated_device.h"
#include "preload.h"

#include "bench_util.h"
#include "shown_tool.h"

#include "usb_link/libusb_layer.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk35r::bench {
namespace {

constexpr int kRounds = 3;

// A full-speed device takes its bytes at the pace of its wire; at high speed the emulated device
// answers as fast as it can, so that the tool, not the wire, sets the pace.
emulated::DeviceScript device_of(const std::string& speed) {
    if (speed == "high")
        return {.speed = emulated::BusSpeed::high};
    return {.speed = emulated::BusSpeed::full, .pace_per_byte = emulated::kFullSpeedPacePerByte};
}

double bare_ms(emulated::EmulatedBus& bus, const emulated::DeviceScript& script,
               const QByteArray& image) {
    emulated::EmulatedDevice device(bus, script);
    const std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(USB_VID, USB_PID);
    if (!handle)
        throw std::runtime_error("the emulated device was not found");
    return static_cast<double>(bare_upgrade(*handle, image)) / 1e6;
}

double tool_ms(emulated::EmulatedBus& bus, const emulated::DeviceScript& script,
               const QByteArray& image) {
    emulated::EmulatedDevice device(bus, script);
    LibusbLayer usb;
    ShownTool shown(usb);
    shown.tool->firmware_data = image;
    const std::int64_t ns = run_upgrade(*shown.tool);
    shown.check_success();
    return static_cast<double>(ns) / 1e6;
}

} // namespace

// wire SIZE full|high: rounds of the bare loop and the tool, alternating, each on a fresh device.
int wire_mode(int argc, char** argv) {
    if (argc != 4)
        throw std::runtime_error("usage: wire SIZE full|high");
    if (!emulated::run_under_preload(argv)) {
        QJsonObject result;
        result[QStringLiteral("skipped")] = true;
        result[QStringLiteral("skipped_why")] = QStringLiteral("umockdev's preload is missing");
        report(result);
        return 0;
    }
    const qsizetype size = std::stoll(argv[2]);
    const emulated::DeviceScript script = device_of(argv[3]);
    // The bus exists before libusb starts and before the application's threads do.
    emulated::EmulatedBus bus;
    QApplication app(argc, argv);
    const QByteArray image = make_image(size);
    std::vector<double> bare;
    std::vector<double> tool;
    for (int round = 0; round < kRounds; ++round) {
        bare.push_back(bare_ms(bus, script, image));
        tool.push_back(tool_ms(bus, script, image));
    }
    QJsonObject result;
    result[QStringLiteral("image_bytes")] = static_cast<double>(size);
    result[QStringLiteral("speed")] = QString::fromLocal8Bit(argv[3]);
    result[QStringLiteral("bare_ms")] = median(bare);
    result[QStringLiteral("tool_ms")] = median(tool);
    result[QStringLiteral("ratio")] = median(tool) / median(bare);
    result[QStringLiteral("bare_all_ms")] =
        QJsonArray::fromVariantList(QVariantList(bare.begin(), bare.end()));
    result[QStringLiteral("tool_all_ms")] =
        QJsonArray::fromVariantList(QVariantList(tool.begin(), tool.end()));
    report(result);
    return 0;
}

} // namespace vk35r::bench
