#include "production_line/station.h"

#include "base/user_text.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/device_target.h"
#include "cli/run_report.h"
#include "production_line/all_units.h"
#include "production_line/report_confirmations.h"
#include "production_line/run_preparation.h"
#include "production_line/signal_notifier.h"
#include "production_line/unit_display.h"
#include "production_line/unit_log_file.h"
#include "production_line/unit_loop.h"
#include "upgrade/image_check.h"
#include "usb_link/bus_address.h"
#include "usb_link/device_ids.h"
#include "usb_link/device_text.h"
#include "usb_link/device_watch.h"

#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
    std::optional<ListedDevice> device;
    QString error;
};

// When a serial last confirmed the image on a port; whether the station's report said so when
// it started, rather than a run of its own.
struct Confirmation {
    Clock::time_point at;
    bool reported = false;
};

// Where the threads that read the arrivals' strings hand them over, under a lock the race
// checkers see, which Qt's own event queue is not. A thread whose unit is slow to answer
// outlives the station, which does not wait for it: it holds the inbox, never the station.
struct DescriptionInbox {
    std::mutex mutex;
    std::vector<Description> described; // guarded by mutex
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
    // Takes the units that the report says this station confirmed with this image within the
    // restart window, before it started, for units confirmed in this run.
    void remember_report();
    void take_changes();
    void take_watch_news();
    void take_descriptions();
    void arrived(const DeviceChange& change);
    void described(Description description);
    void decide(const ListedDevice& device);
    void start(const ListedDevice& device, bool serial_confirmed_before);
    // Keeps a unit that came while the runs in progress make up the count, for a run that
    // turns out not to count.
    void hold(const ListedDevice& device);
    void look_again_at_held();
    void ended(const UnitRecord& record, int row);
    void left_before_run(const ListedDevice& device, int row, UnitLogFile* log);
    // The units that waited for the result of the run of `device`, now decided.
    void decide_waiting_for(const ListedDevice& device);
    bool has_left(const ListedDevice& device);
    void stop(int signal_number);
    // Records each unit the station saw and neither flashed nor skipped: those held back, and
    // those whose strings are still being read.
    void end_arrivals();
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

    // Each device on the bus now, with the number of its arrival.
    std::map<Attachment, int> attached_;
    // When each serial last confirmed the image on each port: units that share a serial restart
    // each on its own port.
    std::map<std::pair<std::string, std::string>, Confirmation> confirmed_;
    // Arrivals whose strings are being read, each on a thread of its own: a unit slow to answer
    // its control requests holds up no other arrival, and no run in progress, whose lines and
    // events this thread reads.
    std::map<int, DeviceChange> describing_;
    int next_arrival_ = 0;
    const std::shared_ptr<DescriptionInbox> inbox_ = std::make_shared<DescriptionInbox>();
    std::vector<ListedDevice> waiting_; // back on the port of their serial's run in progress
    std::vector<ListedDevice> held_;    // came while the runs in progress made up the count
    int started_ = 0;
    int stop_signal_ = 0;
    bool stopping_ = false;
    bool host_refused_ = false;
    bool ending_ = false;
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
    QObject::connect(&runs_, &UnitRuns::left_before_run, &runs_,
                     [this](const ListedDevice& device, int row, UnitLogFile* log) {
                         left_before_run(device, row, log);
                     });
    runs_.set_left_check([this](const ListedDevice& device) { return has_left(device); });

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
    if (const std::string reason = watch_->polling_reason(); !reason.empty())
        say(QStringLiteral("Station: the device list is read every %1 ms: %2.")
                .arg(DeviceWatch::kPollInterval.count())
                .arg(QString::fromStdString(reason)));
    if (!display_.terminal())
        say(command_.log_dir.isEmpty()
                ? QStringLiteral("Station: each unit's log is shown here without its Write "
                                 "Progress lines; --log-dir keeps each whole log in a file.")
                : QStringLiteral("Station: each unit's whole log goes to a file in %1; here, "
                                 "each unit's first line and its result.")
                      .arg(command_.log_dir));
    if (!command_.report.isEmpty() && command_.restart_window_seconds > 0)
        remember_report();

    QTimer watching;
    QObject::connect(&watching, &QTimer::timeout, &runs_, [this] { take_changes(); });
    watching.start(kWatchMs);
    take_changes();
    loop_.run(display_);
    watching.stop();
    end_arrivals();
    watch_.reset();

