// A station's arrivals on a bus that the test scripts, at the points where a unit's arrival and
// its departure cross, or where a run's result and the count do: the unit leaves while its
// strings are read or once its run has started, a unit comes while the runs in progress make up
// the count, and the station is stopped while a unit's strings are still being read.

#include "captured_output.h"
#include "cli/command_line.h"
#include "fake_usb_layer.h"
#include "production_line/station.h"
#include "script_units.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace vk35r;
using vk35r::testing::FakeUsbLayer;
using vk35r::testing::script_unit;
using vk35r::testing::write_test_image;

class StationArrivalsTest : public QObject {
    Q_OBJECT

private slots:
    void unit_that_left_is_not_run_data();
    void unit_that_left_is_not_run();
    void unit_held_back_while_the_count_looked_full();
    void stop_does_not_wait_for_a_unit_being_read();
};

namespace {

// The changes the station learns of: those queued by the test, from any thread, and those that
// `on_wait` gives on the station's thread at each look.
class QueuedChanges final : public DeviceChanges {
public:
    void queue(DeviceChange change) {
        const std::lock_guard lock(mutex_);
        changes_.push_back(std::move(change));
    }
    std::vector<DeviceChange> wait(std::chrono::milliseconds) override {
        std::vector<DeviceChange> changes = on_wait ? on_wait() : std::vector<DeviceChange>{};
        const std::lock_guard lock(mutex_);
        changes.insert(changes.begin(), changes_.begin(), changes_.end());
        changes_.clear();
        return changes;
    }
    bool uses_hotplug() const override { return true; }

    std::function<std::vector<DeviceChange>()> on_wait;

private:
    std::mutex mutex_;
    std::vector<DeviceChange> changes_;
};

// The station's watch: the test's changes, which outlive it.
class WatchOf final : public DeviceChanges {
public:
    explicit WatchOf(QueuedChanges& changes)
        : changes_(changes) {}
    std::vector<DeviceChange> wait(std::chrono::milliseconds timeout) override {
        return changes_.wait(timeout);
    }
    bool uses_hotplug() const override { return true; }

private:
    QueuedChanges& changes_;
};

// The fake bus, with a call on the reading thread once a unit's strings were read, before the
// station is handed them.
class ReadHookedBus final : public UsbLayer {
public:
    std::shared_ptr<DeviceHandle> open_first(std::uint16_t vendor, std::uint16_t product) override {
        return usb.open_first(vendor, product);
    }
    std::vector<ListedDevice> list(std::uint16_t vendor, std::uint16_t product) override {
        return usb.list(vendor, product);
    }
    std::optional<ListedDevice> describe(std::uint16_t vendor, std::uint16_t product,
                                         BusAddress where) override {
        std::optional<ListedDevice> device = usb.describe(vendor, product, where);
        if (after_read)
            after_read(where);
        return device;
    }
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t vendor, std::uint16_t product,
                                          BusAddress where) override {
        return usb.open_at(vendor, product, where);
    }

    FakeUsbLayer usb;
    std::function<void(BusAddress)> after_read;
};

DeviceChange change(DeviceChange::Kind kind, int address, const std::string& port) {
    return {kind, {1, address}, port};
}

// "ADDRESS PORT SERIAL RESULT REASON EXIT_STATUS" of each record.
QStringList records(const QString& report) {
    QFile file(report);
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        lines.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(record[QStringLiteral("address")].toInt())
                         .arg(record[QStringLiteral("port")].toString(),
                              record[QStringLiteral("serial")].toString(QStringLiteral("-")),
                              record[QStringLiteral("result")].toString(),
                              record[QStringLiteral("reason")].toString(QStringLiteral("none")))
                         .arg(record[QStringLiteral("exit_status")].toInt()));
    }
    return lines;
}

// The end event of a unit's run that confirmed the image, as a script unit writes it.
const QString kConfirmedEnd =
    QStringLiteral("echo '{\"event\":\"end\",\"result\":\"confirmed\",\"bytes_sent\":3000,"
                   "\"exit_status\":0}' >/dev/fd/$8");

// The end event of a run that failed for `reason`, with `error`, and the run's exit status 3.
QString failed_end(const QString& reason, const QString& error) {
    return QStringLiteral("echo '{\"event\":\"end\",\"result\":\"failed\",\"reason\":\"%1\","
                          "\"error\":\"%2\",\"bytes_sent\":0,\"exit_status\":3}' >/dev/fd/$8; "
                          "exit 3")
        .arg(reason, error);
}

