#include "production_line/station.h"

#include "cli/bus_address.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/console_application.h"
#include "cli/device_target.h"
#include "cli/device_text.h"
#include "cli/image_check.h"
#include "production_line/all_units.h"
#include "production_line/run_preparation.h"
#include "production_line/run_report.h"
#include "production_line/signal_notifier.h"
#include "production_line/unit_display.h"
#include "production_line/unit_log_file.h"
#include "production_line/unit_process.h"
#include "shell/error_text.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/device_watch.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace vk35r {
namespace {

// How often the station takes the watch's news; well under the second within which a unit
// must be found.
constexpr int kWatchMs = 50;
// How often the units' lines are drawn again on a terminal.
constexpr int kRefreshMs = 100;

using Key = std::pair<int, int>; // bus and address

Key key_of(BusAddress where) {
    return {where.bus, where.address};
}

// One unit's run: its child process, its place on screen, its log file.
struct Unit {
    std::unique_ptr<UnitProcess> process;
    int row = 0;
    std::unique_ptr<UnitLogFile> log;
};

class Station {
public:
    Station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command,
            CheckedImage image, std::unique_ptr<ReportFile> report)
        : command_(command)
        , usb_(usb)
        , unit_command_(unit_command)
        , image_(std::move(image))
        , report_(std::move(report))
        , display_(stdout, isatty(fileno(stdout)) == 1) {}

    int run();

private:
    void take_changes();
    void arrived(const DeviceChange& change);
    void decide(const ListedDevice& device);
    void start(const ListedDevice& device);
    void ended(Unit& unit);
    void say(const QString& line) { display_.print_line(stdout, line + QLatin1Char('\n')); }
    bool taking_units() const {
        return !stopping_ && (command_.count == 0 || started_ < command_.count);
    }
    void end_when_idle();

    const CommandLine& command_;
    UsbLayer& usb_;
    const UnitCommand& unit_command_;
    const CheckedImage image_;
    std::unique_ptr<ReportFile> report_;
    UnitDisplay display_;
    // The context of the units' connections, which outlives every unit.
    QObject context_;
    std::unique_ptr<DeviceWatch> watch_;
    std::unique_ptr<SignalNotifier> signals_;

    std::set<Key> attached_;            // devices on the bus that this attach has dealt with
    std::set<std::string> confirmed_;   // serials of units that confirmed the image
    std::list<Unit> units_;             // runs in progress
    std::vector<ListedDevice> waiting_; // arrivals whose serial has a run in progress
    int started_ = 0;
    int passed_ = 0;
    int failed_ = 0;
    int stopped_ = 0;
    int skipped_ = 0;
    bool stopping_ = false;
    bool report_failed_ = false;
};

int Station::run() {
    ConsoleApplication app;
    signals_ = std::make_unique<SignalNotifier>();
    try {
        watch_ = std::make_unique<DeviceWatch>(USB_VID, USB_PID);
    } catch (const std::exception& error) {
        print_error(text_of(error));
        return kExitNoDevice;
    }
    QObject::connect(signals_.get(), &SignalNotifier::received, &app, [this](int signal_number) {
        if (!stopping_ && !units_.empty())
            say(QStringLiteral("Stopping: the runs in progress end after their current transfer."));
        stopping_ = true;
        waiting_.clear();
        for (Unit& unit : units_)
            unit.process->signal(signal_number);
        end_when_idle();
    });

    QString limit;
    if (!command_.port.isEmpty())
        limit = QStringLiteral(" on port %1 only").arg(command_.port);
    if (!command_.serial.isEmpty())
        limit = QStringLiteral(" with serial %1 only").arg(command_.serial);
    say(QStringLiteral("Station: flashing %1 (%2 bytes, SHA-256 %3) to each unit%4 as it is "
                       "plugged in; units found by %5.%6")
            .arg(image_.path)
            .arg(image_.bytes)
            .arg(image_.sha256, limit,
                 watch_->uses_hotplug() ? QStringLiteral("hotplug") : QStringLiteral("polling"),
                 command_.count > 0 ? QStringLiteral(" Ends after %1 units.").arg(command_.count)
                                    : QStringLiteral(" Ctrl+C ends it.")));

    QTimer watching;
    QObject::connect(&watching, &QTimer::timeout, &app, [this] { take_changes(); });
    watching.start(kWatchMs);
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &app, [this] { display_.refresh(); });
    if (display_.terminal())
        refresh.start(kRefreshMs);
    take_changes();
    QCoreApplication::exec();
    watching.stop();
    refresh.stop();
    display_.finish();
    watch_.reset();
    // The notifier goes with the application object.
    const int signal_number = signals_->first_received();
    signals_.reset();

    print(stdout, QStringLiteral("Station: %1 units flashed: %2 passed, %3 failed, %4 stopped; %5 "
                                 "not flashed again (confirmed earlier)\n")
                      .arg(passed_ + failed_ + stopped_)
                      .arg(passed_)
                      .arg(failed_)
                      .arg(stopped_)
                      .arg(skipped_));
    if (signal_number != 0)
        return 128 + signal_number;
    return failed_ == 0 && stopped_ == 0 && !report_failed_ ? kExitOk : kExitFailed;
}

