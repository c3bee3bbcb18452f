#pragma once

#include "cli/command_line.h"

#include <QJsonObject>
#include <QString>

#include <functional>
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

// Standard output goes nowhere while it lives: the units' log lines would mix with the
// benchmark's result line.
class SilencedOutput {
public:
    SilencedOutput();
    ~SilencedOutput();
    SilencedOutput(const SilencedOutput&) = delete;
    SilencedOutput& operator=(const SilencedOutput&) = delete;

private:
    int saved_ = -1;
};

// The command line of a unit's run, as --all gives it after the benchmark's mode.
CommandLine unit_command_line(int argc, char** argv);

// --upgrade IMAGE --all on the `units` devices of `usb`, with the standard output silenced.
LineRound run_line(const QString& image_path, int units, UsbLayer& usb,
                   const UnitCommand& unit_command);

// Rounds of each number of units in `counts`, taken in turn, each by `round`: the medians of each
// number ("units_N", with the supervisor's CPU per unit), and the ratio of each number's wall time
// to that of the first ("ratio_N").
QJsonObject measure_line(const std::vector<int>& counts,
                         const std::function<LineRound(int units)>& round);

} // namespace vk35r::bench
