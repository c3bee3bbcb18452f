#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <vector>

class QMainWindow;

namespace vk35r {
class DeviceHandle;
class USBUpdaterTool;
} // namespace vk35r

namespace vk35r::bench {

// The monotonic clock, which every process of the machine shares, in nanoseconds.
inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values);

// An image of `size` bytes whose frames and replies are all distinct.
QByteArray make_image(qsizetype size);

// Shows the window and returns once it is on screen and drawn.
void show_and_wait(QMainWindow& window);

// Starts an upgrade of the image the tool holds and runs the event loop until it has ended.
// Returns its duration in nanoseconds.
std::int64_t run_upgrade(USBUpdaterTool& tool);

// The USB calls of one upgrade of `image`, in the tool's order, with nothing around them; fails
// when a reply is not the expected one. Returns the time taken in nanoseconds.
std::int64_t bare_upgrade(DeviceHandle& device, const QByteArray& image);

// Writes an SVG picture of one run: the time of each chunk (as medians of `bucket` chunks) of the
// tool and of the bare loop, over the whole run.
void write_run_plot(const QString& path, const QString& title, const std::vector<double>& tool,
                    const std::vector<double>& bare, int bucket);

// Prints a mode's result for the driver, on one line of standard output.
void report(const QJsonObject& result);

int overhead_mode(int argc, char** argv);
int memory_mode(int argc, char** argv);
int startup_mode(int argc, char** argv);
int wire_mode(int argc, char** argv);
int steps_mode(int argc, char** argv);
int line_mode(int argc, char** argv);
int line_unit_mode(int argc, char** argv);
int line_emulated_mode(int argc, char** argv);
int line_unit_usb_mode(int argc, char** argv);
int headless_mode(int argc, char** argv);

} // namespace vk35r::bench