// A unit whose run of `held` (BUS:ADDR) makes the file `started`, waits for the file `go_on`,
// then ends as `then`; the run of any other unit ends as `otherwise`.
UnitCommand held_unit(const QString& held, const QString& started, const QString& go_on,
                      const QString& then, const QString& otherwise) {
    return script_unit(QStringLiteral("if [ \"$4\" = %1 ]; then : >'%2'; while [ ! -e '%3' ]; "
                                      "do sleep 0.02; done; %4; else %5; fi")
                           .arg(held, started, go_on, then, otherwise));
}

// A station on `bus` that flashes `count` units, watching `changes`: its status and what it
// printed, or status -1 and the command line's error on `err`.
struct CountedStation {
    int status = -1;
    QString out;
    QString err;
};
CountedStation run_counted_station(const QString& image, int count, const QString& report,
                                   UsbLayer& bus, const UnitCommand& unit, QueuedChanges& changes) {
    const CommandLine command = parse_command_line(
        {QStringLiteral("--upgrade"), image, QStringLiteral("--station"), QStringLiteral("--count"),
         QString::number(count), QStringLiteral("--report"), report});
    if (!command.error.isEmpty())
        return {-1, {}, command.error};
    CapturedOutput output;
    const int status =
        run_station(command, bus, unit, [&] { return std::make_unique<WatchOf>(changes); });
    return {status, output.out(), output.err()};
}

} // namespace

void StationArrivalsTest::unit_that_left_is_not_run_data() {
    QTest::addColumn<bool>("run_started"); // when the unit leaves: once its run has started, or
                                           // while its strings are read
    QTest::addColumn<QStringList>("recorded");
    // The host gives its address at once to a unit in another socket, which is the one flashed.
    QTest::newRow("while it was read")
        << false << QStringList{QStringLiteral("2 1-2 OTHER confirmed none 0")};
    // Its run finds nobody at its address; the unit then comes back and is flashed.
    QTest::newRow("once its run had started")
        << true << QStringList{QStringLiteral("3 1-1 WANTED confirmed none 0")};
}

// A unit that left before its run started was not run: it has no record, and does not use up
// the count, whichever the station learns of first.
void StationArrivalsTest::unit_that_left_is_not_run() {
    QFETCH(bool, run_started);
    QFETCH(QStringList, recorded);
    QTemporaryDir directory;
    const QString image = write_test_image(directory);
    QVERIFY(!image.isEmpty());
    const QString report = directory.filePath(QStringLiteral("report.jsonl"));
    const QString started = directory.filePath(QStringLiteral("started"));
    const QString go_on = directory.filePath(QStringLiteral("go-on"));

    ReadHookedBus bus;
    bus.usb.attach_at({1, 2}, "WANTED", "1-1");
    QueuedChanges changes;
    changes.queue(change(DeviceChange::Kind::arrived, 2, "1-1"));
    if (run_started) {
        // The run of 001:002 waits until the station has learnt that its unit left.
        changes.on_wait = [&, left = false]() mutable {
            if (left || !QFile::exists(started))
                return std::vector<DeviceChange>{};
            left = true;
            bus.usb.unplug({1, 2});
            bus.usb.attach_at({1, 3}, "WANTED", "1-1");
            QFile(go_on).open(QIODevice::WriteOnly);
            return std::vector<DeviceChange>{change(DeviceChange::Kind::left, 2, "1-1"),
                                             change(DeviceChange::Kind::arrived, 3, "1-1")};
        };
    } else {
        bus.after_read = [&, left = false](BusAddress where) mutable {
            if (left || where.address != 2)
                return;
            left = true;
            bus.usb.unplug({1, 2});
            bus.usb.attach_at({1, 2}, "OTHER", "1-2");
            changes.queue(change(DeviceChange::Kind::left, 2, "1-1"));
            changes.queue(change(DeviceChange::Kind::arrived, 2, "1-2"));
        };
    }
    const UnitCommand unit = run_started
                                 ? held_unit(QStringLiteral("001:002"), started, go_on,
                                             failed_end(QStringLiteral("not_found"),
                                                        QStringLiteral("no device at 001:002")),
                                             kConfirmedEnd)
                                 : script_unit(kConfirmedEnd);
    const CountedStation station = run_counted_station(image, 1, report, bus, unit, changes);
    const QString& out = station.out;

    QVERIFY2(station.status == 0, qPrintable(out + station.err));
    QCOMPARE(records(report), recorded);
    QVERIFY2(!out.contains(QStringLiteral("FAIL ")), qPrintable(out));
}

