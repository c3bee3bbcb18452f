// Devices that no healthy unit is, through the built executable: descriptors without what the
// upgrade needs or with more than it expects, string descriptors of odd or the greatest lengths,
// replies longer than asked for, and control requests answered with garbage. Each hostile device
// shares the bus with a healthy one. --list and --list --json show both, one line each; a single
// --upgrade of the hostile one says why it failed, or confirms it where the device does confirm;
// and a station flashes both, its healthy unit as ever, and records the hostile one confirmed
// only where it confirmed.

#include "emulated_test_main.h"
#include "qtest_printing.h"
#include "tool_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace vk35r::emulated::testing;

class EmulatedHostileDevicesTest : public QObject {
    Q_OBJECT

private slots:
    void each_gives_a_clear_outcome_data();
    void each_gives_a_clear_outcome();
};

namespace {

constexpr std::size_t kImageSize = 3000;
const QString kHealthyLine = QStringLiteral("001:003 port 1-2 VK35R (serial EMU001003)");

// The position of the first control character other than a line feed, or -1.
qsizetype control_at(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t code = text[i].unicode();
        if (code != u'\n' && (code < 0x20 || (code >= 0x7f && code < 0xa0)))
            return i;
    }
    return -1;
}

// The records of `path`, each line a JSON object; a line that is not one is an empty object.
QList<QJsonObject> records(const QString& path) {
    QFile file(path);
    QList<QJsonObject> objects;
    if (!file.open(QIODevice::ReadOnly))
        return objects;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            objects.append(QJsonDocument::fromJson(line).object());
    return objects;
}

QJsonObject record_of(const QList<QJsonObject>& all, int address) {
    for (const QJsonObject& record : all)
        if (record["address"] == address)
            return record;
    return {};
}

// No crash, no sanitizer report, no control character where people read the output.
QString trouble(const Run& run) {
    if (run.status < 0 || run.status > 128)
        return QStringLiteral("ended by a signal or hung");
    for (const char* report : {"Sanitizer", "runtime error", "terminate called"})
        if (run.err.contains(QLatin1String(report)))
            return QStringLiteral("a report on standard error");
    if (control_at(run.out) >= 0 || control_at(run.err) >= 0)
        return QStringLiteral("a control character in the output");
    return {};
}

} // namespace

void EmulatedHostileDevicesTest::each_gives_a_clear_outcome_data() {
    QTest::addColumn<QStringList>("knobs"); // of the hostile device
    QTest::addColumn<QString>("listed");    // its line of --list
    QTest::addColumn<QVariant>("product");  // in --list --json: a string, or null
    QTest::addColumn<QVariant>("serial");   // likewise
    QTest::addColumn<QString>("failure");   // what a run of it says; empty where it confirms
    QTest::addColumn<QString>("reason");    // its record's reason; empty where it confirms

    const QString whole = QStringLiteral("001:002 port 1-1 VK35R (serial EMU001002)");
    const QVariant product = QStringLiteral("VK35R");
    const QVariant serial = QStringLiteral("EMU001002");
    const QVariant none = QVariant::fromValue(nullptr);
    const QString bare = QStringLiteral("001:002 port 1-1");
    const QString no_bulk = QStringLiteral("Upgrade failed: Bulk endpoints not found");

    QTest::newRow("no interface 0")
        << QStringList{QStringLiteral("--interface=1")} << whole << product << serial
        << QStringLiteral("Upgrade failed: finding interface 0, alternate setting 0, in the "
                          "active configuration failed: LIBUSB_ERROR_NOT_FOUND")
        << QStringLiteral("usb_error");
    QTest::newRow("only a bulk IN endpoint")
        << QStringList{QStringLiteral("--endpoints=in")} << whole << product << serial << no_bulk
        << QStringLiteral("other");
    QTest::newRow("only a bulk OUT endpoint")
        << QStringList{QStringLiteral("--endpoints=out")} << whole << product << serial << no_bulk
        << QStringLiteral("other");
    QTest::newRow("interrupt endpoints")
        << QStringList{QStringLiteral("--endpoint-type=interrupt")} << whole << product << serial
        << no_bulk << QStringLiteral("other");
    QTest::newRow("isochronous endpoints")
        << QStringList{QStringLiteral("--endpoint-type=isochronous")} << whole << product << serial
        << no_bulk << QStringLiteral("other");
    QTest::newRow("three alternate settings, 0 listed last")
        << QStringList{QStringLiteral("--alt-settings=3")} << whole << product << serial
        << QString() << QString();
    QTest::newRow("wMaxPacketSize 0")
        << QStringList{QStringLiteral("--max-packet=0")} << whole << product << serial
        << QStringLiteral("Upgrade failed: Write failed: bulk write to bulk OUT endpoint 0x01 "
                          "failed: LIBUSB_ERROR_IO")
        << QStringLiteral("usb_error");
    QTest::newRow("wMaxPacketSize 8") << QStringList{QStringLiteral("--max-packet=8")} << whole
                                      << product << serial << QString() << QString();
    QTest::newRow("string descriptors of odd length")
        << QStringList{QStringLiteral("--odd-strings")} << bare << none << none << QString()
        << QString();
    const QString longest(126, QLatin1Char('S'));
    QTest::newRow("serial of 126 characters, the longest descriptor")
        << QStringList{QStringLiteral("--serial=") + longest}
        << QStringLiteral("001:002 port 1-1 VK35R (serial %1)").arg(longest) << product
        << QVariant(longest) << QString() << QString();
    QTest::newRow("serial of 255 bytes, more than a descriptor holds")
        << QStringList{QStringLiteral("--serial=") + QString(255, QLatin1Char('L'))}
        << QStringLiteral("001:002 port 1-1 VK35R") << product << none << QString() << QString();
    QTest::newRow("replies longer than asked for")
        << QStringList{QStringLiteral("--long-replies")} << bare << none << none << QString()
        << QString();
    QTest::newRow("garbage answers to control requests")
        << QStringList{QStringLiteral("--garbage-control")} << bare << none << none << QString()
        << QString();
}

