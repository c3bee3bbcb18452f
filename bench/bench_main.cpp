// vk35r-bench: runs every benchmark, each in a process of its own, prints one table row per
// figure and writes them all as JSON. `vk35r-bench MODE ...` runs one of those processes.

#include "bench_util.h"

#include "platform/executable.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vk35r::bench {
namespace {

constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;

struct Spawned {
    std::int64_t started_ns = 0;
    QJsonObject result;
};

// Runs this program with `arguments` and returns the result line it printed, with the time
// taken just before the process was created.
Spawned spawn_self(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{platform::this_executable().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    Spawned spawned;
    pid_t pid = 0;
    spawned.started_ns = now_ns();
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (failed) {
        close(pipe_ends[0]);
        throw std::runtime_error("cannot start " + words.front());
    }
    QByteArray output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            output.append(buffer, n);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const QList<QByteArray> lines = output.trimmed().split('\n');
    const QJsonDocument document = QJsonDocument::fromJson(lines.last());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !document.isObject())
        throw std::runtime_error("the benchmark process \"" + arguments.front() + "\" failed");
    spawned.result = document.object();
    return spawned;
}

QString load_average() {
    double loads[3] = {};
    if (getloadavg(loads, 3) != 3)
        return QStringLiteral("unavailable");
    return QStringLiteral("%1 %2 %3")
        .arg(loads[0], 0, 'f', 2)
        .arg(loads[1], 0, 'f', 2)
        .arg(loads[2], 0, 'f', 2);
}

void row(const QString& figure, double value, const QString& unit, const QString& goal) {
    std::printf("| %-52s | %10.3f %-6s | %-14s |\n", qPrintable(figure), value, qPrintable(unit),
                qPrintable(goal));
    std::fflush(stdout);
}

QString size_name(qsizetype size) {
    return size >= MiB ? QStringLiteral("%1 MiB").arg(size / MiB)
                       : QStringLiteral("%1 KiB").arg(size / KiB);
}

QJsonObject overhead(QJsonObject& figures) {
    const Spawned run = spawn_self(
        {"overhead", std::to_string(64 * KiB), std::to_string(MiB), std::to_string(16 * MiB)});
    for (const QJsonValue value : run.result[QStringLiteral("sizes")].toArray()) {
        const QJsonObject size = value.toObject();
        const QString name = size_name(static_cast<qsizetype>(size["image_bytes"].toDouble()));
        row(QStringLiteral("overhead/chunk, first 1000, %1").arg(name),
            size["overhead_first_us"].toDouble(), QStringLiteral("us"), QStringLiteral("<= 150"));
        row(QStringLiteral("overhead/chunk, last 1000, %1").arg(name),
            size["overhead_last_us"].toDouble(), QStringLiteral("us"), QStringLiteral("<= 150"));
        row(QStringLiteral("upgrade total, tool, %1").arg(name), size["tool_ms"].toDouble(),
            QStringLiteral("ms"), QString());
        row(QStringLiteral("upgrade total, bare loop, %1").arg(name), size["floor_ms"].toDouble(),
            QStringLiteral("ms"), QString());
    }
    figures[QStringLiteral("overhead")] = run.result;
    return run.result;
}

// The picture of the largest run: time per chunk of the tool and of the bare loop.
void plot_largest_run(const QJsonObject& overhead, const QString& path, const QString& load) {
    QJsonObject largest;
    for (const QJsonValue value : overhead[QStringLiteral("sizes")].toArray())
        if (value.toObject()["image_bytes"].toDouble() >= largest["image_bytes"].toDouble())
            largest = value.toObject();
    const auto series = [&](const char* key) {
        std::vector<double> values;
        for (const QJsonValue value : largest[QLatin1String(key)].toArray())
            values.push_back(value.toDouble());
        return values;
    };
    const QString title =
        QStringLiteral("Time per chunk, %1 image, instant device (load %2)")
            .arg(size_name(static_cast<qsizetype>(largest["image_bytes"].toDouble())), load);
    write_run_plot(path, title, series("tool_gap_us"), series("bare_gap_us"),
                   largest["gap_bucket"].toInt());
    std::printf("picture of the run written to %s\n", qPrintable(path));
}

void startup(QJsonObject& figures, int runs) {
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < runs; ++i)
        for (const char* kind : {"tool", "bare"}) {
            const Spawned run = spawn_self({"startup", kind});
            times[kind].push_back(
                (run.result["first_frame_ns"].toDouble() - static_cast<double>(run.started_ns)) /
                1e6);
        }
    const double tool = median(times["tool"]);
    const double bare = median(times["bare"]);
    row(QStringLiteral("start-up to first frame, tool (median of %1)").arg(runs), tool,
        QStringLiteral("ms"), QString());
    row(QStringLiteral("start-up to first frame, bare window"), bare, QStringLiteral("ms"),
        QString());
    row(QStringLiteral("start-up ratio tool / bare"), tool / bare, QStringLiteral("x"),
        QStringLiteral("<= 1.5"));
    QJsonObject result;
    result[QStringLiteral("runs")] = runs;
    result[QStringLiteral("tool_ms")] = tool;
    result[QStringLiteral("bare_ms")] = bare;
    result[QStringLiteral("ratio")] = tool / bare;
    result[QStringLiteral("tool_all_ms")] =
        QJsonArray::fromVariantList(QVariantList(times["tool"].begin(), times["tool"].end()));
    result[QStringLiteral("bare_all_ms")] =
        QJsonArray::fromVariantList(QVariantList(times["bare"].begin(), times["bare"].end()));
    figures[QStringLiteral("startup")] = result;
}

