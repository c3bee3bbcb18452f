// Against the emulated device paced as a full-speed wire: units of a production line at once
// against one alone, and one headless --upgrade against the bare loop of the same USB calls.

// The emulated device's GLib headers come before any Qt header, which defines "signals".
#include "emulated_bus.h"
#include "emulated_device.h"
#include "preload.h"

#include "bench_util.h"
#include "line_bench.h"

#include "platform/executable.h"

#include "cli/command_line.h"
#include "cli/headless_upgrade.h"
#include "production_line/all_units.h"
#include "usb_link/device_ids.h"
#include "usb_link/libusb_layer.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk35r::bench {
namespace {

constexpr int kRounds = 3;
const emulated::DeviceScript kPaced{.pace_per_byte = emulated::kFullSpeedPacePerByte};

bool skipped_without_preload(char** argv) {
    if (emulated::run_under_preload(argv))
        return false;
    QJsonObject result;
    result[QStringLiteral("skipped")] = true;
    result[QStringLiteral("skipped_why")] = QStringLiteral("umockdev's preload is missing");
    report(result);
    return true;
}

// Runs the headless upgrade in this process with its standard output going nowhere; returns
// its status and its wall time in milliseconds.
std::pair<int, double> headless_run(const QString& path) {
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = path;
    const SilencedOutput silenced;
    const std::int64_t start = now_ns();
    LibusbLayer usb;
    const int status = run_headless_upgrade(command, usb);
    return {status, static_cast<double>(now_ns() - start) / 1e6};
}

QJsonArray all_of(const std::vector<double>& values) {
    return QJsonArray::fromVariantList(QVariantList(values.begin(), values.end()));
}

} // namespace

// line-emulated SIZE: rounds of one unit and of three at once on fresh emulated devices.
int line_emulated_mode(int argc, char** argv) {
    if (argc != 3)
        throw std::runtime_error("usage: line-emulated SIZE");
    if (skipped_without_preload(argv))
        return 0;
    // The bus exists before libusb starts; the units' processes inherit the preload.
    emulated::EmulatedBus bus;
    const QByteArray image = make_image(std::stoll(argv[2]));
    const QTemporaryDir directory;
    const QString path = write_image_file(directory, image);
    const UnitCommand unit_command{QString::fromStdString(platform::this_executable().string()),
                                   {QStringLiteral("line-unit-usb")}};
    QJsonObject result = measure_line({1, 3}, [&](int units) {
        std::vector<std::unique_ptr<emulated::EmulatedDevice>> devices;
        for (int i = 0; i < units; ++i)
            devices.push_back(std::make_unique<emulated::EmulatedDevice>(bus, kPaced));
        LibusbLayer usb;
        return run_line(path, units, usb, unit_command);
    });
    result[QStringLiteral("image_bytes")] = static_cast<double>(image.size());
    report(result);
    return 0;
}

// line-unit-usb ARGUMENTS...: one unit's run, as --all starts it, through libusb.
int line_unit_usb_mode(int argc, char** argv) {
    return run_headless_upgrade(unit_command_line(argc, argv));
}

// headless SIZE: rounds of the bare loop, of a whole headless --upgrade and of its fixed part
// (everything but the run: the toolkit, the hidden window, detection and the file, ended by an
// empty image), each on a fresh paced device.
int headless_mode(int argc, char** argv) {
    if (argc != 3)
        throw std::runtime_error("usage: headless SIZE");
    if (skipped_without_preload(argv))
        return 0;
    emulated::EmulatedBus bus;
    const QByteArray image = make_image(std::stoll(argv[2]));
    const QTemporaryDir directory;
    const QString path = write_image_file(directory, image);
    const QString empty = directory.filePath(QStringLiteral("empty.bin"));
    if (QFile file(empty); !file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the empty image");
    std::vector<double> bare;
    std::vector<double> headless;
    std::vector<double> fixed;
    for (int round = 0; round < kRounds; ++round) {
        {
            emulated::EmulatedDevice device(bus, kPaced);
            const std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(USB_VID, USB_PID);
            if (!handle)
                throw std::runtime_error("the emulated device was not found");
            bare.push_back(static_cast<double>(bare_upgrade(*handle, image)) / 1e6);
        }
        {
            emulated::EmulatedDevice device(bus, kPaced);
            const auto [status, ms] = headless_run(path);
            if (status != kExitOk)
                throw std::runtime_error("the headless upgrade failed");
            headless.push_back(ms);
        }
        {
            emulated::EmulatedDevice device(bus, kPaced);
            const auto [status, ms] = headless_run(empty);
            if (status != kExitBadFile)
                throw std::runtime_error("the headless start-up did not end at the empty image");
            fixed.push_back(ms);
        }
    }
    QJsonObject result;
    result[QStringLiteral("image_bytes")] = static_cast<double>(image.size());
    result[QStringLiteral("bare_ms")] = median(bare);
    result[QStringLiteral("headless_ms")] = median(headless);
    result[QStringLiteral("fixed_ms")] = median(fixed);
    result[QStringLiteral("ratio")] = median(headless) / median(bare);
    result[QStringLiteral("per_chunk_us")] = (median(headless) - median(fixed) - median(bare)) *
                                             1e3 / static_cast<double>(image.size() / 1024 + 2);
    result[QStringLiteral("bare_all_ms")] = all_of(bare);
    result[QStringLiteral("headless_all_ms")] = all_of(headless);
    result[QStringLiteral("fixed_all_ms")] = all_of(fixed);
    report(result);
    return 0;
}

} // namespace vk35r::bench
