// The built executable flashing several emulated devices: units picked by port and serial,
// every unit at once, the report of each run, the image's checksum, signals, a closed standard
// output, hostile serials and a report append cut short.

#include "emulated_test_main.h"
#include "process_tree.h"
#include "qtest_printing.h"
#include "tool_run.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vk35r::emulated::testing;

// Runs the built upgrade tool under a launcher that emulates USB devices, then judges a run from
// outside: by exit status, printed lines, report records, log files and the bytes that reached a
// device's wire. A test makes its own Bench, writes an image into that directory, starts the tool
// and compares these traces with one another. Unless a root port is given, device N sits at
// address N+1 and port 1-N, so device 1 is 001:002 with serial EMU001002. Functions ending in
// _data supply the rows that their namesakes fetch. The helpers in the unnamed namespaces parse
// the report and the summary, and the tests lean on their failure results: a broken report comes
// back empty or with empty objects, never as a shorter valid one.
class EmulatedProductionLineTest : public QObject {
    Q_OBJECT

private slots:
    void target_picks_one_device_data();
    void target_picks_one_device();
    void port_outlives_a_replug();
    void refused_before_any_device_is_touched_data();
    void refused_before_any_device_is_touched();
    void every_unit_at_once();
    void failures_keep_their_reasons();
    void records_and_logs_trace_each_run();
    void eight_units_finish_together();
    void single_runs_append_their_records();
    void single_run_the_host_cannot_open_is_recorded_data();
    void single_run_the_host_cannot_open_is_recorded();
    void checksum_of_the_image_data();
    void checksum_of_the_image();
    void signal_stops_every_unit_data();
    void signal_stops_every_unit();
    void ctrl_c_at_a_terminal_stops_every_unit_data();
    void ctrl_c_at_a_terminal_stops_every_unit();
    void unit_whose_process_dies_has_no_outcome_data();
    void unit_whose_process_dies_has_no_outcome();
    void ignored_signal_stops_nothing_data();
    void ignored_signal_stops_nothing();
    void units_sharing_a_serial_are_each_flashed();
    void closed_output_stops_nothing_data();
    void closed_output_stops_nothing();
    void closed_output_keeps_the_report_to_records_data();
    void closed_output_keeps_the_report_to_records();
    void hostile_serial_is_shown_escaped_data();
    void hostile_serial_is_shown_escaped();
    void report_append_cut_short_data();
    void report_append_cut_short();
};

namespace {

// A complete run puts 24 bytes more than the image on the wire, so 3000 bytes of image are
// recorded as 3024 bytes sent. The expected records below add that 24 by hand.
constexpr std::size_t kImageSize = 3000;
// Long enough for a signal or a crash to come while every unit is in its data frame.
constexpr std::size_t kStopImageSize = 1 << 20;
// The refusal rows spell out three units with their addresses, ports and serials, so another value
// here means rewriting those texts. Patterns such as "001:00%1" also assume that the address keeps
// a single digit.
constexpr int kUnits = 3;
const QString kReportName = QStringLiteral("report.jsonl");

// IMAGE is a placeholder, because rows are built before the test body has made its Bench and its
// directory has a path. The tests fill in REPORT and DIR themselves but hand IMAGE to Bench as it
// stands; only the refusal test also replaces it, in the expected error text.
QStringList upgrade(const QStringList& more = {}) {
    return QStringList{QStringLiteral("--upgrade"), QStringLiteral("IMAGE")} + more;
}

// The digits come out in lower case, as toHex writes them, and are compared with the report's text
// exactly. The checksum test makes its own upper-case form from this result.
QString sha256_of(const Bytes& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// Gives the records in file order. A file that is missing, empty or without a final line break
// gives an empty list, so a half-written last line shows up as a wrong record count rather than as
// one record lost.
QList<QJsonObject> report_lines(const Bench& bench) {
    QFile file(bench.path(kReportName));
    QList<QJsonObject> objects;
    if (!file.open(QIODevice::ReadOnly))
        return objects;
    const QByteArray text = file.readAll();
    if (!text.endsWith('\n'))
        return {};
    // Splitting text that ends in a line break leaves an empty last piece, which is skipped here
    // together with blank lines. A test that must notice stray blank lines has to read the file
    // itself.
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A line that is not a JSON object still takes its place in the list, as an empty object.
        // The count stays true to the file and the field comparisons then fail on that entry.
        objects.append(document.isObject() ? document.object() : QJsonObject());
    }
    return objects;
}

// A file that cannot be opened reads like an empty one. Callers therefore look for text that must
// be present, which fails in both cases.
QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What one report line must hold for the unit at 001:ADDRESS.
struct Expected {
    // The expected port and serial are worked out from this one number: address 3 stands for port
    // 1-2 and serial EMU001003. It has to stay below 10 for the serial to come out right.
    int address = 0;
    QString result;
    // Null demands a null error in the record. A string needs only to be the start of the recorded
    // error, so details after it may vary.
    QVariant error; // a string, or null
    qint64 bytes_sent = 0;
    // The status of this unit's own run, not that of the whole process: with one failure among
    // three units the tool exits with 1 while the two that passed are recorded with 0.
    int exit_status = 0;
};

// Compares the report's line with what it must hold, field by field; the empty text when all
// agree.
QString mismatch(const QJsonObject& line, const Expected& expected, const Bench& bench,
                 const Bytes& image, const QDateTime& before, const QDateTime& after) {
    const QStringList keys{"time",         "tool_version", "host",
                           "station",      "image",        "image_bytes",
                           "image_sha256", "bus",          "address",
                           "port",         "serial",       "result",
                           "reason",       "error",        "bytes_sent",
                           "duration_ms",  "exit_status",  "serial_confirmed_before"};
    // QJsonObject gives its keys in sorted order, so the expected names are sorted before
    // comparing. The comparison is exact both ways: a field that is added to the report fails here
    // just as one that is dropped, until the list above is changed too.
    QStringList sorted_keys = keys;
    sorted_keys.sort();
    if (line.keys() != sorted_keys)
        return QStringLiteral("keys ") + line.keys().join(QLatin1Char(','));
    const QDateTime time = QDateTime::fromString(line["time"].toString(), Qt::ISODateWithMs);
    // Gives the field's name when the check fails and the empty text when it holds. All the checks
    // in the list below are evaluated before the loop starts, and the first name that is not empty
    // is reported with the whole record.
    const auto check = [](bool agrees, const QString& field) { return agrees ? QString() : field; };
    for (const QString& wrong : {
             // The time must be UTC, written with a final Z, and lie between the caller's two
             // clock readings, with one millisecond allowed at the start. The same two readings
             // bound duration_ms, so a caller that brackets several runs with one pair checks the
             // duration only loosely.
             check(time.isValid() && time.timeSpec() == Qt::UTC &&
                       line["time"].toString().endsWith(QLatin1Char('Z')) &&
                       time >= before.addMSecs(-1) && time <= after,
                   QStringLiteral("time")),
             check(line["tool_version"] == QStringLiteral("1.0.0"), QStringLiteral("tool_version")),
             check(line["host"] == QSysInfo::machineHostName() && line["station"] == line["host"],
                   QStringLiteral("host and station")),
             check(expected.result == QStringLiteral("confirmed")
                       ? line["reason"].isNull()
                       : !line["reason"].toString().isEmpty(),
                   QStringLiteral("reason")),
             check(line["image"] == bench.path(kImageName), QStringLiteral("image")),
             check(line["image_bytes"] == double(image.size()), QStringLiteral("image_bytes")),
             check(line["image_sha256"] == sha256_of(image), QStringLiteral("image_sha256")),
             check(line["bus"] == 1, QStringLiteral("bus")),
             check(line["address"] == expected.address, QStringLiteral("address")),
             check(line["port"] == QStringLiteral("1-%1").arg(expected.address - 1),
                   QStringLiteral("port")),
             check(line["serial"] == QStringLiteral("EMU00100%1").arg(expected.address),
                   QStringLiteral("serial")),
             check(line["result"] == expected.result, QStringLiteral("result")),
             check(expected.error.isNull()
                       ? line["error"].isNull()
                       : line["error"].toString().startsWith(expected.error.toString()),
                   QStringLiteral("error")),
             check(line["bytes_sent"] == double(expected.bytes_sent), QStringLiteral("bytes_sent")),
             check(line["duration_ms"].isDouble() && line["duration_ms"].toDouble() >= 0 &&
                       line["duration_ms"].toDouble() <= double(before.msecsTo(after)),
                   QStringLiteral("duration_ms")),
             check(line["exit_status"] == expected.exit_status, QStringLiteral("exit_status")),
             check(line["serial_confirmed_before"] == false,
                   QStringLiteral("serial_confirmed_before")),
         })
        if (!wrong.isEmpty())
            return wrong + QStringLiteral(" in ") +
                   QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
    return {};
}

// The summary lines at the end of standard output, PASS, FAIL, STOPPED or SKIP first.
QStringList summary(const Run& run) {
    // The pattern is anchored at the start of a line, so log lines, which begin with a place such
    // as 001:002, do not count as results. Matching lines are taken from anywhere in the output
    // and keep their order.
    static const QRegularExpression form(QStringLiteral("^(PASS|FAIL|STOPPED|SKIP) "));
    return run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(form);
}

// A summary line without the time it reports, which varies.
QString without_time(QString line) {
    // Turns " 12.3 s" into " T s". Exactly one decimal is matched, so a time printed in another
    // form stays in the line and makes the comparison fail.
    static const QRegularExpression seconds(QStringLiteral(" \\d+\\.\\d s"));
    return line.replace(seconds, QStringLiteral(" T s"));
}

} // namespace