void memory(QJsonObject& figures) {
    const qsizetype size = 64 * MiB;
    const QJsonObject run = spawn_self({"memory", "run", std::to_string(size)}).result;
    if (run["skipped"].toBool()) {
        std::printf("| memory: unavailable (%s)\n", qPrintable(run["skipped_why"].toString()));
        figures[QStringLiteral("memory")] = run;
        return;
    }
    const QJsonObject log = spawn_self({"memory", "log", std::to_string(size)}).result;
    const double run_extra = run["peak_bytes"].toDouble() - run["idle_bytes"].toDouble();
    const double log_extra = log["peak_bytes"].toDouble() - log["idle_bytes"].toDouble();
    const double image = static_cast<double>(size);
    row(QStringLiteral("peak memory over idle, whole 64 MiB run"), run_extra / image,
        QStringLiteral("x img"), QString());
    row(QStringLiteral("  of which the log (%1 lines)").arg(log["log_lines"].toInt()),
        log_extra / image, QStringLiteral("x img"), QString());
    row(QStringLiteral("  besides the log"), (run_extra - log_extra) / image,
        QStringLiteral("x img"), QStringLiteral("<= 2.2"));
    QJsonObject result;
    result[QStringLiteral("image_bytes")] = image;
    result[QStringLiteral("run")] = run;
    result[QStringLiteral("log")] = log;
    result[QStringLiteral("run_over_idle_x")] = run_extra / image;
    result[QStringLiteral("log_over_idle_x")] = log_extra / image;
    result[QStringLiteral("besides_log_x")] = (run_extra - log_extra) / image;
    figures[QStringLiteral("memory")] = result;
}

QJsonObject wire_run(qsizetype size, const char* speed, const QString& name, const QString& goal) {
    const QJsonObject run = spawn_self({"wire", std::to_string(size), speed}).result;
    if (run["skipped"].toBool()) {
        std::printf("| wire: skipped (%s)\n", qPrintable(run["skipped_why"].toString()));
        return run;
    }
    row(name + QStringLiteral(", tool"), run["tool_ms"].toDouble(), QStringLiteral("ms"),
        QString());
    row(name + QStringLiteral(", bare loop"), run["bare_ms"].toDouble(), QStringLiteral("ms"),
        QString());
    row(name + QStringLiteral(", ratio tool / bare"), run["ratio"].toDouble(), QStringLiteral("x"),
        goal);
    return run;
}

QJsonObject paced_run() {
    // The window system is named where it is not X11 (bench.sh runs this part once more under
    // Wayland).
    QString name = QStringLiteral("paced full-speed 1 MiB");
    if (const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
        platform != QLatin1String("xcb") && !platform.isEmpty())
        name += QStringLiteral(", ") + platform;
    return wire_run(MiB, "full", name, QStringLiteral("<= 1.05"));
}

