#include "production_line/station.h"

#include "cli/bus_address.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/device_target.h"
#include "cli/device_text.h"
#include "cli/image_check.h"
#include "production_line/all_units.h"
#include "production_line/run_preparation.h"
#include "production_line/run_report.h"
#include "production_line/signal_notifier.h"
#include "production_line/unit_display.h"
#include "production_line/unit_loop.h"
#include "shell/error_text.h"
#include "shell/usb_updater_tool.h"
#include "usb_link/device_watch.h"

#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace vk35r {
namespace {

using Clock = std::chrono::steady_clock;

// How often the station takes the watch's news and the strings of the arrivals read since; well
// under the second within which a unit must be found.
constexpr int kWatchMs = 50;

// A device on the bus, as long as it stays: its place and its port. The host gives addresses
// out again, so the address alone names no unit for long.
using Attachment = std::tuple<int, int, std::string>;

Attachment attachment_of(BusAddress where, const std::string& port) {
    return {where.bus, where.address, port};
}

// The strings of an arrival, once read, or why they could not be.
struct Description {
    int number = 0;
    DeviceChange change;
    std::optional<ListedDevice> device;
    QString error;
};

// Where and when a serial last confirmed the image.
struct Confirmation {
    std::string port;
    Clock::time_point at;
};

class Station {
public:
    Station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command,
            PreparedRuns prepared, const WatchMaker& make_watch)
        : command_(command)
        , usb_(usb)
        , make_watch_(make_watch)
        , display_(stdout, isatty(fileno(stdout)) == 1)
        , runs_(command, unit_command, std::move(prepared), display_)
        , double_height_(display_.terminal() && terminal_draws_double_height()) {}

    int run();

private:
    void take_changes();
    void take_descriptions();
    void arrived(const DeviceChange& change);
    void described(Description description);
    // Whether a unit that arrived is taken; says why not once the station has flashed its count.
    bool takes_arrival(BusAddress where);
    void decide(const ListedDevice& device);
    void start(const ListedDevice& device, bool serial_confirmed_before);
    void ended(const UnitRecord& record, int row);
    void stop(int signal_number);
    void say(const QString& line) { display_.print_line(stdout, line + QLatin1Char('\n')); }
    bool taking_units() const {
        return !stopping_ && (command_.count == 0 || started_ < command_.count);
    }
    void end_when_idle();

    const CommandLine& command_;
    UsbLayer& usb_;
    const WatchMaker& make_watch_;
    UnitLoop loop_;
    UnitDisplay display_;
    UnitRuns runs_;
    const bool double_height_;
    std::unique_ptr<DeviceChanges> watch_;

    std::set<Attachment> attached_;                 // devices this attach has dealt with
    std::map<std::string, Confirmation> confirmed_; // by serial
    std::vector<ListedDevice> waiting_; // back on the port of their serial's run in progress
    // Arrivals whose strings are being read, each on a thread of its own: a unit slow to answer
    // its control requests holds up no other arrival, and no run in progress, whose lines and
    // events this thread reads.
    std::map<int, std::thread> describing_;
    int next_description_ = 0;
    // Handed over under a lock the race checkers see, which Qt's own event queue is not.
    std::mutex described_mutex_;
    std::vector<Description> described_; // guarded by described_mutex_
    int started_ = 0;
    bool stopping_ = false;
    bool host_refused_ = false;
};