// Both spellings of an option are covered, the value as an argument of its own and joined with an
// equals sign. Addresses start at 2, so serial EMU001002 is device 1 and EMU001004 is device 3,
// while port 1-2 is device 2.
void EmulatedProductionLineTest::target_picks_one_device_data() {
    QTest::addColumn<QStringList>("target");
    QTest::addColumn<int>("chosen"); // the device, from 1
    QTest::newRow("port") << QStringList{QStringLiteral("--port"), QStringLiteral("1-2")} << 2;
    QTest::newRow("port, one option") << QStringList{QStringLiteral("--port=1-3")} << 3;
    QTest::newRow("serial") << QStringList{QStringLiteral("--serial"), QStringLiteral("EMU001002")}
                            << 1;
    QTest::newRow("serial with a report")
        << QStringList{QStringLiteral("--serial=EMU001004"), QStringLiteral("--report=REPORT")}
        << 3;
}

void EmulatedProductionLineTest::target_picks_one_device() {
    QFETCH(QStringList, target);
    QFETCH(int, chosen);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // The report's path is known only now that the Bench exists. Rows without the placeholder pass
    // through unchanged.
    target.replaceInStrings(QStringLiteral("REPORT"), bench.path(kReportName));

    const Run run = bench.run({QStringLiteral("--devices=%1").arg(kUnits)}, upgrade(target));

    QVERIFY2(run.status == 0, describe(run).constData());
    // The devices that were not chosen must have an empty wire: not even a first frame may reach
    // them.
    for (int device = 1; device <= kUnits; ++device)
        QCOMPARE(bench.wire(device), device == chosen ? all_frames(image) : Bytes());
}

// A unit in the socket of root port 4 is flashed by its port; unplugged and replaced by another
// unit, which the bus gives another address while a unit sits in port 1, the same --port finds
// the new unit, and only it.
void EmulatedProductionLineTest::port_outlives_a_replug() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QStringList by_port = upgrade(
        {QStringLiteral("--port=1-4"), QStringLiteral("--report"), bench.path(kReportName)});

    // The prefix "1:" gives the option to device 1 alone. The unit sits at root port 4 with
    // address 2, which is the address that the first record must carry.
    const Run first = bench.run({QStringLiteral("1:--root-port=4")}, by_port);
    QVERIFY2(first.status == 0, describe(first).constData());
    QCOMPARE(bench.wire(1), all_frames(image));
    // Device 1 now takes port 1 and address 2, so the unit at port 4 is device 2 with address 3. A
    // tool that remembered the address instead of the port would flash the wrong unit here.
    const Run second =
        bench.run({QStringLiteral("--devices=2"), QStringLiteral("2:--root-port=4")}, by_port);
    QVERIFY2(second.status == 0, describe(second).constData());
    // Device 1 received a whole image in the first run, so this holds only because the wires read
    // back belong to the latest run. The report, in contrast, keeps the records of both.
    QCOMPARE(bench.wire(1), Bytes());
    QCOMPARE(bench.wire(2), all_frames(image));

    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), 2);
    // Records are appended, so the first belongs to the first run. The fields are checked one by
    // one, since mismatch() would expect port 1-1 for address 2.
    for (const auto& [record, address] : {std::pair(records[0], 2), std::pair(records[1], 3)}) {
        QCOMPARE(record["port"].toString(), QStringLiteral("1-4"));
        QCOMPARE(record["address"].toInt(), address);
        QCOMPARE(record["result"].toString(), QStringLiteral("confirmed"));
    }
}

void EmulatedProductionLineTest::refused_before_any_device_is_touched_data() {
    QTest::addColumn<QStringList>("arguments");
    // The rows fall into three groups: 2 for options that do not fit together or a report file
    // that cannot be used, 3 when there is no unit, or no single unit, to flash, and 4 for an
    // image that is unusable or has another checksum.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the start of standard error

    // Has the form of a SHA-256, 64 hex digits, so it gets past the check of the option's form,
    // which ends with 2, and fails only in the comparison with the image, which ends with 4.
    const QString wrong_hash = QString(64, QLatin1Char('0'));
    QTest::newRow("two targets")
        << upgrade({QStringLiteral("--port=1-1"), QStringLiteral("--serial=EMU001002")}) << 2
        << QStringLiteral("vk35r-upgrade: --port and --serial cannot be combined");
    QTest::newRow("a target and --all")
        << upgrade({QStringLiteral("--all"), QStringLiteral("--serial=EMU001002")}) << 2
        << QStringLiteral("vk35r-upgrade: --all flashes every attached device");
    QTest::newRow("log directory without --all or --station")
        << upgrade({QStringLiteral("--log-dir=DIR")}) << 2
        << QStringLiteral("vk35r-upgrade: --log-dir goes with --upgrade FILE --all or --station.");
    QTest::newRow("checksum not hex") << upgrade({QStringLiteral("--sha256=xyz")}) << 2
                                      << QStringLiteral("vk35r-upgrade: --sha256 takes the 64");
    // No unit matches, so the message lists what is attached. The whole list is given here, in
    // address order; the row for the serial stops at the first unit, as the test compares only the
    // start of standard error.
    QTest::newRow("no such port") << upgrade({QStringLiteral("--port=1-9")}) << 3
                                  << QStringLiteral(
                                         "vk35r-upgrade: no device at port 1-9; attached:\n"
                                         "  001:002 port 1-1 VK35R (serial EMU001002)\n"
                                         "  001:003 port 1-2 VK35R (serial EMU001003)\n"
                                         "  001:004 port 1-3 VK35R (serial EMU001004)\n");
    QTest::newRow("no such serial") << upgrade({QStringLiteral("--serial=EMU009999")}) << 3
                                    << QStringLiteral("vk35r-upgrade: no device with serial "
                                                      "EMU009999; attached:\n  001:002 ");
    // The ", one" rows name no target although three units are attached, which by itself ends with
    // status 3. Expecting 2 and 4 here fixes the order of the checks: the report file and the
    // checksum are judged before the choice of a unit.
    for (const bool all : {false, true}) {
        const QStringList mode = all ? QStringList{QStringLiteral("--all")} : QStringList{};
        const char* name = all ? ", all" : ", one";
        QTest::newRow(QByteArray("report in a missing directory").append(name).constData())
            << upgrade(mode + QStringList{QStringLiteral("--report=DIR/missing/report.jsonl")}) << 2
            << QStringLiteral("vk35r-upgrade: cannot open the report file DIR/missing/");
        QTest::newRow(QByteArray("report is a directory").append(name).constData())
            << upgrade(mode + QStringList{QStringLiteral("--report=DIR")}) << 2
            << QStringLiteral("vk35r-upgrade: the report file DIR is not a regular file.");
        QTest::newRow(QByteArray("report is a FIFO").append(name).constData())
            << upgrade(mode + QStringList{QStringLiteral("--report=DIR/fifo")}) << 2
            << QStringLiteral("vk35r-upgrade: the report file DIR/fifo is not a regular file.");
        // HASH in the expected text becomes the image's real checksum in the test body, whereas %1
        // is filled in here with the wrong one. The message has to name both.
        QTest::newRow(QByteArray("wrong checksum").append(name).constData())
            << upgrade(mode + QStringList{QStringLiteral("--sha256=") + wrong_hash}) << 4
            << QStringLiteral("vk35r-upgrade: IMAGE has the SHA-256 HASH, not the %1 given with "
                              "--sha256; nothing was sent.\n")
                   .arg(wrong_hash);
    }
    // Without a target, three units attached are not one to flash; an unusable image is found
    // first all the same.
    QTest::newRow("no target among three units")
        << upgrade() << 3
        << QStringLiteral("vk35r-upgrade: 3 units are attached; none was flashed. Pick one with "
                          "--port or --serial, or flash them all with --all; attached:\n"
                          "  001:002 port 1-1 VK35R (serial EMU001002)\n"
                          "  001:003 port 1-2 VK35R (serial EMU001003)\n"
                          "  001:004 port 1-3 VK35R (serial EMU001004)\n");
    // These rows build the --upgrade option themselves because they need a file other than IMAGE.
    // With three units and no target the answer is still 4, so a bad image is reported ahead of
    // the missing choice.
    for (const bool all : {false, true}) {
        const QStringList mode = all ? QStringList{QStringLiteral("--all")} : QStringList{};
        const char* name = all ? ", all" : ", no target among three";
        QTest::newRow(QByteArray("missing image").append(name).constData())
            << QStringList{QStringLiteral("--upgrade=DIR/none.bin")} + mode << 4
            << QStringLiteral("vk35r-upgrade: cannot read DIR/none.bin: ");
        QTest::newRow(QByteArray("image under 8 bytes").append(name).constData())
            << QStringList{QStringLiteral("--upgrade=DIR/short.bin")} + mode << 4
            << QStringLiteral("vk35r-upgrade: DIR/short.bin: Firmware file is too short. Nothing "
                              "was sent.\n");
    }
    // The --devices=0 is meant for the launcher and is taken out of the tool's arguments in the
    // test body. It travels in this column so that the other rows need no column for the number of
    // devices.
    QTest::newRow("no unit attached, all")
        << upgrade({QStringLiteral("--all"), QStringLiteral("--devices=0")}) << 3
        << QStringLiteral("vk35r-upgrade: no device found (USB 0483:2025); attach the units in "
                          "their upgrade mode.\n");
}