void wire(QJsonObject& figures, bool unpaced) {
    QJsonObject wire;
    wire[QStringLiteral("paced_full_speed")] = paced_run();
    if (unpaced)
        wire[QStringLiteral("unpaced_high_speed")] =
            wire_run(16 * MiB, "high", QStringLiteral("unpaced high-speed 16 MiB"), QString());
    figures[QStringLiteral("wire")] = wire;
}

// The figures of each number of units side by side, one row per figure: wall time, CPU per unit,
// the supervisor's CPU per unit, and the wall time against one unit alone.
void line_rows(const QString& name, const QJsonObject& run, const std::vector<int>& counts,
               const QString& ratio_goal) {
    if (run["skipped"].toBool()) {
        std::printf("| %s: skipped (%s)\n", qPrintable(name),
                    qPrintable(run["skipped_why"].toString()));
        return;
    }
    const auto side_by_side = [&](const QString& figure, const QString& field, const QString& unit,
                                  const QString& goal) {
        for (const int units : counts) {
            const QJsonObject figures = run[QStringLiteral("units_%1").arg(units)].toObject();
            row(QStringLiteral("%1, %2, %3 unit(s)").arg(name, figure).arg(units),
                figures[field].toDouble(), unit, goal);
        }
    };
    side_by_side(QStringLiteral("wall"), QStringLiteral("wall_ms"), QStringLiteral("ms"), {});
    side_by_side(QStringLiteral("CPU per unit"), QStringLiteral("unit_cpu_ms"),
                 QStringLiteral("ms"), QStringLiteral("<= 50"));
    side_by_side(QStringLiteral("supervisor CPU per unit"),
                 QStringLiteral("supervisor_cpu_per_unit_ms"), QStringLiteral("ms"),
                 QStringLiteral("<= 5"));
    for (const int units : counts)
        if (units != counts.front())
            row(QStringLiteral("%1, %2 units / 1").arg(name).arg(units),
                run[QStringLiteral("ratio_%1").arg(units)].toDouble(), QStringLiteral("x"),
                ratio_goal);
}

// A production line: units at once against one alone; one headless --upgrade against the bare
// loop.
void line(QJsonObject& figures) {
    QJsonObject line;
    // Other work on the machine shows in every figure here: the load is printed beside them.
    const auto load_row = [&](const QString& when) {
        double load[3] = {};
        if (getloadavg(load, 3) != 3)
            return;
        std::printf("| load average %s: %.2f %.2f %.2f\n", qPrintable(when), load[0], load[1],
                    load[2]);
        line[QStringLiteral("load_") + when] = QJsonArray{load[0], load[1], load[2]};
    };
    load_row(QStringLiteral("before"));
    const QJsonObject paced = spawn_self({"line", std::to_string(MiB)}).result;
    line_rows(QStringLiteral("--all, paced instant 1 MiB"), paced, {1, 8, 16},
              QStringLiteral("<= 1.20"));
    line[QStringLiteral("paced_instant")] = paced;
    const QJsonObject emulated = spawn_self({"line-emulated", std::to_string(MiB)}).result;
    line_rows(QStringLiteral("--all, emulated full-speed 1 MiB"), emulated, {1, 3},
              QStringLiteral("<= 1.25"));
    line[QStringLiteral("emulated")] = emulated;
    const QJsonObject headless = spawn_self({"headless", std::to_string(MiB)}).result;
    if (!headless["skipped"].toBool()) {
        row(QStringLiteral("headless --upgrade 1 MiB, bare loop"), headless["bare_ms"].toDouble(),
            QStringLiteral("ms"), QString());
        row(QStringLiteral("headless --upgrade 1 MiB, whole"), headless["headless_ms"].toDouble(),
            QStringLiteral("ms"), QString());
        row(QStringLiteral("headless --upgrade, fixed part (no run)"),
            headless["fixed_ms"].toDouble(), QStringLiteral("ms"), QString());
        row(QStringLiteral("headless --upgrade, rest per chunk"),
            headless["per_chunk_us"].toDouble(), QStringLiteral("us"), QString());
        row(QStringLiteral("headless --upgrade / bare loop"), headless["ratio"].toDouble(),
            QStringLiteral("x"), QStringLiteral("<= 1.02"));
    }
    line[QStringLiteral("headless")] = headless;
    load_row(QStringLiteral("after"));
    figures[QStringLiteral("line")] = line;
}