int Station::run() {
    try {
        watch_ = make_watch_();
    } catch (const std::exception& error) {
        print_error(text_of(error));
        return kExitNoDevice;
    }
    QObject::connect(&loop_.stop_signals(), &SignalNotifier::received, &runs_,
                     [this](int signal_number) { stop(signal_number); });
    QObject::connect(&runs_, &UnitRuns::ended, &runs_,
                     [this](const UnitRecord& record, int row) { ended(record, row); });

    QString limit;
    if (!command_.port.isEmpty())
        limit = QStringLiteral(" on port %1 only").arg(shown_text(command_.port));
    if (!command_.serial.isEmpty())
        limit = QStringLiteral(" with serial %1 only").arg(shown_text(command_.serial));
    const CheckedImage& image = runs_.image();
    say(QStringLiteral("Station: flashing %1 (%2 bytes, SHA-256 %3) to each unit%4 as it is "
                       "plugged in; units found by %5.%6")
            .arg(shown_text(image.path))
            .arg(image.bytes)
            .arg(image.sha256, limit,
                 watch_->uses_hotplug() ? QStringLiteral("hotplug") : QStringLiteral("polling"),
                 command_.count > 0
                     ? QStringLiteral(" Ends after %1 flashed.").arg(units_text(command_.count))
                     : QStringLiteral(" Ctrl+C ends it.")));

    QTimer watching;
    QObject::connect(&watching, &QTimer::timeout, &runs_, [this] { take_changes(); });
    watching.start(kWatchMs);
    take_changes();
    loop_.run(display_);
    watching.stop();
    for (auto& [description, thread] : describing_)
        thread.join();
    watch_.reset();

    const UnitTotals& totals = runs_.totals();
    print(stdout, QStringLiteral("Station: %1\n").arg(totals_text(totals)));
    // A signal that came during the summary counts as well.
    if (const int signal_number = loop_.stop_signals().first_received(); signal_number != 0)
        return exit_status_of_signal(signal_number);
    if (host_refused_)
        return kExitNoDevice;
    return totals.failed == 0 && totals.stopped == 0 && !runs_.report_failed() ? kExitOk
                                                                               : kExitFailed;
}

void Station::stop(int signal_number) {
    if (!stopping_ && !runs_.idle())
        say(QStringLiteral("Stopping: the runs in progress end after their current transfer."));
    stopping_ = true;
    waiting_.clear();
    runs_.stop(signal_number);
    end_when_idle();
}

void Station::take_changes() {
    take_descriptions();
    for (const DeviceChange& change : watch_->wait(std::chrono::milliseconds(0))) {
        const Attachment attachment = attachment_of(change.where, change.port);
        if (change.kind == DeviceChange::Kind::left) {
            attached_.erase(attachment);
            std::erase_if(waiting_,
                          [&](const ListedDevice& device) { return device.where == change.where; });
        } else if (attached_.insert(attachment).second) {
            arrived(change);
        }
    }
}

bool Station::takes_arrival(BusAddress where) {
    if (taking_units())
        return true;
    if (!stopping_)
        say(QStringLiteral("%1: not flashed, the station has flashed its %2")
                .arg(bus_address_text(where), units_text(command_.count)));
    return false;
}

void Station::arrived(const DeviceChange& change) {
    if (!takes_arrival(change.where))
        return;
    if (!command_.port.isEmpty() && QString::fromStdString(change.port) != command_.port)
        return; // another socket: not this station's
    // Only the unit that arrived is read, within the host's time-outs for its requests.
    const int description = next_description_++;
    describing_.emplace(description, std::thread([this, description, change] {
                            std::optional<ListedDevice> device;
                            QString error;
                            try {
                                device = usb_.describe(USB_VID, USB_PID, change.where);
                            } catch (const std::exception& failed) {
                                error = text_of(failed);
                            }
                            const std::lock_guard lock(described_mutex_);
                            described_.push_back({description, change, device, error});
                        }));
}

void Station::take_descriptions() {
    std::vector<Description> taken;
    {
        const std::lock_guard lock(described_mutex_);
        taken.swap(described_);
    }
    for (Description& description : taken)
        described(std::move(description));
}

