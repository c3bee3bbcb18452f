// A station through a long shift: a script in the place of the bus, which gives addresses out
// again as a host does, and shell scripts in the place of the units' runs.

#include "captured_output.h"
#include "cli/command_line.h"
#include "fake_usb_layer.h"
#include "heap_in_use.h"
#include "production_line/station.h"
#include "script_units.h"
#include "usb_link/device_text.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

using namespace vk35r;
using vk35r::testing::FakeUsbLayer;
using vk35r::testing::script_unit;
using vk35r::testing::write_test_image;

class StationShiftTest : public QObject {
    Q_OBJECT

private slots:
    void thousands_of_units_come_and_go();
};

namespace {

// Six hubs of seven ports: each port is given every third of the 126 addresses (2 to 127), so
// that each unit arrives where other units were before it.
constexpr int kPorts = 42;
constexpr int kAddresses = 126;
// On each port a new unit, flashed, then restarting 47 times; 48 rounds bring it back to the
// address it was flashed at, for the next unit.
constexpr int kRoundsPerUnit = 48;
constexpr int kWarmUpRounds = kRoundsPerUnit;
constexpr int kShiftRounds = 5 * kRoundsPerUnit; // 10,080 arrivals and removals
// A last round of new units, after which the station has flashed its count.
constexpr int kRounds = kWarmUpRounds + kShiftRounds + 1;
constexpr int kNewUnits = (kRounds + kRoundsPerUnit - 1) / kRoundsPerUnit * kPorts;

struct Arrival {
    ListedDevice device;
    bool new_unit = false;
};

// Round r brings unit r / kRoundsPerUnit of each port, at the host's next address.
std::vector<Arrival> shift_script() {
    std::vector<Arrival> script;
    for (int round = 0; round < kRounds; ++round)
        for (int port = 0; port < kPorts; ++port) {
            const int arrival = round * kPorts + port;
            const int unit = round / kRoundsPerUnit;
            ListedDevice device{{1, 2 + arrival % kAddresses},
                                "VK35R",
                                "U" + std::to_string(port) + "-" + std::to_string(unit),
                                "1-" + std::to_string(1 + port / 7) + "." +
                                    std::to_string(1 + port % 7),
                                true};
            script.push_back({device, round % kRoundsPerUnit == 0});
        }
    return script;
}

struct HeapReadings {
    std::optional<std::size_t> warmed_up;
    std::optional<std::size_t> worked;
};

// The bus of the shift as the station sees it: at each round the units of the last one leave
// and a unit arrives on every port. A round comes once the station has recorded every unit so
// far, so that a restart finds its unit's run ended, and the heap is read between rounds, all
// the runs ended, at the same point of a unit's life.
class ScriptedShift final : public DeviceChanges {
public:
    ScriptedShift(const std::vector<Arrival>& script, FakeUsbLayer& usb, const QString& report,
                  HeapReadings& readings)
        : script_(script)
        , usb_(usb)
        , report_(report)
        , readings_(readings) {
        if (!report_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw std::runtime_error("the report cannot be read");
    }

    std::vector<DeviceChange> wait(std::chrono::milliseconds) override {
        recorded_ += report_.readAll().count('\n');
        if (recorded_ < next_ || next_ == script_.size())
            return {};
        const std::size_t round = next_ / kPorts;
        if (round == kWarmUpRounds)
            readings_.warmed_up = heap_in_use();
        if (round == kWarmUpRounds + kShiftRounds)
            readings_.worked = heap_in_use();
        std::vector<DeviceChange> changes;
        for (std::size_t gone = next_ - (round > 0 ? kPorts : 0); gone < next_; ++gone) {
            const ListedDevice& device = script_[gone].device;
            usb_.unplug(device.where);
            changes.push_back({DeviceChange::Kind::left, device.where, device.port});
        }
        for (const std::size_t end = next_ + kPorts; next_ < end; ++next_) {
            const ListedDevice& device = script_[next_].device;
            usb_.attach_at(device.where, device.serial, device.port);
            changes.push_back({DeviceChange::Kind::arrived, device.where, device.port});
        }
        return changes;
    }

    bool uses_hotplug() const override { return true; }

private:
    const std::vector<Arrival>& script_;
    FakeUsbLayer& usb_;
    QFile report_;
    HeapReadings& readings_;
    std::size_t next_ = 0;     // the next arrival
    std::size_t recorded_ = 0; // lines in the report
};

// The result lines, as "PASS 001:004 port 1-1.3 serial U2-0", sorted.
QStringList result_lines(const QString& out) {
    static const QRegularExpression result(
        QStringLiteral("^(PASS|SKIP|FAIL|STOPPED) (\\S+ port \\S+ serial [^ :]+)"),
        QRegularExpression::MultilineOption);
    QStringList lines;
    for (const QRegularExpressionMatch& match : result.globalMatch(out))
        lines.append(match.captured(1) + QLatin1Char(' ') + match.captured(2));
    lines.sort();
    return lines;
}

QString record_text(const QString& address, const std::string& port, const std::string& serial,
                    const QString& result, const QString& reason, bool confirmed_before) {
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
        .arg(address, QString::fromStdString(port), QString::fromStdString(serial), result, reason)
        .arg(confirmed_before);
}

// The records of the report, as record_text() gives them, sorted.
QStringList records(const QString& report) {
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList records;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        records.append(
            record_text(QString::number(record[QStringLiteral("address")].toInt()),
                        record[QStringLiteral("port")].toString().toStdString(),
                        record[QStringLiteral("serial")].toString().toStdString(),
                        record[QStringLiteral("result")].toString(),
                        record[QStringLiteral("reason")].toString(QStringLiteral("none")),
                        record[QStringLiteral("serial_confirmed_before")].toBool()));
    }
    records.sort();
    return records;
}

} // namespace