// A unit plugged in while the runs in progress made up the count waits: when one of them turns
// out not to count (the host could not open its unit), the unit that waited is flashed.
void StationArrivalsTest::unit_held_back_while_the_count_looked_full() {
    QTemporaryDir directory;
    const QString image = write_test_image(directory);
    QVERIFY(!image.isEmpty());
    const QString report = directory.filePath(QStringLiteral("report.jsonl"));
    const QString started = directory.filePath(QStringLiteral("started"));
    const QString go_on = directory.filePath(QStringLiteral("go-on"));

    ReadHookedBus bus;
    bus.usb.attach_at({1, 2}, "FIRST", "1-1");
    bus.usb.attach_at({1, 3}, "REFUSED", "1-2");
    QueuedChanges changes;
    changes.queue(change(DeviceChange::Kind::arrived, 2, "1-1"));
    changes.queue(change(DeviceChange::Kind::arrived, 3, "1-2"));
    // Once the run of 001:003 is under way, a third unit; a few rounds later, that run ends.
    changes.on_wait = [&, rounds = 0]() mutable {
        if (rounds == 0 && !QFile::exists(started))
            return std::vector<DeviceChange>{};
        ++rounds;
        if (rounds == 1) {
            bus.usb.attach_at({1, 4}, "THIRD", "1-3");
            return std::vector<DeviceChange>{change(DeviceChange::Kind::arrived, 4, "1-3")};
        }
        if (rounds == 5)
            QFile(go_on).open(QIODevice::WriteOnly);
        // A station that never looks at the third unit again is stopped, in the end.
        if (rounds == 200)
            kill(getpid(), SIGTERM);
        return std::vector<DeviceChange>{};
    };
    const UnitCommand unit =
        held_unit(QStringLiteral("001:003"), started, go_on,
                  failed_end(QStringLiteral("host_access"), QStringLiteral("LIBUSB_ERROR_ACCESS")),
                  kConfirmedEnd);
    const CountedStation station = run_counted_station(image, 2, report, bus, unit, changes);
    const QString& out = station.out;

    QVERIFY2(station.status == 0, qPrintable(out + station.err));
    QVERIFY2(out.contains(QStringLiteral("001:004 port 1-3 serial THIRD: not flashed while the "
                                         "runs in progress make up the station's 2 units\n")),
             qPrintable(out));
    QStringList recorded = records(report);
    recorded.sort();
    QCOMPARE(recorded, (QStringList{QStringLiteral("2 1-1 FIRST confirmed none 0"),
                                    QStringLiteral("3 1-2 REFUSED skipped host_access 3"),
                                    QStringLiteral("4 1-3 THIRD confirmed none 0")}));
}

// A unit that does not answer its control requests holds its reading thread for the host's
// time-outs, seconds at a time: a stop ends the station without waiting for it, and the unit has
// its line and its record.
void StationArrivalsTest::stop_does_not_wait_for_a_unit_being_read() {
    QTemporaryDir directory;
    const QString image = write_test_image(directory);
    QVERIFY(!image.isEmpty());
    const QString report = directory.filePath(QStringLiteral("report.jsonl"));
    // Both outlive the test, as the reading thread may: it is let go of only once the station
    // has ended.
    static ReadHookedBus bus;
    static QueuedChanges changes;
    bus.usb.attach_at({1, 2}, "SILENT", "1-1");
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool let_go = false;
    std::atomic<bool> read{false};
    bus.after_read = [&](BusAddress) {
        std::unique_lock lock(mutex);
        reading = true;
        changed.notify_all();
        // Longer than any station waits for a stop; the test lets it go sooner.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return let_go; });
        read = true;
    };
    changes.queue(change(DeviceChange::Kind::arrived, 2, "1-1"));
    changes.on_wait = [&, sent = false]() mutable {
        const std::lock_guard lock(mutex);
        if (reading && !sent) {
            sent = true;
            kill(getpid(), SIGTERM);
        }
        return std::vector<DeviceChange>{};
    };
    const CommandLine command =
        parse_command_line({QStringLiteral("--upgrade"), image, QStringLiteral("--station"),
                            QStringLiteral("--report"), report});
    QVERIFY2(command.error.isEmpty(), qPrintable(command.error));

    CapturedOutput output;
    const int status = run_station(command, bus, script_unit(QStringLiteral("exit 1")),
                                   [&] { return std::make_unique<WatchOf>(changes); });
    const bool ended_while_read = !read;
    {
        const std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    while (!read)
        usleep(1000);
    const QString out = output.out();

    QVERIFY2(status == 143, qPrintable(out + output.err()));
    QVERIFY2(ended_while_read, qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("\nSKIP 001:002 port 1-1 serial -: the station stopped "
                                         "before the unit's turn\n")),
             qPrintable(out));
    QCOMPARE(records(report), QStringList{QStringLiteral("2 1-1 - skipped stopped 143")});
}

QTEST_APPLESS_MAIN(StationArrivalsTest)
#include "test_station_arrivals.moc"