void EmulatedProductionLineTest::refused_before_any_device_is_touched() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, error);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // Seven bytes, one below the shortest length accepted, for the rows that name DIR/short.bin.
    QVERIFY(write_file(bench.path(QStringLiteral("short.bin")), test_image(7)));
    const QString directory = bench.directory.path();
    // A FIFO without a reader would hold an open for writing until one came.
    QVERIFY(mkfifo(QFile::encodeName(bench.path(QStringLiteral("fifo"))).constData(), 0600) == 0);
    // Rows name files under DIR because the directory is made anew for each row. The arguments and
    // the expected error get the same path, so a message that quotes a path can be compared
    // literally.
    arguments.replaceInStrings(QStringLiteral("DIR"), directory);
    error.replace(QStringLiteral("DIR"), directory)
        .replace(QStringLiteral("IMAGE"), bench.path(kImageName))
        .replace(QStringLiteral("HASH"), sha256_of(image));
    // "--devices=N" among the arguments goes to the launcher instead.
    QStringList knobs{QStringLiteral("--devices=%1").arg(kUnits)};
    // A row's own --devices takes the place of the default rather than joining it, so --devices=0
    // leaves the launcher with that single option.
    for (const QString& argument : arguments.filter(QStringLiteral("--devices=")))
        knobs = QStringList{argument};
    // Has to follow the loop above, which still needs to find the option. Left in, it would reach
    // the tool as one of its own arguments and change the reason for the refusal.
    arguments.removeIf([](const QString& argument) { return argument.startsWith("--devices="); });

    const Run run = bench.run(knobs, arguments);

    QVERIFY2(run.status == status, describe(run).constData());
    QVERIFY2(run.err.startsWith(error), describe(run).constData());
    // The right status alone would not show that the refusal came in time. The absence of this
    // progress text and the empty wires below show that no upgrade had begun.
    QVERIFY2(!run.out.contains(QLatin1String("Preparing the upgrade")), describe(run).constData());
    // Goes over three devices even in the row that attaches none, so the wire of a device that is
    // not there has to read as empty.
    for (int device = 1; device <= kUnits; ++device)
        QCOMPARE(bench.wire(device), Bytes());
}

// Three units, the second of which answers the data frame wrongly: two pass, one fails with its
// reason, and each run has its record and its log.
void EmulatedProductionLineTest::every_unit_at_once() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString logs = bench.path(QStringLiteral("logs"));

    // Read just before and just after the run, in UTC like the report's times. Anything slow
    // placed between the two readings would widen the span that mismatch() accepts.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Run run =
        bench.run({QStringLiteral("--devices=%1").arg(kUnits), QStringLiteral("2:--wrong-reply=3")},
                  upgrade({QStringLiteral("--all"), QStringLiteral("--report"),
                           bench.path(kReportName), QStringLiteral("--log-dir"), logs}));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    QVERIFY2(run.status == 1, describe(run).constData());
    // The times are removed from this copy only. Further down summary(run) is called again,
    // because the end of the output and of the logs is compared with the times left in.
    QStringList lines = summary(run);
    std::transform(lines.begin(), lines.end(), lines.begin(), without_time);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("PASS 001:002 port 1-1 serial EMU001002 T s"));
    // The reason, then the run's own error.
    QVERIFY2(lines[1].startsWith(QStringLiteral("FAIL 001:003 port 1-2 serial EMU001003 T s: ")) &&
                 lines[1].endsWith(QStringLiteral("): Upgrade data verification failed")),
             qPrintable(lines[1]));
    QCOMPARE(lines[2], QStringLiteral("PASS 001:004 port 1-3 serial EMU001004 T s"));
    // The summary must be the very end of standard output, its three lines together and nothing
    // after them. A late log line from any unit would break this.
    QVERIFY2(run.out.endsWith(summary(run).join(QLatin1Char('\n')) + QLatin1Char('\n')),
             describe(run).constData());
    // Off a terminal, each unit's log lines come prefixed with its place.
    QVERIFY2(QRegularExpression(QStringLiteral("\n001:003 \\[\\d\\d:\\d\\d:\\d\\d\\] Upgrade data "
                                               "verification failed\n"))
                 .match(run.out)
                 .hasMatch(),
             describe(run).constData());
    // The success message is looked for on standard error, while the failure line above and the
    // summary are looked for on standard output. Both streams carry the unit's place in front.
    QVERIFY2(run.err.contains(QStringLiteral("001:002 Success: Firmware upgrade successful!\n")),
             describe(run).constData());
    // The failing unit has the whole image on its wire too: its wrong answer comes after the data
    // frame, so nothing is cut off. That is why its record below expects 3024 bytes sent together
    // with exit status 1.
    for (int device = 1; device <= kUnits; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));

    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), kUnits);
    // Each record is matched by its address and not by its position, so the test does not depend
    // on which of the three units is recorded first.
    for (const QJsonObject& record : records) {
        const int address = record["address"].toInt();
        const Expected expected = address == 3
                                      ? Expected{3, QStringLiteral("failed"),
                                                 QStringLiteral("Upgrade data verification failed"),
                                                 qint64(kImageSize + 24), 1}
                                      : Expected{address, QStringLiteral("confirmed"), QVariant(),
                                                 qint64(kImageSize + 24), 0};
        QCOMPARE(mismatch(record, expected, bench, image, before, after), QString());
    }

    // One log per unit, named from its port, serial and start time, with its whole log.
    const QStringList files = QDir(logs).entryList(QDir::Files, QDir::Name);
    // The list is sorted by name and the names begin with the port, so files[0] is the log of port
    // 1-1 and so on. That order holds while the port numbers have one digit.
    QCOMPARE(files.size(), kUnits);
    for (int device = 1; device <= kUnits; ++device) {
        QVERIFY2(QRegularExpression(QStringLiteral("^1-%1_EMU00100%2_\\d{8}T\\d{6}Z\\.log$")
                                        .arg(device)
                                        .arg(device + 1))
                     .match(files[device - 1])
                     .hasMatch(),
                 qPrintable(files.join(QLatin1Char(' '))));
        QFile log(QDir(logs).filePath(files[device - 1]));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(device == 2 ? QStringLiteral("] Upgrade data verification failed\n")
                                           : QStringLiteral("] Upgrade data verification "
                                                            "successful\n")),
                 qPrintable(text));
        // A unit's log closes with the very line that the summary prints for it, time included.
        // The two texts must therefore come from one measurement, as a second one could differ in
        // the last digit.
        QVERIFY2(text.endsWith(summary(run)[device - 1] + QLatin1Char('\n')), qPrintable(text));
    }
}