void Station::described(Description description) {
    describing_.at(description.number).join();
    describing_.erase(description.number);
    const DeviceChange& change = description.change;
    const QString& error = description.error;
    std::optional<ListedDevice>& device = description.device;
    if (!takes_arrival(change.where))
        return;
    if (!error.isEmpty()) {
        // Not flashed, since it cannot be told which unit it is; recorded all the same.
        say(QStringLiteral("%1: cannot be read: %2").arg(bus_address_text(change.where), error));
        ListedDevice unread;
        unread.where = change.where;
        unread.port = change.port;
        runs_.skip(unread, FailureReason::usb_error);
        return;
    }
    if (!device)
        return; // it left again at once
    if (device->port.empty())
        device->port = change.port;
    // A unit the host cannot open shows no serial, yet may be the one asked for: the host's
    // problem is said and the unit recorded, as its run would have.
    if (!command_.serial.isEmpty() && !device->access) {
        runs_.skip(*device, FailureReason::host_access);
        return;
    }
    if (!command_.serial.isEmpty() && QString::fromStdString(device->serial) != command_.serial) {
        say(QStringLiteral("%1: not flashed, the station is for serial %2 only")
                .arg(unit_words(*device), shown_text(command_.serial)));
        return;
    }
    decide(*device);
}

void Station::decide(const ListedDevice& device) {
    if (device.serial.empty()) {
        start(device, false); // nothing tells it from a unit seen before
        return;
    }
    // A unit that restarts after its upgrade may come back to its port before its run has
    // ended: its run's result decides. Units on other ports are other units.
    for (const ListedDevice& running : runs_.running()) {
        if (running.serial == device.serial && running.port == device.port) {
            waiting_.push_back(device);
            return;
        }
    }
    const auto confirmation = confirmed_.find(device.serial);
    if (confirmation == confirmed_.end()) {
        start(device, false);
        return;
    }
    const bool within_window = Clock::now() - confirmation->second.at <=
                               std::chrono::seconds(command_.restart_window_seconds);
    if (confirmation->second.port == device.port && within_window) {
        runs_.skip(device, FailureReason::restarted);
        return;
    }
    start(device, true);
}

void Station::start(const ListedDevice& device, bool serial_confirmed_before) {
    ++started_;
    runs_.start(device, serial_confirmed_before);
}

void Station::ended(const UnitRecord& record, int row) {
    const UnitResult result = record.outcome.result;
    if (result == UnitResult::confirmed && !record.device.serial.empty())
        confirmed_[record.device.serial] = {record.device.port, Clock::now()};
    if (row >= 0)
        display_.retire(row);
    // A unit that was started but not flashed (the host could not open it) is not one of the
    // units --count counts.
    if (row >= 0 && result == UnitResult::skipped)
        --started_;
    display_.print_line(stdout, display_.terminal()
                                    ? emphasized(summary_line(record), result, double_height_)
                                    : summary_line(record));
    if (runs_.host_refuses_every_unit() && !host_refused_) {
        host_refused_ = true;
        stopping_ = true;
        waiting_.clear();
        say(QStringLiteral("Station: stopping, this host cannot open the units; no unit will "
                           "pass until it can."));
    }

    // Arrivals that waited for this run: flashed unless it confirmed their serial.
    std::vector<ListedDevice> waited;
    std::erase_if(waiting_, [&](const ListedDevice& device) {
        if (device.serial != record.device.serial || device.port != record.device.port)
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
    // Queued: the station may be done before its event loop runs, its first units skipped.
    if ((stopping_ || counted_out) && runs_.idle())
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
}

} // namespace

int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command,
                const WatchMaker& make_watch) {
    // Everything that can be wrong with the command line or the image is found before any
    // device is touched.
    int status = kExitOk;
    std::optional<PreparedRuns> prepared = prepare_runs(command, status);
    if (!prepared)
        return status;
    Station station(command, usb, unit_command, std::move(*prepared), make_watch);
    return station.run();
}

int run_station(const CommandLine& command, UsbLayer& usb, const UnitCommand& unit_command) {
    return run_station(command, usb, unit_command,
                       [] { return std::make_unique<DeviceWatch>(USB_VID, USB_PID); });
}

} // namespace vk35r