void Station::take_changes() {
    for (const DeviceChange& change : watch_->wait(std::chrono::milliseconds(0))) {
        const Key key = key_of(change.where);
        if (change.kind == DeviceChange::Kind::left) {
            attached_.erase(key);
            std::erase_if(waiting_,
                          [&](const ListedDevice& device) { return key_of(device.where) == key; });
        } else if (attached_.insert(key).second) {
            arrived(change);
        }
    }
}

void Station::arrived(const DeviceChange& change) {
    if (!taking_units()) {
        if (!stopping_)
            say(QStringLiteral("%1: not flashed, the station has its %2 units")
                    .arg(bus_address_text(change.where))
                    .arg(command_.count));
        return;
    }
    if (!command_.port.isEmpty() && QString::fromStdString(change.port) != command_.port)
        return; // another socket: not this station's
    std::optional<ListedDevice> device;
    try {
        for (const ListedDevice& listed : usb_.list(USB_VID, USB_PID))
            if (listed.where == change.where)
                device = listed;
    } catch (const std::exception& error) {
        say(QStringLiteral("%1: cannot be read: %2")
                .arg(bus_address_text(change.where), text_of(error)));
    }
    if (!device)
        return; // it left again at once
    if (device->port.empty())
        device->port = change.port;
    if (!command_.serial.isEmpty() && QString::fromStdString(device->serial) != command_.serial) {
        say(QStringLiteral("%1: not flashed, the station is for serial %2 only")
                .arg(unit_words(*device), command_.serial));
        return;
    }
    decide(*device);
}

void Station::decide(const ListedDevice& device) {
    if (!device.serial.empty()) {
        if (confirmed_.contains(device.serial)) {
            ++skipped_;
            say(QStringLiteral("SKIP %1: confirmed earlier in this session; not flashed again")
                    .arg(unit_words(device)));
            return;
        }
        // A unit that restarts after its upgrade may come back before its run has ended: its
        // run's result decides.
        const bool in_progress = std::any_of(units_.begin(), units_.end(), [&](const Unit& unit) {
            return unit.process->device().serial == device.serial;
        });
        if (in_progress) {
            waiting_.push_back(device);
            return;
        }
    }
    start(device);
}