// A unit that never answers the data frame and one that rejects it fail for two reasons that a
// factory can sort by, in their FAIL lines and in their records.
void EmulatedProductionLineTest::failures_keep_their_reasons() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    // Device 1 stays silent at the third reply and device 2 gives a wrong one. Both runs end with
    // the same error text, so only the reason, no_answer or rejected, tells them apart.
    const Run run = bench.run(
        {QStringLiteral("--devices=2"), QStringLiteral("1:--no-reply=3"),
         QStringLiteral("2:--wrong-reply=3")},
        upgrade({QStringLiteral("--all"), QStringLiteral("--report"), bench.path(kReportName)}));

    QVERIFY2(run.status == 1, describe(run).constData());
    QStringList lines = summary(run);
    std::transform(lines.begin(), lines.end(), lines.begin(), without_time);
    QCOMPARE(lines, (QStringList{
                        QStringLiteral("FAIL 001:002 port 1-1 serial EMU001002 T s: no answer from "
                                       "the unit (no_answer): Upgrade data verification failed"),
                        QStringLiteral("FAIL 001:003 port 1-2 serial EMU001003 T s: the unit "
                                       "rejected the image (rejected): Upgrade data verification "
                                       "failed"),
                    }));
    // The records are reduced to address, result and reason and then sorted, because the order in
    // which the two failures are recorded is not fixed.
    QStringList reasons;
    for (const QJsonObject& record : report_lines(bench))
        reasons.append(QStringLiteral("%1 %2 %3")
                           .arg(record["address"].toInt())
                           .arg(record["result"].toString(), record["reason"].toString()));
    reasons.sort();
    QCOMPARE(reasons, (QStringList{QStringLiteral("2 failed no_answer"),
                                   QStringLiteral("3 failed rejected")}));
}

// Run from the image's directory with paths as typed there: each record names the host, the
// station and the image's absolute path; each unit's output begins with a line naming it whole,
// and its log file with what traces the run.
void EmulatedProductionLineTest::records_and_logs_trace_each_run() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    // The process is made here, rather than by bench.run, so that its working directory can be set
    // first. The relative names for the image, the report and the log directory below are resolved
    // against it.
    QProcess process;
    process.setWorkingDirectory(bench.directory.path());
    bench.start(process, {QStringLiteral("--devices=2")},
                {QStringLiteral("--upgrade"), kImageName, QStringLiteral("--all"),
                 QStringLiteral("--report"), kReportName, QStringLiteral("--log-dir"),
                 QStringLiteral("logs"), QStringLiteral("--station-name"),
                 QStringLiteral("bay-3")});
    const Run run = Bench::finish(process, kRunLimitMs);

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList out = run.out.split(QLatin1Char('\n'));
    const QDir logs(bench.path(QStringLiteral("logs")));
    const QStringList files = logs.entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 2);
    for (int device = 1; device <= 2; ++device) {
        const QString place = QStringLiteral("001:00%1").arg(device + 1);
        const QString unit = QStringLiteral("%1 port 1-%2 VK35R (serial EMU00100%3)")
                                 .arg(place)
                                 .arg(device)
                                 .arg(device + 1);
        // Keeps the lines that begin with this unit's place, still in the order printed. Should
        // there be none, value(0) gives an empty text and the comparison fails without reading
        // past the end.
        const QStringList own = out.filter(QRegularExpression(QStringLiteral("^%1 ").arg(place)));
        QCOMPARE(own.value(0), QStringLiteral("%1 Unit %2").arg(place, unit));
        // Each arg() fills the lowest markers still open: path, size, then checksum, host and
        // place together, then the port and serial digits. The text ends in "[" because the first
        // timestamped log line must follow the header directly. Unlike the unit line in the
        // output, the header's unit line does not carry the model name.
        QVERIFY2(read_text(logs.filePath(files[device - 1]))
                     .startsWith(QStringLiteral("vk35r-upgrade 1.0.0\nImage: %1 (%2 bytes, SHA-256 "
                                                "%3)\nHost: %4\nUnit: %5 port 1-%6 serial "
                                                "EMU00100%7\n[")
                                     .arg(bench.path(kImageName))
                                     .arg(kImageSize)
                                     .arg(sha256_of(image), QSysInfo::machineHostName(), place)
                                     .arg(device)
                                     .arg(device + 1)),
                 qPrintable(read_text(logs.filePath(files[device - 1]))));
    }
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), 2);
    // With --station-name the station differs from the host. Without it the two must be equal,
    // which mismatch() checks in the other tests.
    for (const QJsonObject& record : records) {
        QCOMPARE(record["image"].toString(), bench.path(kImageName));
        QCOMPARE(record["host"].toString(), QSysInfo::machineHostName());
        QCOMPARE(record["station"].toString(), QStringLiteral("bay-3"));
        QCOMPARE(record["result"].toString(), QStringLiteral("confirmed"));
    }
}

// Eight units of a small image end at about the same moment: each has its line, whole.
void EmulatedProductionLineTest::eight_units_finish_together() {
    // The units get addresses 2 to 9. That is as many as the expected serial EMU00100 plus one
    // digit can describe; a ninth unit would have address 10.
    constexpr int kEight = 8;
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Run run = bench.run(
        {QStringLiteral("--devices=%1").arg(kEight)},
        upgrade({QStringLiteral("--all"), QStringLiteral("--report"), bench.path(kReportName)}));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // The summary and the errors first: the whole output of eight units is long.
    QVERIFY2(run.status == 0, qPrintable(summary(run).join(QLatin1Char('\n')) +
                                         QStringLiteral("\nerrors:\n") + run.err));
    // Only whole lines match the summary's pattern, so two results written into each other would
    // lower the count.
    QCOMPARE(summary(run).size(), kEight);
    QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), kEight);
    // Units that end together may be recorded in any order. Sorting by address puts device N at
    // index N-1 for the loop below.
    std::sort(records.begin(), records.end(), [](const QJsonObject& one, const QJsonObject& other) {
        return one["address"].toInt() < other["address"].toInt();
    });
    for (int device = 1; device <= kEight; ++device) {
        QCOMPARE(mismatch(records[device - 1],
                          {device + 1, QStringLiteral("confirmed"), QVariant(),
                           qint64(kImageSize + 24), 0},
                          bench, image, before, after),
                 QString());
        QCOMPARE(bench.wire(device), all_frames(image));
    }
}

// Single runs append to the same report, each picking its unit by serial; failures and runs
// that found no unit are told apart.
void EmulatedProductionLineTest::single_runs_append_their_records() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = QStringLiteral("--report=") + bench.path(kReportName);

    const QDateTime before = QDateTime::currentDateTimeUtc();
    // Two units are attached and the serial picks the second, at address 3, so the first record
    // can be told from the next run's, whose only unit has address 2.
    const Run first = bench.run({QStringLiteral("--devices=2")},
                                upgrade({report, QStringLiteral("--serial=EMU001003")}));
    // The only unit attached answers the first frame wrongly, so the run ends after that frame: 12
    // bytes sent in place of 3024, and an error that names the header.
    const Run second = bench.run({QStringLiteral("--wrong-reply=1")}, upgrade({report}));
    // With no unit attached there is nothing to record. The run ends with status 3 and the report
    // still holds two records afterwards.
    const Run none = bench.run({QStringLiteral("--devices=0")}, upgrade({report}));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    QVERIFY2(first.status == 0, describe(first).constData());
    QVERIFY2(second.status == 1, describe(second).constData());
    QVERIFY2(none.status == 3, describe(none).constData());
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), 2);
    QCOMPARE(mismatch(records[0],
                      {3, QStringLiteral("confirmed"), QVariant(), qint64(kImageSize + 24), 0},
                      bench, image, before, after),
             QString());
    QCOMPARE(mismatch(records[1],
                      {2, QStringLiteral("failed"),
                       QStringLiteral("Upgrade header verification failed"), 12, 1},
                      bench, image, before, after),
             QString());
}

// Three ways to arrive at the same unit, by default, by port and by address. They must leave the
// same record, so the rows carry no expected values of their own.
void EmulatedProductionLineTest::single_run_the_host_cannot_open_is_recorded_data() {
    QTest::addColumn<QStringList>("target");
    QTest::newRow("the one attached") << QStringList{};
    QTest::newRow("by port") << QStringList{QStringLiteral("--port=1-1")};
    QTest::newRow("by place") << QStringList{QStringLiteral("--device=001:002")};
}

// A unit that the host cannot open was found, and not flashed: its single run keeps a record of
// it, skipped for the host's sake, as --all and the station do.
void EmulatedProductionLineTest::single_run_the_host_cannot_open_is_recorded() {
    QFETCH(QStringList, target);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(kImageSize)));

    // The unit is still listed on the bus, so its address and port can be recorded. Its serial is
    // a string that has to be read through an opened device, which is why the record must hold
    // null there and not an empty text.
    const Run run = bench.run(
        {QStringLiteral("--no-access")},
        upgrade(target + QStringList{QStringLiteral("--report"), bench.path(kReportName)}));

    QVERIFY2(run.status == 3, describe(run).constData());
    QCOMPARE(bench.wire(1), Bytes());
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), 1);
    const QJsonObject& record = records[0];
    QCOMPARE(record["result"].toString(), QStringLiteral("skipped"));
    QCOMPARE(record["reason"].toString(), QStringLiteral("host_access"));
    QCOMPARE(record["exit_status"].toInt(), 3);
    QCOMPARE(record["address"].toInt(), 2);
    QCOMPARE(record["port"].toString(), QStringLiteral("1-1"));
    QVERIFY(record["serial"].isNull());
    QCOMPARE(record["bytes_sent"].toInteger(), 0);
    QVERIFY2(!record["error"].toString().isEmpty(), qPrintable(QJsonDocument(record).toJson()));
}