// Ten thousand attaches and removals, the host's addresses wrapping at 127 on the same ports:
// each new unit is flashed, a new unit at an address given out again as well, each restart of a
// confirmed unit on its port is skipped, every one of them with its record and its result line;
// and the station's memory stays that of the units attached.
void StationShiftTest::thousands_of_units_come_and_go() {
    QTemporaryDir directory;
    const QString image = write_test_image(directory);
    QVERIFY(!image.isEmpty());
    const QString report = directory.filePath(QStringLiteral("report.jsonl"));
    const std::vector<Arrival> script = shift_script();
    QStringList expected_lines;
    QStringList expected_records;
    for (const Arrival& arrival : script) {
        const QString address = QString::number(arrival.device.where.address);
        expected_lines.append(
            (arrival.new_unit ? QStringLiteral("PASS ") : QStringLiteral("SKIP ")) +
            unit_words(arrival.device));
        expected_records.append(
            arrival.new_unit
                ? record_text(address, arrival.device.port, arrival.device.serial,
                              QStringLiteral("confirmed"), QStringLiteral("none"), false)
                : record_text(address, arrival.device.port, arrival.device.serial,
                              QStringLiteral("skipped"), QStringLiteral("restarted"), false));
    }
    expected_lines.sort();
    expected_records.sort();

    share_one_heap();
    FakeUsbLayer usb;
    HeapReadings heap;
    const UnitCommand unit = script_unit(
        QStringLiteral("echo '{\"event\":\"end\",\"result\":\"confirmed\",\"bytes_sent\":3000,"
                       "\"exit_status\":0}' >/dev/fd/$8"));
    // The window holds every restart of the shift, however slow the machine.
    CommandLine command = parse_command_line(
        {QStringLiteral("--upgrade"), image, QStringLiteral("--station"), QStringLiteral("--count"),
         QString::number(kNewUnits), QStringLiteral("--restart-window"), QStringLiteral("86400"),
         QStringLiteral("--report"), report});
    QVERIFY2(command.error.isEmpty(), qPrintable(command.error));

    CapturedOutput output;
    const int status = run_station(command, usb, unit, [&] {
        return std::make_unique<ScriptedShift>(script, usb, report, heap);
    });
    const QString out = output.out();
    const QString err = output.err();

    QVERIFY2(status == 0, qPrintable(err));
    QCOMPARE(records(report), expected_records);
    QCOMPARE(result_lines(out), expected_lines);
    const int restarts = static_cast<int>(script.size()) - kNewUnits;
    QVERIFY2(
        out.contains(QStringLiteral("Station: %1\n").arg(totals_text({kNewUnits, 0, 0, restarts}))),
        qPrintable(out.right(400)));
    if (!heap.warmed_up || !heap.worked || !heap_in_use_exact())
        QSKIP("this system does not say how much of the heap the program holds");
    qInfo("heap in use after the warm-up: %zu bytes; after %d more arrivals: %zu bytes",
          *heap.warmed_up, kShiftRounds * kPorts, *heap.worked);
    // Nothing kept of the units gone but the serials that confirmed, whose ports and times the
    // restart window needs (a map entry of about 100 bytes each), and a page or two of the
    // allocator's own: a block kept for each arrival, 32 bytes at the least, would show.
    const std::size_t serials_kept = kShiftRounds / kRoundsPerUnit * kPorts * 128;
    QVERIFY2(*heap.worked <= *heap.warmed_up + serials_kept + 8192,
             qPrintable(QStringLiteral("%1 -> %2 bytes").arg(*heap.warmed_up).arg(*heap.worked)));
}

QTEST_APPLESS_MAIN(StationShiftTest)
#include "test_station_shift.moc"