void EmulatedHostileDevicesTest::each_gives_a_clear_outcome() {
    QFETCH(QStringList, knobs);
    QFETCH(QString, listed);
    QFETCH(QVariant, product);
    QFETCH(QVariant, serial);
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    const bool confirms = failure.isEmpty();
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(kImageSize)));
    QStringList bus{QStringLiteral("--devices=2")};
    for (const QString& knob : knobs)
        bus.append(QStringLiteral("1:") + knob);

    const Run list = bench.run(bus, {QStringLiteral("--list")});
    QVERIFY2(trouble(list).isEmpty(), qPrintable(trouble(list) + describe(list)));
    QVERIFY2(list.status == 0, describe(list).constData());
    QCOMPARE(list.out, listed + QLatin1Char('\n') + kHealthyLine + QLatin1Char('\n'));

    const Run json = bench.run(bus, {QStringLiteral("--list"), QStringLiteral("--json")});
    QVERIFY2(trouble(json).isEmpty() && json.status == 0, describe(json).constData());
    QCOMPARE(json.out.count(QLatin1Char('\n')), 1);
    const QJsonArray devices = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0]["product"].toVariant(), product);
    QCOMPARE(devices[0]["serial"].toVariant(), serial);
    QCOMPARE(devices[1]["serial"].toString(), QStringLiteral("EMU001003"));

    const QString single_report = bench.path(QStringLiteral("single.jsonl"));
    const Run single =
        bench.run(bus, {QStringLiteral("--upgrade"), QStringLiteral("IMAGE"),
                        QStringLiteral("--port=1-1"), QStringLiteral("--report=") + single_report});
    QVERIFY2(trouble(single).isEmpty(), qPrintable(trouble(single) + describe(single)));
    QVERIFY2(single.status == (confirms ? 0 : 1), describe(single).constData());
    QVERIFY2(confirms || single.err.contains(failure), describe(single).constData());
    const QList<QJsonObject> single_records = records(single_report);
    QCOMPARE(single_records.size(), 1);
    QCOMPARE(single_records[0]["result"].toString(),
             confirms ? QStringLiteral("confirmed") : QStringLiteral("failed"));
    QCOMPARE(single_records[0]["reason"].toString(), reason);

    // The station goes on to a healthy unit plugged in after the hostile one, and records each
    // as it ended. (Two units read at the same moment on the emulated bus can find one's node
    // not served yet, and their strings unread: the healthy one comes a little later.)
    const QString station_report = bench.path(QStringLiteral("station.jsonl"));
    const QString plugs = bench.path(QStringLiteral("plugs"));
    QFile plug_file(plugs);
    QVERIFY(plug_file.open(QIODevice::WriteOnly) && plug_file.write("sleep 300\nplug\n") > 0);
    plug_file.close();
    QStringList station_bus{QStringLiteral("--control=") + plugs};
    for (const QString& knob : knobs)
        station_bus.append(QStringLiteral("1:") + knob);
    const Run station =
        bench.run(station_bus, {QStringLiteral("--upgrade"), QStringLiteral("IMAGE"),
                                QStringLiteral("--station"), QStringLiteral("--count=2"),
                                QStringLiteral("--report=") + station_report});
    QVERIFY2(trouble(station).isEmpty(), qPrintable(trouble(station) + describe(station)));
    QVERIFY2(station.status == (confirms ? 0 : 1), describe(station).constData());
    static const QRegularExpression result_line(QStringLiteral("^(PASS|FAIL|STOPPED|SKIP) "));
    const QStringList results =
        station.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(result_line);
    QCOMPARE(results.size(), 2);
    QVERIFY2(results.filter(QRegularExpression(QStringLiteral(
                                "^PASS 001:003 port 1-2 serial EMU001003 \\d+\\.\\d s$")))
                     .size() == 1,
             describe(station).constData());
    const QString hostile = confirms ? QStringLiteral("PASS 001:002 port 1-1 ")
                                     : QStringLiteral("FAIL 001:002 port 1-1 ");
    QVERIFY2(
        results.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(hostile)))
                .size() == 1,
        describe(station).constData());
    QVERIFY2(confirms || results.filter(failure).size() == 1, describe(station).constData());
    const QList<QJsonObject> station_records = records(station_report);
    QCOMPARE(station_records.size(), 2);
    QCOMPARE(record_of(station_records, 3)["result"].toString(), QStringLiteral("confirmed"));
    const QJsonObject hostile_record = record_of(station_records, 2);
    QCOMPARE(hostile_record["result"].toString(),
             confirms ? QStringLiteral("confirmed") : QStringLiteral("failed"));
    QCOMPARE(hostile_record["reason"].toString(), reason);
    QCOMPARE(hostile_record["bytes_sent"].toInteger(), confirms ? qint64(kImageSize + 24) : 0);
}

int main(int argc, char** argv) {
    return vk35r::emulated::run_executable_test<EmulatedHostileDevicesTest>(argc, argv,
                                                                            VK35R_UMOCKDEV_PRELOAD);
}

#include "test_emulated_hostile_devices.moc"