// HASH stands for upper-case digits and "hash" for lower-case ones. The two longer forms follow
// sha256sum's output, where two spaces, or a space and an asterisk, stand between the digits and
// the file name.
void EmulatedProductionLineTest::checksum_of_the_image_data() {
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("form"); // of the --sha256 value; HASH stands for the digits
    for (const bool all : {false, true}) {
        const char* name = all ? ", every unit" : ", one unit";
        // Either case of hex digits is taken.
        QTest::newRow(QByteArray("upper-case digits").append(name).constData())
            << all << QStringLiteral("HASH");
        // As "$(cat image.bin.sha256)" passes what sha256sum wrote.
        QTest::newRow(QByteArray("sha256sum's line").append(name).constData())
            << all << QStringLiteral("hash  ") + kImageName;
        QTest::newRow(QByteArray("sha256sum's binary line").append(name).constData())
            << all << QStringLiteral("hash *") + kImageName;
    }
}

void EmulatedProductionLineTest::checksum_of_the_image() {
    QFETCH(bool, all);
    QFETCH(QString, form);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const int units = all ? kUnits : 1;
    // QString::replace minds the case by default, so each call touches only its own placeholder.
    // The order does no harm either: hex digits contain neither h nor s, so the text put in first
    // cannot match the second placeholder.
    const QString value = form.replace(QStringLiteral("HASH"), sha256_of(image).toUpper())
                              .replace(QStringLiteral("hash"), sha256_of(image));

    const Run run =
        bench.run({QStringLiteral("--devices=%1").arg(units)},
                  upgrade(QStringList{QStringLiteral("--sha256"), value} +
                          (all ? QStringList{QStringLiteral("--all")} : QStringList{})));

    QVERIFY2(run.status == 0, describe(run).constData());
    for (int device = 1; device <= units; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));
}

namespace {

// What every stopped unit must show: a STOPPED line with its own stop line, a record that says
// so, and only the start of the frames on its wire. `lines` are the summary lines.
void check_every_unit_stopped(const Bench& bench, const Bytes& image, const QStringList& lines,
                              int exit_status) {
    // The sizes are checked before anything is indexed. A check that fails in here marks the test
    // as failed but returns only from this helper, so statements after the call in the test still
    // run.
    QCOMPARE(lines.size(), kUnits);
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), kUnits);
    const Bytes whole = all_frames(image);
    for (int device = 1; device <= kUnits; ++device) {
        const Bytes wire = bench.wire(device);
        // A unit with the whole image on its wire was not stopped in time. The strict comparison
        // also keeps the prefix built on the next line within the bounds of the full frames.
        QVERIFY2(wire.size() < whole.size(), qPrintable(QString::number(wire.size())));
        QCOMPARE(wire, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(wire.size())));
        // Takes the count from the device's side of the transfer. The tool's own figure, in its
        // summary line and in its record, must be equal to what really arrived, to the byte.
        const QString stopped = QStringLiteral("Upgrade stopped: %1 of %2 bytes reached the device")
                                    .arg(wire.size())
                                    .arg(whole.size());
        QVERIFY2(
            lines[device - 1].startsWith(QStringLiteral("STOPPED 001:00%1 ").arg(device + 1)) &&
                lines[device - 1].endsWith(QStringLiteral(": ") + stopped),
            qPrintable(lines[device - 1]));
        const QJsonObject& record =
            *std::find_if(records.begin(), records.end(), [device](const QJsonObject& line) {
                return line["address"] == device + 1;
            });
        QCOMPARE(record["result"].toString(), QStringLiteral("stopped"));
        QCOMPARE(record["error"].toString(), stopped);
        QCOMPARE(record["bytes_sent"].toInteger(), qint64(wire.size()));
        QCOMPARE(record["exit_status"].toInt(), exit_status);
    }
}

} // namespace

// The expected exit status is 128 plus the signal's number, both for the whole run and in each
// unit's record: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
void EmulatedProductionLineTest::signal_stops_every_unit_data() {
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<bool>("to_every_process");
    QTest::newRow("SIGINT to the supervisor") << int(SIGINT) << false;
    // As a service manager stops a service, and as "kill 0" does: every unit has it twice, from
    // the sender and passed on by the supervisor, and still stops cleanly.
    QTest::newRow("SIGTERM to every process") << int(SIGTERM) << true;
    QTest::newRow("SIGHUP to every process") << int(SIGHUP) << true;
}

// A signal while three units are mid-run: each stops after its transfer, says so, is recorded
// as stopped, and the summary says so.
void EmulatedProductionLineTest::signal_stops_every_unit() {
    QFETCH(int, signal_number);
    QFETCH(bool, to_every_process);
    const Bench bench;
    const Bytes image = test_image(kStopImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    QProcess process;
    bench.start(
        process, {QStringLiteral("--devices=%1").arg(kUnits), QStringLiteral("--pace=full")},
        upgrade({QStringLiteral("--all"), QStringLiteral("--report"), bench.path(kReportName)}));
    QVERIFY(process.waitForStarted(kRunLimitMs));
    // Every unit into its data frame: past the two small frames and a few chunks.
    QByteArray output;
    // Five digits mean that at least 10000 bytes have been sent, which the small frames before the
    // image cannot reach. The place at the start of the line ties the progress to one unit, so a
    // fast unit cannot stand in for a slow one.
    const auto all_sending = [&output] {
        for (int device = 1; device <= kUnits; ++device)
            if (!QRegularExpression(
                     QStringLiteral("\n001:00%1 \\S+ Write Progress: \\d{5,}/").arg(device + 1))
                     .match(QString::fromUtf8(output))
                     .hasMatch())
                return false;
        return true;
    };
    // waitForReadyRead returns false when the time runs out or the process has ended, so the loop
    // ends in those cases too and the check after it reports the output so far. The limit applies
    // to each wait, not to the loop as a whole.
    while (!all_sending() && process.waitForReadyRead(kRunLimitMs))
        output += process.readAllStandardOutput();
    QVERIFY2(all_sending(), output.constData());
    // Below the launcher: the supervisor, then its units.
    const QList<pid_t> tree = descendants(pid_t(process.processId()));
    // Four processes for three units. The code below relies on the supervisor being the first and
    // on the rest being the units, so an additional helper process would have to be accounted for
    // here.
    QCOMPARE(tree.size(), 1 + kUnits);
    // The supervisor first; a unit may already have stopped and ended on the copy that the
    // supervisor passed on before the next kill comes (on a busy machine), and had its signal.
    QVERIFY(kill(tree.first(), signal_number) == 0);
    if (to_every_process)
        for (const pid_t pid : tree.sliced(1))
            QVERIFY2(kill(pid, signal_number) == 0 || errno == ESRCH, strerror(errno));
    Run run = Bench::finish(process, kHangLimitMs);
    // What the loop above has read is gone from the process, so it is put back in front. Without
    // it, lines printed before the signal would be missing from the checks.
    run.out.prepend(QString::fromUtf8(output));

    QVERIFY2(run.status == 128 + signal_number, describe(run).constData());
    check_every_unit_stopped(bench, image, summary(run), 128 + signal_number);
    // Each unit's own log says how far it got.
    for (int device = 1; device <= kUnits; ++device)
        QVERIFY2(QRegularExpression(
                     QStringLiteral("\n001:00%1 \\S+ Upgrade stopped: \\d+ of ").arg(device + 1))
                     .match(run.out)
                     .hasMatch(),
                 describe(run).constData());
}

void EmulatedProductionLineTest::ctrl_c_at_a_terminal_stops_every_unit_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("every unit") << QStringLiteral("--all");
    // Its results drawn in colour on the terminal, as they come.
    QTest::newRow("station") << QStringLiteral("--station");
}