// Where the time of a chunk goes, step by step.
void steps(QJsonObject& figures) {
    const QJsonObject run = spawn_self({"steps", "2000"}).result;
    for (auto step = run.begin(); step != run.end(); ++step)
        if (step.value().isDouble() && step.key() != QLatin1String("lines measured"))
            row(QStringLiteral("step: ") + step.key(), step.value().toDouble(),
                QStringLiteral("us"), QString());
    figures[QStringLiteral("steps")] = run;
}

int drive(int argc, char** argv) {
    QString results = QStringLiteral(VK35R_SOURCE_DIR "/bench/results/latest.json");
    int startup_runs = 7;
    std::vector<std::string> parts{"overhead", "steps", "wire", "startup", "memory", "line"};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--results=", 0) == 0)
            results = QString::fromStdString(argument.substr(10));
        else if (argument.rfind("--runs=", 0) == 0)
            startup_runs = std::stoi(argument.substr(7));
        else if (argument.rfind("--only=", 0) == 0)
            parts = {argument.substr(7)};
        else
            throw std::runtime_error("unknown argument " + argument);
    }

    QJsonObject figures;
    figures[QStringLiteral("when")] = QDateTime::currentDateTime().toString(Qt::ISODate);
    figures[QStringLiteral("machine")] =
        QSysInfo::prettyProductName() +
        QStringLiteral(", %1 cores").arg(sysconf(_SC_NPROCESSORS_ONLN));
    figures[QStringLiteral("display")] = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    figures[QStringLiteral("platform")] = qEnvironmentVariable("QT_QPA_PLATFORM");
    figures[QStringLiteral("load_before")] = load_average();
    std::printf("load average before: %s\n", qPrintable(load_average()));
    std::printf("| %-52s | %17s | %-14s |\n", "figure", "value", "goal");
    QDir().mkpath(QFileInfo(results).absolutePath());
    const QString picture = QFileInfo(results).absolutePath() + QStringLiteral("/latest.svg");
    const std::map<std::string, std::function<void()>> all{
        {"overhead",
         [&] { plot_largest_run(overhead(figures), picture, figures["load_before"].toString()); }},
        {"steps", [&] { steps(figures); }},
        {"wire", [&] { wire(figures, true); }},
        {"paced", [&] { wire(figures, false); }},
        {"startup", [&] { startup(figures, startup_runs); }},
        {"memory", [&] { memory(figures); }},
        {"line", [&] { line(figures); }},
    };
    for (const std::string& part : parts)
        all.at(part)();
    figures[QStringLiteral("load_after")] = load_average();
    std::printf("load average after: %s\n", qPrintable(load_average()));

    QFile file(results);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(figures).toJson()) < 0)
        throw std::runtime_error("cannot write " + results.toStdString());
    std::printf("written to %s\n", qPrintable(results));
    return 0;
}

} // namespace
} // namespace vk35r::bench

int main(int argc, char** argv) {
    using namespace vk35r::bench;
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "overhead")
            return overhead_mode(argc, argv);
        if (mode == "memory")
            return memory_mode(argc, argv);
        if (mode == "startup")
            return startup_mode(argc, argv);
        if (mode == "wire")
            return wire_mode(argc, argv);
        if (mode == "steps")
            return steps_mode(argc, argv);
        const std::map<std::string, int (*)(int, char**)> line_modes{
            {"line", line_mode},
            {"line-unit", line_unit_mode},
            {"line-emulated", line_emulated_mode},
            {"line-unit-usb", line_unit_usb_mode},
            {"headless", headless_mode},
        };
        if (const auto found = line_modes.find(mode); found != line_modes.end())
            return found->second(argc, argv);
        return drive(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vk35r-bench: %s\n", error.what());
        return 1;
    }
}