    const UnitTotals& totals = runs_.totals();
    print(stdout, QStringLiteral("Station: %1\n").arg(totals_text(totals)));
    // A record that was lost is a failure even of a station that was stopped: a service manager
    // takes the status of a stop for success.
    if (runs_.report_failed())
        return kExitFailed;
    // A signal that came during the summary counts as well.
    if (const int signal_number = loop_.stop_signals().first_received(); signal_number != 0)
        return exit_status_of_signal(signal_number);
    if (host_refused_)
        return kExitNoDevice;
    return totals.failed == 0 && totals.stopped == 0 ? kExitOk : kExitFailed;
}

void Station::remember_report() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Clock::time_point steady_now = Clock::now();
    const ReportedConfirmations found =
        read_confirmations(command_.report, runs_.image(), this_origin(command_.station_name),
                           std::chrono::seconds(command_.restart_window_seconds), now);
    if (!found.error.isEmpty())
        say(QStringLiteral("Station: cannot read the report %1 (%2): units it says were confirmed "
                           "are flashed again.")
                .arg(command_.report, found.error));
    if (found.untrusted > 0)
        say(QStringLiteral("Station: %1 of the report %2 left out, not being records this "
                           "station can trust (the first: line %3).")
                .arg(found.untrusted == 1 ? QStringLiteral("1 line")
                                          : QStringLiteral("%1 lines").arg(found.untrusted),
                     command_.report)
                .arg(found.first_untrusted_line));
    for (const ReportedConfirmation& unit : found.confirmed)
        confirmed_[{unit.serial, unit.port}] = {
            steady_now - std::chrono::milliseconds(unit.ended.msecsTo(now)), true};
    if (!found.confirmed.empty())
        say(QStringLiteral("Station: the report %1 says %2 confirmed this image within the "
                           "restart window before this station started; on their ports they are "
                           "not flashed again.")
                .arg(command_.report, units_text(int(found.confirmed.size()))));
}

void Station::stop(int signal_number) {
    if (!stopping_ && !runs_.idle())
        say(QStringLiteral("Stopping: the runs in progress end after their current transfer."));
    stopping_ = true;
    if (stop_signal_ == 0)
        stop_signal_ = signal_number;
    runs_.stop(signal_number);
    end_when_idle();
}

void Station::take_changes() {
    // What left is known before what was read of it, so that no unit gone is acted on.
    take_watch_news();
    take_descriptions();
}

void Station::take_watch_news() {
    for (const DeviceChange& change : watch_->wait(std::chrono::milliseconds(0))) {
        const Attachment attachment = attachment_of(change.where, change.port);
        if (change.kind == DeviceChange::Kind::left) {
            if (const auto gone = attached_.find(attachment); gone != attached_.end()) {
                describing_.erase(gone->second);
                attached_.erase(gone);
            }
            const auto at_its_place = [&](const ListedDevice& device) {
                return device.where == change.where;
            };
            std::erase_if(waiting_, at_its_place);
            std::erase_if(held_, at_its_place);
        } else if (!attached_.contains(attachment)) {
            arrived(change);
        }
    }
}

void Station::arrived(const DeviceChange& change) {
    const int number = next_arrival_++;
    attached_[attachment_of(change.where, change.port)] = number;
    if (!command_.port.isEmpty() && QString::fromStdString(change.port) != command_.port)
        return; // another socket: not this station's
    describing_.emplace(number, change);
    // Only the unit that arrived is read, within the host's time-outs for its requests.
    std::thread([inbox = inbox_, &usb = usb_, number, where = change.where] {
        Description description{number, {}, {}};
        try {
            description.device = usb.describe(USB_VID, USB_PID, where);
        } catch (const std::exception& failed) {
            description.error = text_of(failed);
        }
        const std::lock_guard lock(inbox->mutex);
        inbox->described.push_back(std::move(description));
    }).detach();
}

void Station::take_descriptions() {
    std::vector<Description> taken;
    {
        const std::lock_guard lock(inbox_->mutex);
        taken.swap(inbox_->described);
    }
    for (Description& description : taken)
        described(std::move(description));
}