void Station::start(const ListedDevice& device) {
    ++started_;
    Unit& unit = units_.emplace_back();
    unit.row = display_.add_unit(device);
    unit.process = std::make_unique<UnitProcess>(device);
    UnitProcess& process = *unit.process;
    QObject::connect(&process, &UnitProcess::line, &context_,
                     [this, &unit](const QString& line, bool error_stream) {
                         if (unit.log)
                             unit.log->add(line);
                         display_.unit_line(unit.row, error_stream ? stderr : stdout, line);
                     });
    QObject::connect(&process, &UnitProcess::progressed, &context_,
                     [this, &unit] { display_.set_progress(unit.row, *unit.process->progress()); });
    // Queued: the unit is removed from the list once its run has let go of it.
    QObject::connect(
        &process, &UnitProcess::ended, &context_, [this, &unit] { ended(unit); },
        Qt::QueuedConnection);
    process.start(unit_command_.program,
                  unit_command_.arguments + QStringList{QStringLiteral("--upgrade"), image_.path,
                                                        QStringLiteral("--device"),
                                                        bus_address_text(device.where),
                                                        QStringLiteral("--sha256"), image_.sha256});
    if (!command_.log_dir.isEmpty() && !process.finished()) {
        QString log_error;
        unit.log =
            UnitLogFile::create(command_.log_dir, device, image_, process.started(), log_error);
        if (!unit.log)
            display_.print_line(stderr, QStringLiteral("vk35r-upgrade: %1\n").arg(log_error));
    }
}

void Station::ended(Unit& unit) {
    const UnitProcess& process = *unit.process;
    UnitRecord record{process.started(), image_.path,       image_.bytes,         image_.sha256,
                      process.device(),  process.outcome(), process.duration_ms()};
    // A run that a signal ended before it could say so was stopped, not failed.
    if (signals_->first_received() != 0 && record.outcome.result == UnitResult::failed &&
        record.outcome.exit_status > 128)
        record.outcome.result = UnitResult::stopped;
    // The record is on disk before the result is shown.
    if (report_) {
        QString report_error;
        if (!report_->append(record, report_error)) {
            report_failed_ = true;
            display_.print_line(
                stderr, QStringLiteral("vk35r-upgrade: cannot write to the report file %1 "
                                       "(%2); the line of %3 was:\n%4")
                            .arg(report_->path(), report_error, unit_label(record.device),
                                 QString::fromUtf8(report_line(record, report_->origin()))));
        }
    }
    const QString line = summary_line(record);
    if (unit.log)
        unit.log->add(line);
    const bool passed = record.outcome.result == UnitResult::confirmed;
    switch (record.outcome.result) {
    case UnitResult::confirmed:
        ++passed_;
        if (!record.device.serial.empty())
            confirmed_.insert(record.device.serial);
        break;
    case UnitResult::failed:
        ++failed_;
        break;
    case UnitResult::stopped:
        ++stopped_;
        break;
    }
    display_.retire(unit.row);
    display_.print_line(stdout, display_.terminal() ? emphasized(line, passed) : line);

    const std::string serial = record.device.serial;
    units_.remove_if([&](const Unit& known) { return &known == &unit; });
    // Arrivals that waited for this run: flashed unless it confirmed their serial.
    std::vector<ListedDevice> waited;
    std::erase_if(waiting_, [&](const ListedDevice& device) {
        if (device.serial != serial)
            return false;
        waited.push_back(device);
        return true;
    });
    for (const ListedDevice& device : waited)
        if (taking_units())
            decide(device);
    end_when_idle();
}

void Station::end_when_idle() {
    const bool counted_out = command_.count > 0 && started_ >= command_.count;
    if ((stopping_ || counted_out) && units_.empty())
        QCoreApplication::quit();
}

} // namespace

QString emphasized(const QString& line, bool passed) {
    const QString text = line.endsWith(QLatin1Char('\n')) ? line.chopped(1) : line;
    // Bold white on green or red; the rows' top and bottom halves of double-height letters.
    const QString look = passed ? QStringLiteral("\x1b[1;97;42m") : QStringLiteral("\x1b[1;97;41m");
    const QString row = look + QLatin1Char(' ') + text + QStringLiteral(" \x1b[0m\n");
    return QStringLiteral("\x1b#3") + row + QStringLiteral("\x1b#4") + row;
}

int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command) {
    // Everything that can be wrong with the command line or the image is found before any
    // device is touched.
    int status = kExitOk;
    std::optional<PreparedRuns> prepared = prepare_runs(command, status);
    if (!prepared)
        return status;
    Station station(command, usb, unit_command, std::move(prepared->image),
                    std::move(prepared->report));
    return station.run();
}

} // namespace vk35r