// Ctrl+C in the terminal that runs --all or the station reaches the whole foreground group at once:
// the supervisor, and the launcher that passes it on once more. Each unit stops cleanly.
void EmulatedProductionLineTest::ctrl_c_at_a_terminal_stops_every_unit() {
    QFETCH(QString, mode);
    const Bench bench;
    const Bytes image = test_image(kStopImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // Spelled out by hand because the tool is started with execve on a terminal of its own and not
    // through Bench. Options before the "--" are for the launcher; what follows is the tool and
    // its arguments.
    QStringList arguments{QStringLiteral("--devices=%1").arg(kUnits),
                          QStringLiteral("--pace=full"),
                          QStringLiteral("--wire=") + bench.wire_path(),
                          QStringLiteral("--"),
                          QStringLiteral(VK35R_UPGRADE_EXECUTABLE),
                          QStringLiteral("--upgrade"),
                          bench.path(kImageName),
                          mode,
                          QStringLiteral("--report"),
                          bench.path(kReportName)};
    // Holds the bytes that argv points into, so it has to live until execve. The pointers are
    // collected in a second loop, once this vector has stopped growing, and the list ends with the
    // null pointer that execve requires.
    std::vector<QByteArray> owned{QByteArray(VK35R_EMULATED_DEVICE_RUN)};
    for (const QString& argument : arguments)
        owned.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Results on one row each, whatever terminal runs the tests.
    const QStringList environment = without_display() + QStringList{"VK35R_DOUBLE_HEIGHT=0"};
    std::vector<QByteArray> owned_environment;
    for (const QString& entry : environment)
        owned_environment.push_back(entry.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& entry : owned_environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int terminal = -1;
    // The child gets a new session with the new terminal as its controlling one. That is what
    // makes a Ctrl+C typed into this end reach the child's foreground group and not the test
    // itself.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    QVERIFY(child >= 0);
    // Everything that needs memory was prepared before the fork, so the child calls nothing but
    // execve. If that fails, _exit leaves without running the exit handlers copied from the test
    // process.
    if (child == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    QByteArray screen;
    // False once the terminal has nothing more to read: every process on it has ended.
    const auto read_some = [&](int limit_ms) {
        // A timeout counts as "still open", since a quiet terminal has not ended. When the last
        // process has closed its side, read fails on Linux instead of giving 0, so both results
        // are taken as the end.
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, limit_ms) == 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        screen.append(buffer, n);
        return true;
    };
    // The rows of all three units show them sending.
    const auto all_sending = [&screen] {
        // The screen's bytes pile up, so one row drawn three times would satisfy the count. Asking
        // for the row of 001:004, the last unit, as well makes sure that all three have been
        // drawn.
        return screen.count("%  sending") >= kUnits && screen.contains("001:004 port");
    };
    QElapsedTimer waited;
    waited.start();
    while (!all_sending() && waited.elapsed() < kRunLimitMs && read_some(100)) {
    }
    QVERIFY2(all_sending(), screen.constData());
    // The next rows drawn after the first chunks: well into the data frame.
    QTest::qWait(300);
    // Byte 3 is what Ctrl+C sends. The terminal itself turns it into SIGINT for the foreground
    // group, so no process id is needed here.
    QVERIFY(write(terminal, "\x03", 1) == 1);
    waited.restart();
    // Reading goes on while the units stop. If nobody read, the terminal's buffer could fill up
    // and block a process in the middle of its last lines, and the run would seem to hang.
    while (waited.elapsed() < kHangLimitMs && read_some(100)) {
    }
    int status = 0;
    pid_t ended = 0;
    // Shares the time limit with the reading loop above. WNOHANG gives 0 while the child is still
    // running, so a launcher that never ends leaves this loop by the clock.
    while (ended == 0 && waited.elapsed() < kHangLimitMs) {
        ended = waitpid(child, &status, WNOHANG);
        QTest::qWait(10);
    }
    // A launcher that has not ended is killed and waited for, so that it does not outlive the
    // test. The check below still fails, because "ended" keeps its old value.
    if (ended != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(terminal);
    QVERIFY2(ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 130, screen.constData());

    // The summary lines, without the terminal's codes, line ends and the margins of a result
    // drawn in colour, in the order of the units.
    QString text = QString::fromUtf8(screen);
    // Removes escape sequences made of parameters and a final letter, the ones made of # and a
    // digit, and carriage returns. Any other kind of sequence would stay in the text and could
    // keep a line from matching the summary's pattern.
    text.remove(QRegularExpression(QStringLiteral("\x1b(\\[[0-9;]*[A-Za-z]|#\\d)|\r")));
    Run run;
    // Trimming removes the margins of the coloured results. The summary's pattern is anchored at
    // the start of the line, so a single leading space would hide a result.
    for (const QString& line : text.split(QLatin1Char('\n')))
        run.out += line.trimmed() + QLatin1Char('\n');
    QStringList lines = summary(run);
    // The lines all begin with STOPPED and the place, so sorting them as text gives the order of
    // the units. The helper expects device N at index N-1.
    lines.sort();
    check_every_unit_stopped(bench, image, lines, 130);
}

namespace {

// The process below `root` that runs the unit at `place` ("001:002"), or 0.
pid_t unit_process(pid_t root, const QByteArray& place) {
    // Reads each command line from /proc, where the arguments are separated by NUL bytes. A
    // process that ends between being listed and being read cannot be opened and is passed over.
    for (const pid_t pid : descendants(root)) {
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!command.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = command.readAll().split('\0');
        // Looks for --device as an argument of its own with the place in the next one. value()
        // gives an empty array when nothing follows, so a command line cut short does not match.
        const qsizetype device = arguments.indexOf(QByteArray("--device"));
        if (device >= 0 && arguments.value(device + 1) == place)
            return pid;
    }
    return 0;
}

} // namespace

void EmulatedProductionLineTest::unit_whose_process_dies_has_no_outcome_data() {
    QTest::addColumn<int>("signal_number");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("crashed") << int(SIGABRT);
}

// The process of one unit's run ends mid-run without saying how its run ended: that unit fails
// for want of an outcome, a reason that a factory can sort by, and the other unit passes.
void EmulatedProductionLineTest::unit_whose_process_dies_has_no_outcome() {
    QFETCH(int, signal_number);
    const Bench bench;
    const Bytes image = test_image(kStopImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    QProcess process;
    bench.start(
        process, {QStringLiteral("--devices=2"), QStringLiteral("--pace=full")},
        upgrade({QStringLiteral("--all"), QStringLiteral("--report"), bench.path(kReportName)}));
    QVERIFY(process.waitForStarted(kRunLimitMs));
    QByteArray output;
    QVERIFY2(
        read_until(process, output,
                   QRegularExpression(QStringLiteral("\n001:002 \\S+ Write Progress: \\d{5,}/"))),
        output.constData());
    const pid_t unit = unit_process(pid_t(process.processId()), "001:002");
    // Zero means that no process matched. It must not reach kill(), which takes 0 as the caller's
    // whole process group and would signal the test itself.
    QVERIFY(unit > 0);
    QVERIFY(kill(unit, signal_number) == 0);
    Run run = Bench::finish(process, kRunLimitMs);
    run.out.prepend(QString::fromUtf8(output));

    // The run as a whole ends with 1, as for any failed unit. The signal shows only in the dead
    // unit's record, as 128 plus its number: 137 for SIGKILL and 134 for SIGABRT.
    QVERIFY2(run.status == 1, describe(run).constData());
    QStringList lines = summary(run);
    std::transform(lines.begin(), lines.end(), lines.begin(), without_time);
    QCOMPARE(lines,
             (QStringList{QStringLiteral("FAIL 001:002 port 1-1 serial EMU001002 T s: the run's "
                                         "process ended without saying how the run ended "
                                         "(no_outcome): the run ended without an outcome (ended "
                                         "by signal %1 (%2))")
                              .arg(signal_number)
                              .arg(QString::fromLocal8Bit(strsignal(signal_number))),
                          QStringLiteral("PASS 001:003 port 1-2 serial EMU001003 T s")}));
    const Bytes whole = all_frames(image);
    const Bytes cut = bench.wire(1);
    // The size is compared first, so std::equal does not read past the end of the full frames.
    // What reached the device must be their exact beginning.
    QVERIFY2(cut.size() < whole.size() && std::equal(cut.begin(), cut.end(), whole.begin()),
             qPrintable(QString::number(cut.size())));
    QCOMPARE(bench.wire(2), whole);
    QStringList records;
    for (const QJsonObject& record : report_lines(bench))
        records.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(record["address"].toInt())
                           .arg(record["result"].toString(), record["reason"].toString())
                           .arg(record["exit_status"].toInt()));
    records.sort();
    // The passing unit has no reason, and its null turns into an empty text, hence the two spaces
    // before the 0.
    QCOMPARE(records,
             (QStringList{QStringLiteral("2 failed no_outcome %1").arg(128 + signal_number),
                          QStringLiteral("3 confirmed  0")}));
}

void EmulatedProductionLineTest::ignored_signal_stops_nothing_data() {
    QTest::addColumn<QString>("mode"); // empty for a single run
    QTest::addColumn<QString>("signal_name");
    QTest::addColumn<int>("signal_number");
    QTest::newRow("one unit, SIGHUP ignored, as nohup does")
        << QString() << QStringLiteral("HUP") << int(SIGHUP);
    QTest::newRow("every unit, SIGINT ignored, as for a script's background job")
        << QStringLiteral("--all") << QStringLiteral("INT") << int(SIGINT);
    QTest::newRow("station, SIGHUP ignored, as nohup does")
        << QStringLiteral("--station") << QStringLiteral("HUP") << int(SIGHUP);
}

// A stop signal that the caller set to be ignored stays ignored: it comes mid-run, and every
// unit is flashed to its end all the same.
void EmulatedProductionLineTest::ignored_signal_stops_nothing() {
    QFETCH(QString, mode);
    QFETCH(QString, signal_name);
    QFETCH(int, signal_number);
    const Bench bench;
    const Bytes image = test_image(kStopImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // A single run gets just one device, as it names no target and would be refused with several
    // attached.
    const int units = mode.isEmpty() ? 1 : kUnits;
    QStringList arguments{QStringLiteral("--upgrade"), bench.path(kImageName),
                          QStringLiteral("--report"), bench.path(kReportName)};
    if (!mode.isEmpty())
        arguments.append(mode);
    // A station is told how many units to take, so that it ends by itself; the test then waits for
    // a normal exit.
    if (mode == QStringLiteral("--station"))
        arguments.append(QStringLiteral("--count=%1").arg(units));

    QProcess process;
    // The process is started without bench.start, because a shell has to stand between the
    // launcher and the tool. An ignored signal stays ignored across exec, so the tool inherits it.
    // In the shell's command "$0" is the tool's path and "$@" its arguments.
    process.setEnvironment(without_display());
    // The shell sets the signal to be ignored, and the tool takes its place.
    process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                  QStringList{QStringLiteral("--devices=%1").arg(units),
                              QStringLiteral("--pace=full"),
                              QStringLiteral("--wire=") + bench.wire_path(), QStringLiteral("--"),
                              QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                              QStringLiteral("trap '' %1; exec \"$0\" \"$@\"").arg(signal_name),
                              QStringLiteral(VK35R_UPGRADE_EXECUTABLE)} +
                      arguments);
    QVERIFY(process.waitForStarted(kRunLimitMs));
    // Off a terminal a station shows no Write Progress lines: the data frame's start is the
    // sign that its run is under way.
    const QString under_way = mode == QStringLiteral("--station")
                                  ? QStringLiteral("Upgrade length verification successful")
                                  : QStringLiteral("Write Progress: \\d{5,}/");
    QByteArray output;
    QVERIFY2(read_until(process, output, QRegularExpression(under_way)), output.constData());
    // The shell replaced itself through exec and left no process of its own, so the first process
    // below the launcher is the tool, or its supervisor when there are several units.
    const QList<pid_t> tree = descendants(pid_t(process.processId()));
    QVERIFY(!tree.isEmpty());
    QVERIFY(kill(tree.first(), signal_number) == 0);
    Run run = Bench::finish(process, kRunLimitMs);
    run.out.prepend(QString::fromUtf8(output));

    QVERIFY2(run.status == 0, describe(run).constData());
    QVERIFY2(!run.out.contains(QStringLiteral("Upgrade stopped")), describe(run).constData());
    // Result lines are expected only with --all and --station. A single run is judged by its
    // status, its record and its wire.
    if (!mode.isEmpty()) {
        const QStringList lines = summary(run);
        QCOMPARE(lines.size(), units);
        for (const QString& line : lines)
            QVERIFY2(line.startsWith(QStringLiteral("PASS ")), qPrintable(line));
    }
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), units);
    for (const QJsonObject& record : records)
        QCOMPARE(record["result"].toString(), QStringLiteral("confirmed"));
    for (int device = 1; device <= units; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));
}

