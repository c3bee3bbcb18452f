// A production line: units flashed at once through --all, each in a child process of its own,
// against one alone in the same run.

#include "line_bench.h"
#include "bench_util.h"
#include "paced_device.h"

#include "cli/command_line.h"
#include "cli/headless_upgrade.h"
#include "platform/executable.h"
#include "production_line/all_units.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>

namespace vk35r::bench {
namespace {

constexpr int kRounds = 3;

double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
           (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

} // namespace

SilencedOutput::SilencedOutput() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
}

SilencedOutput::~SilencedOutput() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

CommandLine unit_command_line(int argc, char** argv) {
    QStringList arguments;
    for (int i = 2; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CommandLine command = parse_command_line(arguments);
    if (!command.error.isEmpty())
        throw std::runtime_error(command.error.toStdString());
    return command;
}

QString write_image_file(const QTemporaryDir& directory, const QByteArray& image) {
    const QString path = directory.filePath(QStringLiteral("image.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        throw std::runtime_error("cannot write the image file");
    return path;
}

LineRound run_line(const QString& image_path, int units, UsbLayer& usb,
                   const UnitCommand& unit_command) {
    CommandLine command;
    command.mode = CommandLine::Mode::upgrade;
    command.file = image_path;
    command.all = true;
    const double children_before = cpu_ms(RUSAGE_CHILDREN);
    const double self_before = cpu_ms(RUSAGE_SELF);
    const std::int64_t start = now_ns();
    int status = 0;
    {
        const SilencedOutput silenced;
        status = run_all_units(command, usb, unit_command);
    }
    LineRound round;
    round.wall_ms = static_cast<double>(now_ns() - start) / 1e6;
    round.unit_cpu_ms = (cpu_ms(RUSAGE_CHILDREN) - children_before) / units;
    round.supervisor_cpu_ms = cpu_ms(RUSAGE_SELF) - self_before;
    if (status != kExitOk)
        throw std::runtime_error("--all on " + std::to_string(units) + " units ended with status " +
                                 std::to_string(status));
    return round;
}

QJsonObject measure_line(const std::vector<int>& counts,
                         const std::function<LineRound(int units)>& round) {
    std::map<int, std::vector<LineRound>> rounds;
    for (int n = 0; n < kRounds; ++n)
        for (const int units : counts)
            rounds[units].push_back(round(units));
    QJsonObject result;
    const auto figure = [&](int units, double LineRound::*field) {
        std::vector<double> values;
        for (const LineRound& round : rounds.at(units))
            values.push_back(round.*field);
        return values;
    };
    const double alone_wall = median(figure(counts.front(), &LineRound::wall_ms));
    for (const int units : counts) {
        const std::vector<double> wall = figure(units, &LineRound::wall_ms);
        const double supervisor = median(figure(units, &LineRound::supervisor_cpu_ms));
        QJsonObject one;
        one[QStringLiteral("wall_ms")] = median(wall);
        one[QStringLiteral("wall_all_ms")] =
            QJsonArray::fromVariantList(QVariantList(wall.begin(), wall.end()));
        one[QStringLiteral("unit_cpu_ms")] = median(figure(units, &LineRound::unit_cpu_ms));
        one[QStringLiteral("supervisor_cpu_ms")] = supervisor;
        one[QStringLiteral("supervisor_cpu_per_unit_ms")] = supervisor / units;
        result[QStringLiteral("units_%1").arg(units)] = one;
        result[QStringLiteral("ratio_%1").arg(units)] = median(wall) / alone_wall;
    }
    return result;
}

// line SIZE: rounds of one unit, of eight and of sixteen at once, in turn, each unit a child
// process with its own paced device.
int line_mode(int argc, char** argv) {
    if (argc != 3)
        throw std::runtime_error("usage: line SIZE");
    const QByteArray image = make_image(std::stoll(argv[2]));
    const QTemporaryDir directory;
    const QString path = write_image_file(directory, image);
    const UnitCommand unit_command{QString::fromStdString(platform::this_executable().string()),
                                   {QStringLiteral("line-unit")}};
    QJsonObject result = measure_line({1, 8, 16}, [&](int units) {
        PacedUsbLayer usb(units, image);
        return run_line(path, units, usb, unit_command);
    });
    result[QStringLiteral("image_bytes")] = static_cast<double>(image.size());
    report(result);
    return 0;
}

// line-unit ARGUMENTS...: one unit's run, as --all starts it, on the paced device.
int line_unit_mode(int argc, char** argv) {
    const CommandLine command = unit_command_line(argc, argv);
    QFile file(command.file);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the image");
    PacedUsbLayer usb(1, file.readAll());
    return run_headless_upgrade(command, usb);
}

} // namespace vk35r::bench
