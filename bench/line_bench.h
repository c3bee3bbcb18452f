#pragma once

#include <QJsonObject>
#include <QString>

#include <map>
#include <vector>

class QTemporaryDir;

namespace vk35r {
class UsbLayer;
struct UnitCommand;
} // namespace vk35r

namespace vk35r::bench {

// One run of --all: its wall time, the CPU time of its units' processes per unit, and that of
// the supervising process.
struct LineRound {
    double wall_ms = 0;
    double unit_cpu_ms = 0;
    double supervisor_cpu_ms = 0;
};

QString write_image_file(const QTemporaryDir& directory, const QByteArray& image);

// --upgrade IMAGE --all on the `units` devices of `usb`, with the standard output silenced.
LineRound run_line(const QString& image_path, int units, UsbLayer& usb,
                   const UnitCommand& unit_command);

// The medians of the rounds of `alone` and `many` units, and the ratio of their wall times.
QJsonObject line_figures(const std::map<int, std::vector<LineRound>>& rounds, int alone, int many);

} // namespace vk35r::bench