// Blank units often carry one serial: three attached at once are three units, each flashed.
void EmulatedProductionLineTest::units_sharing_a_serial_are_each_flashed() {
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // Here --serial is an option of the launcher, which gives all three devices the same serial,
    // and not the tool's option that picks a unit. A tool that told units apart by serial would
    // flash one and drop two.
    const Run run = bench.run(
        {QStringLiteral("--devices=%1").arg(kUnits), QStringLiteral("--serial=000000000000")},
        upgrade({QStringLiteral("--all"), QStringLiteral("--report"), bench.path(kReportName)}));

    QVERIFY2(run.status == 0, describe(run).constData());
    QCOMPARE(summary(run).size(), kUnits);
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), kUnits);
    // The three records are alike in the fields compared, so it does not matter which device an
    // index really belongs to. The wires are what show that each unit was flashed.
    for (int device = 1; device <= kUnits; ++device) {
        QCOMPARE(bench.wire(device), all_frames(image));
        QCOMPARE(records[device - 1]["result"].toString(), QStringLiteral("confirmed"));
        QCOMPARE(records[device - 1]["serial"].toString(), QStringLiteral("000000000000"));
    }
}

void EmulatedProductionLineTest::closed_output_stops_nothing_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("one unit") << false;
    QTest::newRow("every unit") << true;
}

// Standard output closed after its first line, as a pipe into "head -n 1" does: the run goes
// on to its end and keeps its record.
void EmulatedProductionLineTest::closed_output_stops_nothing() {
    QFETCH(bool, all);
    constexpr std::size_t kLargeImage = 256 * 1024;
    const Bench bench;
    const Bytes image = test_image(kLargeImage);
    QVERIFY(write_file(bench.path(kImageName), image));
    const int units = all ? 2 : 1;

    QProcess process;
    bench.start(process, {QStringLiteral("--devices=%1").arg(units), QStringLiteral("--pace=full")},
                upgrade(QStringList{QStringLiteral("--report"), bench.path(kReportName)} +
                        (all ? QStringList{QStringLiteral("--all")} : QStringList{})));
    QVERIFY(process.waitForStarted(kRunLimitMs));
    // Waits for one complete line, so the tool is certain to have begun writing. The loop also
    // ends on a timeout or when the process ends, and the check after it catches the case without
    // a line.
    while (!process.canReadLine() && process.waitForReadyRead(kRunLimitMs)) {
    }
    QVERIFY(process.canReadLine());
    process.closeReadChannel(QProcess::StandardOutput);
    const Run run = Bench::finish(process, kRunLimitMs);

    QVERIFY2(run.status == 0, describe(run).constData());
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), units);
    for (int device = 1; device <= units; ++device) {
        QCOMPARE(bench.wire(device), all_frames(image));
        QCOMPARE(records[device - 1]["result"].toString(), QStringLiteral("confirmed"));
    }
}

void EmulatedProductionLineTest::closed_output_keeps_the_report_to_records_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("one unit") << false;
    QTest::newRow("every unit") << true;
}

// Standard output closed before the tool starts (">&-"): the report file opened later must not
// take its place, or the log lines would go into it.
void EmulatedProductionLineTest::closed_output_keeps_the_report_to_records() {
    QFETCH(bool, all);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const int units = all ? 2 : 1;
    const QString report = bench.path(kReportName);

    QProcess process;
    process.setEnvironment(without_display());
    // The redirection is left to the shell, which closes descriptor 1 and then turns into the
    // tool. POSIX gives a newly opened file the lowest free number, so a report opened without
    // care would become descriptor 1 and collect what is printed.
    process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                  QStringList{QStringLiteral("--devices=%1").arg(units),
                              QStringLiteral("--wire=") + bench.wire_path(), QStringLiteral("--"),
                              QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                              QStringLiteral("exec \"$0\" \"$@\" >&-"),
                              QStringLiteral(VK35R_UPGRADE_EXECUTABLE), QStringLiteral("--upgrade"),
                              bench.path(kImageName), QStringLiteral("--report"), report} +
                      (all ? QStringList{QStringLiteral("--all")} : QStringList{}));
    const Run run = Bench::finish(process, kRunLimitMs);

    QVERIFY2(run.status == 0, describe(run).constData());
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Read as raw bytes and not through report_lines, which drops blank lines. Two units must give
    // exactly three pieces, two records and the empty rest, so even one stray line is noticed.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), units + 1); // the records and what follows the last line break
    for (const QByteArray& line : lines.first(units))
        QVERIFY2(QJsonDocument::fromJson(line).object()["result"] == QStringLiteral("confirmed"),
                 line.constData());
    for (int device = 1; device <= units; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));
}

namespace {

// Where `text` holds a character a terminal acts on (a C0 control but the line break, DEL or a
// C1 control): its position, or -1.
qsizetype control_at(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A tab and a carriage return count as controls; the line break is let through because the
        // outputs checked have many lines. The upper range ends at U+009F, just before the
        // no-break space.
        if ((c < 0x20 && c != u'\n') || (c >= 0x7f && c < 0xa0))
            return i;
    }
    return -1;
}

} // namespace