void Station::described(Description description) {
    const auto arrival = describing_.find(description.number);
    if (arrival == describing_.end())
        return; // its unit left while it was read
    const DeviceChange change = arrival->second;
    describing_.erase(arrival);
    const QString& error = description.error;
    std::optional<ListedDevice>& device = description.device;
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
    const auto confirmation = confirmed_.find({device.serial, device.port});
    if (confirmation != confirmed_.end() &&
        Clock::now() - confirmation->second.at <=
            std::chrono::seconds(command_.restart_window_seconds)) {
        runs_.skip(device, FailureReason::restarted,
                   confirmation->second.reported
                       ? QStringLiteral("confirmed before this station started, as its report "
                                        "says; not flashed again")
                       : QString());
        return;
    }
    // On any port, or after the window.
    const auto first_port = confirmed_.lower_bound({device.serial, std::string()});
    start(device, first_port != confirmed_.end() && first_port->first.first == device.serial);
}

void Station::start(const ListedDevice& device, bool serial_confirmed_before) {
    if (!taking_units()) {
        hold(device);
        return;
    }
    ++started_;
    runs_.start(device, serial_confirmed_before);
}

void Station::hold(const ListedDevice& device) {
    if (!stopping_ && !runs_.idle())
        say(QStringLiteral("%1: not flashed while the runs in progress make up the station's %2")
                .arg(unit_words(device), units_text(command_.count)));
    held_.push_back(device);
}

void Station::look_again_at_held() {
    std::vector<ListedDevice> held;
    held.swap(held_);
    for (const ListedDevice& device : held) {
        if (taking_units())
            decide(device);
        else
            held_.push_back(device);
    }
}

void Station::ended(const UnitRecord& record, int row) {
    const UnitResult result = record.outcome.result;
    if (result == UnitResult::confirmed && !record.device.serial.empty())
        confirmed_[{record.device.serial, record.device.port}] = {Clock::now(), false};
    if (row >= 0)
        display_.retire(row);
    // A unit that was started but not flashed (the host could not open it) is not one of the
    // units --count counts.
    const bool not_counted = row >= 0 && result == UnitResult::skipped;
    if (not_counted)
        --started_;
    display_.print_line(stdout, display_.terminal()
                                    ? emphasized(summary_line(record), result, double_height_)
                                    : summary_line(record));
    if (ending_)
        return;
    if (runs_.host_refuses_every_unit() && !host_refused_) {
        host_refused_ = true;
        stopping_ = true;
        say(QStringLiteral("Station: stopping, this host cannot open the units; no unit will "
                           "pass until it can."));
    }
    decide_waiting_for(record.device);
    if (not_counted)
        look_again_at_held();
    end_when_idle();
}

void Station::left_before_run(const ListedDevice& device, int row, UnitLogFile* log) {
    display_.retire(row);
    --started_;
    const QString line =
        QStringLiteral("%1: left before its run started; not flashed").arg(unit_words(device));
    if (log)
        log->add(line + QLatin1Char('\n'));
    say(line);
    decide_waiting_for(device);
    look_again_at_held();
    end_when_idle();
}

void Station::decide_waiting_for(const ListedDevice& device) {
    // Flashed unless the run confirmed their serial; recorded however the station ends.
    std::vector<ListedDevice> waited;
    std::erase_if(waiting_, [&](const ListedDevice& waiting) {
        if (waiting.serial != device.serial || waiting.port != device.port)
            return false;
        waited.push_back(waiting);
        return true;
    });
    for (const ListedDevice& waiting : waited)
        decide(waiting);
}

bool Station::has_left(const ListedDevice& device) {
    take_watch_news();
    return !attached_.contains(attachment_of(device.where, device.port));
}

void Station::end_arrivals() {
    // What was read before the end is decided: a restart is still a restart.
    take_descriptions();
    ending_ = true;
    std::vector<ListedDevice> left_over;
    left_over.swap(held_);
    left_over.insert(left_over.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    for (const auto& [number, change] : describing_) {
        ListedDevice unread;
        unread.where = change.where;
        unread.port = change.port;
        left_over.push_back(unread);
    }
    describing_.clear();
    const FailureReason reason =
        stop_signal_ != 0 ? FailureReason::stopped : FailureReason::station_ended;
    for (const ListedDevice& device : left_over)
        runs_.skip(device, reason);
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