void EmulatedProductionLineTest::hostile_serial_is_shown_escaped_data() {
    QTest::addColumn<QByteArray>("serial"); // as the device gives it
    QTest::addColumn<QByteArray>("read");   // as the tool reads it
    QTest::addColumn<QString>("shown");
    // Printed as it stands, this would erase the line and put a false PASS for another unit in its
    // place. The serial's own line break has to be escaped as well, or the unit would take two
    // lines.
    const QByteArray forged("\x1b[2K\rPASS 001:009 port 1-9 serial X 0.1 s\x07\n");
    QTest::newRow("a forged PASS line: ESC [2K, CR, BEL, LF")
        << forged << forged
        << QStringLiteral("\\x1b[2K\\x0dPASS 001:009 port 1-9 serial X 0.1 s\\x07\\x0a");
    // The length is given because the NUL would otherwise end the text after one character. The
    // literal is split because C is a hex digit and would be read as part of the escape before it.
    const QByteArray nul_del("A\0B\x7f"
                             "C",
                             5);
    QTest::newRow("NUL and DEL") << nul_del << nul_del << QStringLiteral("A\\x00B\\x7fC");
    // libusb reads a string descriptor's units above 0x7f as '?': the tool never gets such bytes
    // (the sanitiser's own test shows them escaped).
    QTest::newRow("C1 control and bytes above 0x7f")
        << QByteArray("\xc2\x9b"
                      "2J\xff\xfe")
        << QByteArray("??2J??") << QStringLiteral("??2J??");
    // A string descriptor states its length in one byte, and two bytes go to its header: (255 - 2)
    // / 2 leaves room for 126 UTF-16 units. After "SN" each digit is its own position modulo 10,
    // so a cut or shifted serial is easy to see.
    QByteArray longest = "SN";
    while (longest.size() < 126)
        longest += QByteArray::number(longest.size() % 10);
    QTest::newRow("126 characters, the longest USB allows")
        << longest << longest << QString::fromLatin1(longest);
}

// A unit whose serial would drive a terminal fails its run: --list, --diagnose, the summary,
// the prefixed log lines, the station's lines and the log file show the serial escaped, the unit
// on one line each; --list --json and the report keep the exact string.
void EmulatedProductionLineTest::hostile_serial_is_shown_escaped() {
    QFETCH(QByteArray, serial);
    QFETCH(QByteArray, read);
    QFETCH(QString, shown);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    // The serial goes to the launcher in hex, since a command-line argument cannot hold a NUL
    // byte. The wrong third reply makes both flashing runs fail, so their results must be FAIL
    // lines.
    const QStringList knobs{QStringLiteral("--serial-hex=") + QString::fromLatin1(serial.toHex()),
                            QStringLiteral("--wrong-reply=3")};
    const QString exact = QString::fromUtf8(read);
    const QString logs = bench.path(QStringLiteral("logs"));

    const Run list = bench.run(knobs, {QStringLiteral("--list")});
    QVERIFY2(list.status == 0, describe(list).constData());
    QCOMPARE(list.out, QStringLiteral("001:002 port 1-1 VK35R (serial %1)\n").arg(shown));

    const Run json = bench.run(knobs, {QStringLiteral("--list"), QStringLiteral("--json")});
    QVERIFY2(json.status == 0, describe(json).constData());
    // Parsing undoes JSON's own escapes, so the comparison is with the serial as it was read,
    // controls included. Programs get the exact string, people the escaped one.
    QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).array().at(0)["serial"].toString(), exact);

    const Run diagnosis = bench.run(knobs, {QStringLiteral("--diagnose")});
    QVERIFY2(
        diagnosis.out.contains(QStringLiteral("  001:002 port 1-1 VK35R (serial %1): ").arg(shown)),
        describe(diagnosis).constData());

    const Run all =
        bench.run(knobs, upgrade({QStringLiteral("--all"), QStringLiteral("--report"),
                                  bench.path(kReportName), QStringLiteral("--log-dir"), logs}));
    QVERIFY2(all.status == 1, describe(all).constData());
    const QStringList results = summary(all);
    // A forged PASS line that got through would match the summary's pattern as a second result, so
    // the count matters as much as the text.
    QCOMPARE(results.size(), 1);
    QVERIFY2(results[0].startsWith(QStringLiteral("FAIL 001:002 port 1-1 serial %1 ").arg(shown)),
             qPrintable(results[0]));
    const QStringList files = QDir(logs).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString log = read_text(QDir(logs).filePath(files[0]));
    QVERIFY2(log.contains(QStringLiteral("\nUnit: 001:002 port 1-1 serial %1\n").arg(shown)),
             qPrintable(log));

    const Run station =
        bench.run(knobs, upgrade({QStringLiteral("--station"), QStringLiteral("--count=1"),
                                  QStringLiteral("--report"), bench.path(kReportName)}));
    QVERIFY2(station.status == 1, describe(station).constData());
    QCOMPARE(summary(station).size(), 1);

    // The JSON listing is left out on purpose, as it keeps the exact serial. A failure names the
    // output, the position of the first control character and the whole text.
    for (const auto& [what, text] :
         {std::pair("--list", list.out + list.err), std::pair("--diagnose", diagnosis.out),
          std::pair("--all", all.out + all.err), std::pair("log file", log),
          std::pair("--station", station.out + station.err)})
        QVERIFY2(
            control_at(text) < 0,
            qPrintable(QStringLiteral("%1 at %2:\n%3").arg(what).arg(control_at(text)).arg(text)));
    // One record from the --all run and one from the station, both in the same report.
    const QList<QJsonObject> records = report_lines(bench);
    QCOMPARE(records.size(), 2);
    for (const QJsonObject& record : records) {
        QCOMPARE(record["serial"].toString(), exact);
        QCOMPARE(record["result"].toString(), QStringLiteral("failed"));
    }
}

void EmulatedProductionLineTest::report_append_cut_short_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("one unit") << false;
    QTest::newRow("every unit") << true;
}

// The file size limit, as a full disk would, cuts a report line part-way: the report is left as
// it was, the run says so and does not pass, and the next run's record reads back.
void EmulatedProductionLineTest::report_append_cut_short() {
    QFETCH(bool, all);
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QStringList arguments =
        upgrade(QStringList{QStringLiteral("--report"), bench.path(kReportName)} +
                (all ? QStringList{QStringLiteral("--all")} : QStringList{}));
    const Run first = bench.run({}, arguments);
    QVERIFY2(first.status == 0, describe(first).constData());
    // Earlier records make the report longer than the wire file the launcher writes, so that
    // the limit strikes the report alone.
    const QByteArray record = read_text(bench.path(kReportName)).toUtf8();
    QVERIFY(record.endsWith('\n'));
    QFile file(bench.path(kReportName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    // Repeats the valid record until the file holds at least 6000 bytes. The wire of one unit
    // comes to 3024, well under the limit that is set from this size below.
    while (file.size() < qint64(2 * kImageSize))
        file.write(record);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    QProcess limited;
    // Leaves room for 40 more bytes, less than one record, so the next append begins and then
    // breaks off in the middle of its line.
    const rlim_t limit = rlim_t(before.size()) + 40;
    // Runs in the child before the launcher starts, and the limit is inherited by the tool below
    // it. The test process itself keeps its own limits and can go on writing files.
    limited.setChildProcessModifier([limit] {
        const rlimit size{limit, limit};
        setrlimit(RLIMIT_FSIZE, &size);
    });
    bench.start(limited, {}, arguments);
    const Run cut = Bench::finish(limited, kRunLimitMs);
    QVERIFY2(cut.status == 1, describe(cut).constData());
    QVERIFY2(cut.err.contains(QStringLiteral("cannot write to the report file")) &&
                 cut.err.contains(QStringLiteral("the file is left as it was")),
             describe(cut).constData());
    // The unit confirmed the image, but a run without its record is no pass.
    if (all) {
        const QStringList lines = summary(cut);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("FAIL 001:002 port 1-1 serial EMU001002 ")) &&
                     lines[0].contains(QStringLiteral(
                         "the unit confirmed the image, but its record could not be written")),
                 describe(cut).constData());
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Byte for byte the same as before: the 40 bytes that fitted must have been taken off again,
    // or the next record would be glued to a broken line.
    QCOMPARE(file.readAll(), before);
    file.close();

    const Run next = bench.run({}, arguments);
    QVERIFY2(next.status == 0, describe(next).constData());
    const QList<QJsonObject> records = report_lines(bench);
    // Counts the line breaks from before the cut run and adds one for the run just made. The run
    // that was cut short adds nothing, and report_lines would give empty objects for broken lines,
    // which the results below would show.
    QCOMPARE(qsizetype(records.size()), before.count('\n') + 1);
    for (const QJsonObject& line : records)
        QCOMPARE(line["result"].toString(), QStringLiteral("confirmed"));
}

int main(int argc, char** argv) {
    return vk35r::emulated::run_executable_test<EmulatedProductionLineTest>(argc, argv,
                                                                            VK35R_UMOCKDEV_PRELOAD);
}

#include "test_emulated_production_line.moc"
