// The built executable's --station and --diagnose on emulated devices that are plugged in and
// taken out while it runs, through the launcher's control FIFO.

#include "emulated_test_main.h"
#include "process_tree.h"
#include "qtest_printing.h"
#include "tool_run.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vk35r::emulated::testing;

class EmulatedStationTest : public QObject {
    Q_OBJECT

private slots:
    void flashes_units_as_they_come_and_go();
    void output_names_each_unit_and_its_result_data();
    void output_names_each_unit_and_its_result();
    void confirmed_unit_that_comes_back_data();
    void confirmed_unit_that_comes_back();
    void restarted_station_knows_what_it_confirmed_data();
    void restarted_station_knows_what_it_confirmed();
    void report_is_read_as_outside_input();
    void units_sharing_a_serial_are_each_flashed();
    void units_sharing_a_serial_each_restart_on_their_port();
    void unit_that_leaves_before_its_run_is_no_run_data();
    void unit_that_leaves_before_its_run_is_no_run();
    void run_flashes_only_the_unit_it_was_started_for_data();
    void run_flashes_only_the_unit_it_was_started_for();
    void stop_ends_arrivals_still_being_read();
    void units_waiting_for_a_result_are_recorded_data();
    void units_waiting_for_a_result_are_recorded();
    void unit_without_a_readable_serial_is_flashed_every_attach();
    void unit_that_does_not_answer_delays_only_itself();
    void host_that_cannot_open_the_units_ends_the_station_data();
    void host_that_cannot_open_the_units_ends_the_station();
    void unit_the_host_cannot_open_is_not_counted();
    void limited_to_one_socket_or_unit_data();
    void limited_to_one_socket_or_unit();
    void socket_flashes_each_unit_that_takes_it();
    void unit_at_an_address_given_out_again_is_new();
    void signal_stops_the_runs_in_progress_data();
    void signal_stops_the_runs_in_progress();
    void record_that_cannot_be_written_is_no_pass_data();
    void record_that_cannot_be_written_is_no_pass();
    void diagnosis_data();
    void diagnosis();
};

namespace {

// Whether the arguments given to a StationRun are the station's whole command line, or come
// after "--upgrade IMAGE --station".
enum class Arguments { after_station, whole };

// A station under the launcher, with a FIFO that plugs and unplugs devices, and what it printed
// so far.
class StationRun {
public:
    // With `file_size_limit`, every file the station and the launcher write stops there.
    StationRun(const Bench& bench, const QStringList& knobs, const QStringList& arguments,
               Arguments given = Arguments::after_station, rlim_t file_size_limit = RLIM_INFINITY)
        : control_(bench.path(QStringLiteral("control"))) {
        mkfifo(control_.toLocal8Bit().constData(), 0600);
        if (file_size_limit != RLIM_INFINITY)
            process_.setChildProcessModifier([file_size_limit] {
                const rlimit size{file_size_limit, file_size_limit};
                setrlimit(RLIMIT_FSIZE, &size);
            });
        bench.start(process_, knobs + QStringList{QStringLiteral("--control=") + control_},
                    given == Arguments::whole
                        ? arguments
                        : QStringList{QStringLiteral("--upgrade"), QStringLiteral("IMAGE"),
                                      QStringLiteral("--station")} +
                              arguments);
        process_.waitForStarted(kRunLimitMs);
        fifo_.setFileName(control_);
        fifo_.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    // Sends commands to the launcher, each ending in a line break.
    void command(const QByteArray& lines) {
        // Several commands may go in one write: "plug\nplug --pace=100000\n" attaches two devices
        // with no wait between them.
        fifo_.write(lines);
        fifo_.flush();
    }

    // Reads standard output until a line matches `pattern`; false when none came within the
    // limit.
    bool wait_for(const QString& pattern) {
        // The option lets ^ match at each line of the gathered output and not only at its very
        // start.
        const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
        QElapsedTimer waited;
        waited.start();
        // The search covers everything read so far, so a line that came earlier matches at once. A
        // pattern must therefore name something that only the awaited event prints.
        while (!expression.match(out_).hasMatch()) {
            if (waited.elapsed() > kRunLimitMs || process_.state() == QProcess::NotRunning) {
                // The process may have written its last lines just before it ended, so what is
                // left is read and searched once more before giving up.
                out_ += QString::fromUtf8(process_.readAllStandardOutput());
                if (expression.match(out_).hasMatch())
                    return true;
                // All of it: a failure's message would cut it short.
                qWarning().noquote() << "The station's output:\n"
                                     << out_ << "\nIts errors:\n"
                                     << QString::fromUtf8(process_.readAllStandardError());
                return false;
            }
            // Short waits, so that the time limit and the end of the process are noticed even when
            // no output comes.
            process_.waitForReadyRead(100);
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
        }
        return true;
    }

    // Reads the log files in `directory` whose names start with `name` until one has a line that
    // matches `pattern`; false when none came within the limit.
    bool wait_for_log(const QString& directory, const QString& name, const QString& pattern) {
        const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kRunLimitMs && process_.state() != QProcess::NotRunning) {
            const QDir logs(directory);
            for (const QString& file : logs.entryList({name + QLatin1Char('*')}, QDir::Files)) {
                QFile log(logs.filePath(file));
                if (log.open(QIODevice::ReadOnly) &&
                    expression.match(QString::fromUtf8(log.readAll())).hasMatch())
                    return true;
            }
            process_.waitForReadyRead(50);
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
        }
        qWarning().noquote() << "No log" << name << "in" << directory << "matched" << pattern
                             << "\nThe station's output:\n"
                             << out_;
        return false;
    }

    void signal(int signal_number) { kill(pid_t(process_.processId()), signal_number); }

    // The processes below the launcher: the station, then its units.
    QList<pid_t> processes() const { return descendants(pid_t(process_.processId())); }

    Run finish(int limit_ms = kRunLimitMs) {
        fifo_.close();
        Run run = Bench::finish(process_, limit_ms);
        // Output that wait_for() took is no longer in the process, so it is put back in front.
        // Checks on the whole output or its end rely on this.
        run.out.prepend(out_);
        return run;
    }

    const QString& out() const { return out_; }

private:
    QString control_;
    QProcess process_;
    QFile fifo_;
    QString out_;
};

// The lines of `text` that start with one of the result words.
QStringList result_lines(const QString& text) {
    static const QRegularExpression result(QStringLiteral("^(PASS|FAIL|STOPPED|SKIP) "));
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (result.match(line).hasMatch())
            lines.append(line);
    return lines;
}

QList<QJsonObject> report_lines(const QString& path) {
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // A line that cannot be parsed becomes an empty object and still counts, so a damaged record
    // fails the checks on its fields and does not vanish.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    return lines;
}

QString sha256_of(const Bytes& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The station's command line as the packaged service runs it, with the values of its
// configuration (${NAME} for one word, $NAME split at spaces, %i the instance).
QStringList service_arguments(const QMap<QString, QString>& configuration) {
    QFile unit(QStringLiteral(VK35R_STATION_SERVICE));
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(unit.readAll()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("ExecStart=")))
            continue;
        QStringList words = line.mid(10).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        words.removeFirst(); // the program
        QStringList arguments;
        for (QString word : words) {
            if (word.startsWith(QLatin1Char('$')) && !word.startsWith(QStringLiteral("${"))) {
                arguments +=
                    configuration.value(word.mid(1)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                continue;
            }
            for (auto value = configuration.begin(); value != configuration.end(); ++value)
                word.replace(QStringLiteral("${%1}").arg(value.key()), value.value());
            arguments.append(
                word.replace(QStringLiteral("%i"), configuration.value(QStringLiteral("%i"))));
        }
        return arguments;
    }
    return {};
}

// Each record as its result line begins: "PASS 001:003 port 1-1 serial SN", in the report's
// order.
QStringList record_words(const QList<QJsonObject>& records) {
    static const std::map<QString, QString> words{
        {QStringLiteral("confirmed"), QStringLiteral("PASS")},
        {QStringLiteral("failed"), QStringLiteral("FAIL")},
        {QStringLiteral("stopped"), QStringLiteral("STOPPED")},
        {QStringLiteral("skipped"), QStringLiteral("SKIP")}};
    QStringList lines;
    for (const QJsonObject& record : records) {
        const auto word = words.find(record.value(QStringLiteral("result")).toString());
        lines.append(
            QStringLiteral("%1 %2:%3 port %4 serial %5")
                .arg(word == words.end() ? QStringLiteral("?") : word->second)
                .arg(record.value(QStringLiteral("bus")).toInt(), 3, 10, QLatin1Char('0'))
                .arg(record.value(QStringLiteral("address")).toInt(), 3, 10, QLatin1Char('0'))
                .arg(record.value(QStringLiteral("port")).toString(),
                     record.value(QStringLiteral("serial")).toString(QStringLiteral("-"))));
    }
    return lines;
}

// The first words of each result line, up to the serial: "PASS 001:003 port 1-1 serial SN".
QStringList result_words(const QString& text) {
    QStringList words;
    for (const QString& line : result_lines(text))
        words.append(line.section(QLatin1Char(' '), 0, 5).section(QLatin1Char(':'), 0, 1));
    return words;
}

// True for a run that began and was cut off: some bytes came, fewer than all, and each in its
// place. The sizes are compared first, so std::equal cannot read past the end of `whole`.
bool is_strict_prefix(const Bytes& part, const Bytes& whole) {
    return !part.empty() && part.size() < whole.size() &&
           std::equal(part.begin(), part.end(), whole.begin());
}

} // namespace

// One unit attached from the start, then two at once, of which one is unplugged while it is
// flashed. The first stays attached all along and is flashed once.
void EmulatedStationTest::flashes_units_as_they_come_and_go() {
    constexpr std::size_t kImageSize = 20000;
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    const QString logs = bench.path(QStringLiteral("logs"));
    StationRun station(bench, {},
                       {QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--report"),
                        report, QStringLiteral("--log-dir"), logs});

    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 ")), qPrintable(station.out()));
    // 100 us a byte: the slow one takes about 2 s.
    station.command("plug\nplug --pace=100000\n");
    QVERIFY(station.wait_for_log(logs, QStringLiteral("1-3_"),
                                 QStringLiteral("Write Progress: \\d{4,}/")));
    station.command("unplug 1:4\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 1, describe(run).constData());
    // The two plugged in together end in either order.
    QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    std::sort(results.begin() + 1, results.end(),
              [](const QString& one, const QString& other) { return one.mid(5) < other.mid(5); });
    QVERIFY2(results[0].startsWith(QStringLiteral("PASS 001:002 port 1-1 serial EMU001002 ")),
             qPrintable(results.join(QLatin1Char('\n'))));
    QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:003 port 1-2 serial EMU001003 ")),
             qPrintable(results.join(QLatin1Char('\n'))));
    // The reason follows the unit.
    QVERIFY2(QRegularExpression(QStringLiteral("^FAIL 001:004 port 1-3 serial EMU001004 "
                                               "[0-9.]+ s: .+"))
                 .match(results[2])
                 .hasMatch(),
             qPrintable(results.join(QLatin1Char('\n'))));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 3 units: 2 passed, 1 failed, 0 stopped, 0 skipped\n")),
             qPrintable(run.out));
    const Bytes whole = all_frames(image);
    QCOMPARE(bench.wire(1), whole);
    QCOMPARE(bench.wire(2), whole);
    QVERIFY2(is_strict_prefix(bench.wire(3), whole),
             qPrintable(QString::number(bench.wire(3).size())));

    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 3);
    QStringList seen;
    for (const QJsonObject& record : records)
        seen.append(QStringLiteral("%1 %2 %3")
                        .arg(record.value(QStringLiteral("address")).toInt())
                        .arg(record.value(QStringLiteral("result")).toString())
                        .arg(record.value(QStringLiteral("bytes_sent")).toInteger()));
    seen.sort();
    QCOMPARE(seen, (QStringList{QStringLiteral("2 confirmed %1").arg(whole.size()),
                                QStringLiteral("3 confirmed %1").arg(whole.size()),
                                QStringLiteral("4 failed %1").arg(bench.wire(3).size())}));
}

void EmulatedStationTest::output_names_each_unit_and_its_result_data() {
    QTest::addColumn<bool>("service");
    // With a log directory, as the packaged service runs it into the journal.
    QTest::newRow("as the service runs it") << true;
    QTest::newRow("without a log directory") << false;
}

// Ten units of 256 KiB, one at the start and nine plugged in one by one while others are flashed,
// their output a pipe as a journal's is. Each unit's log has a Write Progress line a chunk (258
// here, 1,026 for 1 MiB): with a log directory they stay in its file, and the output has each
// unit's first line and its result alone; without one, the output has the log without those
// lines.
void EmulatedStationTest::output_names_each_unit_and_its_result() {
    QFETCH(bool, service);
    constexpr int kUnits = 10;
    constexpr std::size_t kImageSize = 256 * 1024;
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    const QString logs = bench.path(QStringLiteral("logs"));
    const QStringList count{QStringLiteral("--count"), QString::number(kUnits)};
    QStringList arguments =
        service ? service_arguments({{QStringLiteral("IMAGE"), bench.path(kImageName)},
                                     {QStringLiteral("SHA256"), sha256_of(image)},
                                     {QStringLiteral("REPORT"), report},
                                     {QStringLiteral("LOG_DIR"), logs},
                                     {QStringLiteral("LIMIT"), QString()},
                                     {QStringLiteral("%i"), QStringLiteral("line1")}}) +
                      count
                : QStringList{QStringLiteral("--upgrade"), bench.path(kImageName),
                              QStringLiteral("--station"), QStringLiteral("--report"), report} +
                      count;
    QVERIFY2(arguments.contains(QStringLiteral("--station")),
             qPrintable(arguments.join(QLatin1Char(' '))));
    StationRun station(bench, {}, arguments, Arguments::whole);
    station.command(QByteArray("sleep 150\nplug\n").repeated(kUnits - 1));
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.filter(QStringLiteral("] Write Progress: ")).isEmpty(), qPrintable(run.out));
    QVERIFY2(lines.value(0).startsWith(QStringLiteral("Station: flashing ")), qPrintable(run.out));
    QCOMPARE(lines.value(1),
             service ? QStringLiteral("Station: each unit's whole log goes to a file in %1; here, "
                                      "each unit's first line and its result.")
                           .arg(logs)
                     : QStringLiteral("Station: each unit's log is shown here without its Write "
                                      "Progress lines; --log-dir keeps each whole log in a file."));
    QCOMPARE(lines.constLast(),
             QStringLiteral("Station: 10 units: 10 passed, 0 failed, 0 stopped, 0 skipped"));
    int unit_lines = 0;
    for (int unit = 1; unit <= kUnits; ++unit) {
        const QString place = QStringLiteral("001:%1").arg(unit + 1, 3, 10, QLatin1Char('0'));
        const QString serial = QStringLiteral("EMU%1").arg(1001 + unit, 6, 10, QLatin1Char('0'));
        const QString words = QStringLiteral("port 1-%1 serial %2").arg(unit).arg(serial);
        const QStringList own = lines.filter(QRegularExpression(
            QStringLiteral("^(%1|PASS %1|FAIL %1|STOPPED %1|SKIP %1) ").arg(place)));
        unit_lines += int(own.size());
        const QString first = QStringLiteral("%1 Unit %1 port 1-%2 VK35R (serial %3)")
                                  .arg(place)
                                  .arg(unit)
                                  .arg(serial);
        QVERIFY2(own.value(0).startsWith(first), qPrintable(own.join(QLatin1Char('\n'))));
        QVERIFY2(own.constLast().startsWith(QStringLiteral("PASS %1 %2 ").arg(place, words)),
                 qPrintable(own.join(QLatin1Char('\n'))));
        QCOMPARE(bench.wire(unit), all_frames(image));
        if (!service) {
            QCOMPARE(own.value(0), first);
            QVERIFY2(own.filter(QStringLiteral("] Upgrade data verification successful")).size() ==
                         1,
                     qPrintable(own.join(QLatin1Char('\n'))));
            QVERIFY2(run.err.contains(
                         QStringLiteral("%1 Success: Firmware upgrade successful!\n").arg(place)),
                     qPrintable(run.err));
            continue;
        }
        // The first line names the unit's log file, which holds the whole log and the result.
        QCOMPARE(own.size(), 2);
        const QString file = own[0].section(QStringLiteral("; log "), 1);
        QVERIFY2(file.startsWith(QStringLiteral("1-%1_%2_").arg(unit).arg(serial)),
                 qPrintable(own[0]));
        const QString log = read_text(QDir(logs).filePath(file));
        const QString total = QString::number(all_frames(image).size());
        for (const QString& needed :
             {QStringLiteral("] Write Progress: %1/%1 (100.0%)\n").arg(total),
              QStringLiteral("] Upgrade data verification successful\n"),
              QStringLiteral("\nSuccess: Firmware upgrade successful!\n")})
            QVERIFY2(log.contains(needed),
                     qPrintable(needed + QStringLiteral(" in:\n") + log.right(600)));
        QVERIFY2(log.endsWith(own[1] + QLatin1Char('\n')), qPrintable(log.right(300)));
        if (unit == 1)
            qInfo("A unit's log file: %lld lines, %lld of them Write Progress lines",
                  qsizetype(log.count(QLatin1Char('\n'))),
                  qsizetype(log.count(QStringLiteral("] Write Progress: "))));
    }
    // Nothing else: the station's own lines, and each unit's.
    QCOMPARE(unit_lines + 3, int(lines.size()));
    if (service)
        QCOMPARE(run.err, QString());
    qInfo("Standard output: %lld lines for %d units; the station's own 3", lines.size(), kUnits);
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), kUnits);
    for (const QJsonObject& record : records)
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("confirmed"));
}

void EmulatedStationTest::confirmed_unit_that_comes_back_data() {
    QTest::addColumn<QStringList>("window");
    QTest::addColumn<bool>("skipped"); // back on its port
    QTest::newRow("within the restart window") << QStringList{} << true;
    QTest::newRow("after the restart window")
        << QStringList{QStringLiteral("--restart-window"), QStringLiteral("0")} << false;
}

// A unit that restarts into its new firmware comes back to its port under another address with
// its serial: the same unit, not flashed again, within the restart window. The same serial on
// another port is another unit (blank units share serials): it is flashed, and its record says
// the serial confirmed before.
void EmulatedStationTest::confirmed_unit_that_comes_back() {
    QFETCH(QStringList, window);
    QFETCH(bool, skipped);
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(bench, {},
                       window + QStringList{QStringLiteral("--count"),
                                            skipped ? QStringLiteral("2") : QStringLiteral("3"),
                                            QStringLiteral("--report"), report});

    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 ")), qPrintable(station.out()));
    station.command("unplug 1:2\nplug --root-port=1 --serial=EMU001002\n");
    QVERIFY2(station.wait_for(QStringLiteral("^(SKIP|PASS) 001:003 ")), qPrintable(station.out()));
    station.command("plug --root-port=2 --serial=EMU001002\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    if (skipped)
        QCOMPARE(results[1], QStringLiteral("SKIP 001:003 port 1-1 serial EMU001002: confirmed "
                                            "earlier in this session; not flashed again"));
    else
        QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:003 port 1-1 serial EMU001002 ")),
                 qPrintable(run.out));
    QVERIFY2(results[2].startsWith(QStringLiteral("PASS 001:004 port 1-2 serial EMU001002 ")),
             qPrintable(run.out));
    QVERIFY2(run.out.endsWith(skipped ? QStringLiteral("Station: 3 units: 2 passed, 0 failed, 0 "
                                                       "stopped, 1 skipped\n")
                                      : QStringLiteral("Station: 3 units: 3 passed, 0 failed, 0 "
                                                       "stopped, 0 skipped\n")),
             qPrintable(run.out));
    QCOMPARE(bench.wire(1), all_frames(image));
    QCOMPARE(bench.wire(2), skipped ? Bytes() : all_frames(image));
    QCOMPARE(bench.wire(3), all_frames(image));

    // Every unit has its record, the skipped one too.
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 3);
    QStringList seen;
    for (const QJsonObject& record : records)
        seen.append(QStringLiteral("%1 %2 %3 %4")
                        .arg(record.value(QStringLiteral("address")).toInt())
                        .arg(record.value(QStringLiteral("port")).toString(),
                             record.value(QStringLiteral("result")).toString())
                        .arg(record.value(QStringLiteral("serial_confirmed_before")).toBool()
                                 ? QStringLiteral("true")
                                 : QStringLiteral("false")));
    QCOMPARE(seen, (QStringList{QStringLiteral("2 1-1 confirmed false"),
                                skipped ? QStringLiteral("3 1-1 skipped false")
                                        : QStringLiteral("3 1-1 confirmed true"),
                                QStringLiteral("4 1-2 confirmed true")}));
    if (skipped)
        QCOMPARE(records[1].value(QStringLiteral("error")).toString(),
                 QStringLiteral("confirmed earlier in this session; not flashed again"));
}

void EmulatedStationTest::restarted_station_knows_what_it_confirmed_data() {
    QTest::addColumn<QStringList>("again"); // the arguments the station is started with again
    QTest::addColumn<bool>("new_image");
    QTest::addColumn<bool>("skipped");
    const QStringList name{QStringLiteral("--station-name"), QStringLiteral("bay-3")};
    QTest::newRow("the same image, within the restart window") << name << false << true;
    QTest::newRow("another image") << name << true << false;
    QTest::newRow("no restart window")
        << name + QStringList{QStringLiteral("--restart-window"), QStringLiteral("0")} << false
        << false;
    QTest::newRow("another station")
        << QStringList{QStringLiteral("--station-name"), QStringLiteral("bay-4")} << false << false;
}

// A station confirms two units and ends, as a service does when it is restarted; started again
// with the same report while the first unit stays attached, it knows from the report what it
// confirmed with which image, and flashes neither that unit nor the second, which comes back to
// its port, again within the restart window. A third unit plugged in then is flashed.
void EmulatedStationTest::restarted_station_knows_what_it_confirmed() {
    QFETCH(QStringList, again);
    QFETCH(bool, new_image);
    QFETCH(bool, skipped);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(3000)));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    const QStringList recorded{QStringLiteral("--report"), report};
    // The units one after the other, each read alone.
    {
        StationRun first(bench, {},
                         recorded + QStringList{QStringLiteral("--station-name"),
                                                QStringLiteral("bay-3"), QStringLiteral("--count"),
                                                QStringLiteral("2")});
        QVERIFY2(first.wait_for(QStringLiteral("^PASS 001:002 ")), qPrintable(first.out()));
        first.command("plug\n");
        const Run run = first.finish();
        QVERIFY2(run.status == 0, describe(run).constData());
        QCOMPARE(result_lines(run.out).filter(QStringLiteral("PASS ")).size(), 2);
    }
    const Bytes image = test_image(new_image ? 3001 : 3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    // The first unit is attached when the station starts again; the second comes back to its
    // port.
    StationRun station(bench, {},
                       recorded + again +
                           QStringList{QStringLiteral("--count"),
                                       skipped ? QStringLiteral("1") : QStringLiteral("3")});
    QVERIFY2(station.wait_for(QStringLiteral("^(SKIP|PASS) 001:002 ")), qPrintable(station.out()));
    station.command("plug\n");
    QVERIFY2(station.wait_for(QStringLiteral("^(SKIP|PASS) 001:003 ")), qPrintable(station.out()));
    station.command("plug\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    std::sort(results.begin(), results.begin() + 2);
    for (int unit = 1; unit <= 2; ++unit) {
        const QString words =
            QStringLiteral("001:00%1 port 1-%2 serial EMU00100%1").arg(unit + 1).arg(unit);
        if (skipped)
            QCOMPARE(results[unit - 1], QStringLiteral("SKIP %1: confirmed earlier in this "
                                                       "session; not flashed again")
                                            .arg(words));
        else
            QVERIFY2(results[unit - 1].startsWith(QStringLiteral("PASS %1 ").arg(words)),
                     qPrintable(run.out));
        QCOMPARE(bench.wire(unit), skipped ? Bytes() : all_frames(image));
    }
    QVERIFY2(results[2].startsWith(QStringLiteral("PASS 001:004 port 1-3 serial EMU001004 ")),
             qPrintable(run.out));
    QCOMPARE(bench.wire(3), all_frames(image));
    QCOMPARE(run.out.contains(QStringLiteral("\nStation: the report %1 says 2 units confirmed "
                                             "this image within the restart window before this "
                                             "station started; on their ports they are not "
                                             "flashed again.\n")
                                  .arg(report)),
             skipped);
    QVERIFY2(!run.out.contains(QStringLiteral(" left out")), qPrintable(run.out));

    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 5);
    for (int record = 2; record < 4; ++record)
        QCOMPARE(records[record].value(QStringLiteral("error")).toString(),
                 skipped ? QStringLiteral("confirmed before this station started, as its report "
                                          "says; not flashed again")
                         : QString());
}

// The report is outside input: lines that are not records, a record too long to be one, records
// that contradict themselves or lie in the future, and a last line cut short are left out, said
// once; the one whole record that says the unit on port 1-1 confirmed this image moments ago is
// taken for what it says, and no more. The station's own records each start a line of their own.
void EmulatedStationTest::report_is_read_as_outside_input() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto record = [&](const char* serial, int port, const QDateTime& time) {
        return QJsonObject{
            {QStringLiteral("time"), time.toString(Qt::ISODateWithMs)},
            {QStringLiteral("host"), QSysInfo::machineHostName()},
            {QStringLiteral("station"), QSysInfo::machineHostName()},
            {QStringLiteral("image"), bench.path(kImageName)},
            {QStringLiteral("image_bytes"), 3000},
            {QStringLiteral("image_sha256"), sha256_of(image)},
            {QStringLiteral("port"), QStringLiteral("1-%1").arg(port)},
            {QStringLiteral("serial"), QString::fromLatin1(serial)},
            {QStringLiteral("result"), QStringLiteral("confirmed")},
            {QStringLiteral("duration_ms"), 100},
        };
    };
    const auto line = [](const QJsonObject& object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    };
    QJsonObject huge = record("EMU001003", 2, now.addSecs(-2));
    huge.insert(QStringLiteral("error"), QString(1 << 20, QLatin1Char('x')));
    QJsonObject contradicting = record("EMU001003", 2, now.addSecs(-2));
    contradicting.insert(QStringLiteral("port"), 2);
    const QByteArray cut = line(record("EMU001004", 3, now.addSecs(-2))).chopped(20);
    const QByteArray written = QByteArray("\x1b[2Jnot a record\n[1,2,3]\n") + line(huge) +
                               line(contradicting) +
                               line(record("EMU001003", 2, now.addSecs(3600))) +
                               line(record("EMU001002", 1, now.addSecs(-2))) + cut;
    QVERIFY(write_file(report, Bytes(written.begin(), written.end())));

    StationRun station(
        bench, {},
        {QStringLiteral("--report"), report, QStringLiteral("--count"), QStringLiteral("2")});
    QVERIFY2(station.wait_for(QStringLiteral("^SKIP 001:002 ")), qPrintable(station.out()));
    station.command("plug\n");
    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:003 ")), qPrintable(station.out()));
    station.command("plug\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    QVERIFY2(run.out.contains(QStringLiteral("\nStation: 6 lines of the report %1 left out, not "
                                             "being records this station can trust (the first: "
                                             "line 1).\n")
                                  .arg(report)),
             qPrintable(run.out));
    QVERIFY2(run.out.contains(
                 QStringLiteral("\nStation: the report %1 says 1 unit confirmed").arg(report)),
             qPrintable(run.out));
    // The report's text is never shown.
    QVERIFY2(!run.out.contains(QLatin1Char('\x1b')) && !run.out.contains(QStringLiteral("xxx")),
             qPrintable(run.out.left(2000)));
    QStringList results = result_lines(run.out);
    results.sort();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results[2], QStringLiteral("SKIP 001:002 port 1-1 serial EMU001002: confirmed "
                                        "earlier in this session; not flashed again"));
    QVERIFY2(results[0].startsWith(QStringLiteral("PASS 001:003 port 1-2 ")), qPrintable(run.out));
    QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:004 port 1-3 ")), qPrintable(run.out));
    QCOMPARE(bench.wire(1), Bytes());
    QCOMPARE(bench.wire(2), all_frames(image));
    QCOMPARE(bench.wire(3), all_frames(image));

    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    QVERIFY(after.startsWith(written + '\n'));
    const QList<QByteArray> added = after.mid(written.size() + 1).split('\n');
    QCOMPARE(added.size(), 4); // three records and what follows the last line break
    for (const QByteArray& text : added.first(3))
        QVERIFY2(QJsonDocument::fromJson(text).isObject(), text.constData());
}

// Blank units often carry one serial: three plugged in at once are three units, each flashed.
void EmulatedStationTest::units_sharing_a_serial_are_each_flashed() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    StationRun station(bench,
                       {QStringLiteral("--devices=3"), QStringLiteral("--serial=000000000000")},
                       {QStringLiteral("--count"), QStringLiteral("3")});
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    for (const QString& line : results)
        QVERIFY2(line.startsWith(QStringLiteral("PASS ")), qPrintable(run.out));
    for (int device = 1; device <= 3; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 3 units: 3 passed, 0 failed, 0 stopped, 0 skipped\n")),
             qPrintable(run.out));
}

// Blank units share a serial: two confirmed on ports 1-1 and 1-2 are each the same unit when
// they come back to their own port after their restart, and neither is flashed again. A new
// unit after them is still flashed, since --count counts the units flashed.
void EmulatedStationTest::units_sharing_a_serial_each_restart_on_their_port() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(
        bench, {QStringLiteral("--devices=0")},
        {QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--report"), report});
    QVERIFY2(station.wait_for(QStringLiteral("^Station: flashing ")), qPrintable(station.out()));
    station.command("plug --root-port=1 --serial=DUP\n");
    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 ")), qPrintable(station.out()));
    station.command("plug --root-port=2 --serial=DUP\n");
    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:003 ")), qPrintable(station.out()));
    station.command("unplug 1:2\nunplug 1:3\nplug --root-port=1 --serial=DUP\n"
                    "plug --root-port=2 --serial=DUP\n");
    QVERIFY2(station.wait_for(QStringLiteral("^[A-Z]+ 001:004 ")), qPrintable(station.out()));
    QVERIFY2(station.wait_for(QStringLiteral("^[A-Z]+ 001:005 ")), qPrintable(station.out()));
    station.command("plug --root-port=3 --serial=NEW\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    QStringList results = result_lines(run.out);
    QVERIFY2(results.size() == 5, qPrintable(run.out));
    std::sort(results.begin() + 2, results.begin() + 4);
    QCOMPARE(results.mid(2, 2),
             (QStringList{QStringLiteral("SKIP 001:004 port 1-1 serial DUP: confirmed earlier in "
                                         "this session; not flashed again"),
                          QStringLiteral("SKIP 001:005 port 1-2 serial DUP: confirmed earlier in "
                                         "this session; not flashed again")}));
    QVERIFY2(results[4].startsWith(QStringLiteral("PASS 001:006 port 1-3 serial NEW ")),
             qPrintable(run.out));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 5 units: 3 passed, 0 failed, 0 stopped, 2 skipped\n")),
             qPrintable(run.out));
    for (const int device : {1, 2, 5})
        QCOMPARE(bench.wire(device), all_frames(image));
    for (const int device : {3, 4})
        QCOMPARE(bench.wire(device), Bytes());
    QCOMPARE(report_lines(report).size(), 5);
}

void EmulatedStationTest::unit_that_leaves_before_its_run_is_no_run_data() {
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("results"); // as result_words() gives them, sorted
    QTest::addColumn<QList<int>>("flashed");  // the devices that received the image, from 1
    // A unit that bounces on insertion: gone again right after the station read its strings,
    // before its run could start, then back.
    QTest::newRow("a unit that bounces")
        << QByteArray("plug --root-port=1 --serial=BOUNCE\nawait-closed 1:2\nunplug 1:2\n"
                      "sleep 300\nplug --root-port=1 --serial=BOUNCE\n")
        << QStringList{QStringLiteral("--count"), QStringLiteral("1")}
        << QStringList{QStringLiteral("PASS 001:003 port 1-1 serial BOUNCE")} << QList<int>{2};
    // The unit leaves right after the station read its strings, and the host gives its address
    // to a unit in another socket at once; the first unit then comes back.
    const QByteArray handed_over("plug --root-port=1 --serial=WANTED\nawait-closed 1:2\n"
                                 "unplug 1:2\nplug --address=2 --root-port=2 --serial=OTHER\n"
                                 "plug --root-port=1 --serial=WANTED\n");
    QTest::newRow("its address handed to another unit")
        << handed_over << QStringList{QStringLiteral("--count"), QStringLiteral("2")}
        << QStringList{QStringLiteral("PASS 001:002 port 1-2 serial OTHER"),
                       QStringLiteral("PASS 001:003 port 1-1 serial WANTED")}
        << QList<int>{2, 3};
    QTest::newRow("its address handed to another unit, one socket only")
        << handed_over
        << QStringList{QStringLiteral("--port"), QStringLiteral("1-1"), QStringLiteral("--count"),
                       QStringLiteral("1")}
        << QStringList{QStringLiteral("PASS 001:003 port 1-1 serial WANTED")} << QList<int>{3};
    QTest::newRow("its address handed to another unit, one serial only")
        << handed_over
        << QStringList{QStringLiteral("--serial"), QStringLiteral("WANTED"),
                       QStringLiteral("--count"), QStringLiteral("1")}
        << QStringList{QStringLiteral("PASS 001:003 port 1-1 serial WANTED")} << QList<int>{3};
}

// A unit that left before its run started was not run: no FAIL, no record, and it does not use
// up the count. No other unit is flashed in its place, nor recorded under its name.
void EmulatedStationTest::unit_that_leaves_before_its_run_is_no_run() {
    QFETCH(QByteArray, commands);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, results);
    QFETCH(QList<int>, flashed);
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(bench, {QStringLiteral("--devices=0")},
                       arguments + QStringList{QStringLiteral("--report"), report});
    QVERIFY2(station.wait_for(QStringLiteral("^Station: flashing ")), qPrintable(station.out()));
    station.command(commands);
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    QStringList seen = result_words(run.out);
    seen.sort();
    QCOMPARE(seen, results);
    QStringList recorded = record_words(report_lines(report));
    recorded.sort();
    QCOMPARE(recorded, results);
    for (int device = 1; device <= 3; ++device)
        QCOMPARE(bench.wire(device), flashed.contains(device) ? all_frames(image) : Bytes());
}

void EmulatedStationTest::run_flashes_only_the_unit_it_was_started_for_data() {
    QTest::addColumn<QStringList>("unit"); // what the run is told of the unit it must find
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    const QString hex_of_serial = QString::fromLatin1(QByteArray("EMU001002").toHex());
    QTest::newRow("the unit it was started for")
        << QStringList{QStringLiteral("--unit-port"), QStringLiteral("1-1"),
                       QStringLiteral("--unit-serial-hex"), hex_of_serial}
        << 0 << QString();
    QTest::newRow("its port alone")
        << QStringList{QStringLiteral("--unit-port"), QStringLiteral("1-1")} << 0 << QString();
    QTest::newRow("another serial")
        << QStringList{QStringLiteral("--unit-port"), QStringLiteral("1-1"),
                       QStringLiteral("--unit-serial-hex"),
                       QString::fromLatin1(QByteArray("WANTED").toHex())}
        << 3
        << QStringLiteral("vk35r-upgrade: 001:002 is port 1-1 serial EMU001002, not the unit this "
                          "run was started for (port 1-1 serial WANTED); nothing was sent.\n");
    QTest::newRow("another port")
        << QStringList{QStringLiteral("--unit-port"), QStringLiteral("1-4"),
                       QStringLiteral("--unit-serial-hex"), hex_of_serial}
        << 3
        << QStringLiteral("vk35r-upgrade: 001:002 is port 1-1 serial EMU001002, not the unit this "
                          "run was started for (port 1-4 serial EMU001002); nothing was sent.\n");
}

// The run a station starts for a unit is told the unit's port and serial besides its address,
// and flashes nothing else: the host may have given the address to another unit since.
void EmulatedStationTest::run_flashes_only_the_unit_it_was_started_for() {
    QFETCH(QStringList, unit);
    QFETCH(int, status);
    QFETCH(QString, error);
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const Run run =
        bench.run({}, QStringList{QStringLiteral("--upgrade"), QStringLiteral("IMAGE"),
                                  QStringLiteral("--device"), QStringLiteral("001:002")} +
                          unit);

    QVERIFY2(run.status == status, describe(run).constData());
    QCOMPARE(run.wire, status == 0 ? all_frames(image) : Bytes());
    if (!error.isEmpty())
        QCOMPARE(run.err, error);
}

// A signal while a unit that does not answer its control requests is being read: the station
// ends without waiting for the host's time-outs, and the unit has its line and its record.
void EmulatedStationTest::stop_ends_arrivals_still_being_read() {
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(3000)));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(bench, {QStringLiteral("--devices=0")},
                       {QStringLiteral("--report"), report});
    QVERIFY2(station.wait_for(QStringLiteral("^Station: flashing ")), qPrintable(station.out()));
    station.command("plug --silent-control\n");
    // Found within the station's round, read for two host time-outs of a second.
    usleep(400 * 1000);
    station.signal(SIGINT);
    const Run run = station.finish(kHangLimitMs);

    QVERIFY2(run.status == 130, describe(run).constData());
    QCOMPARE(result_lines(run.out),
             QStringList{QStringLiteral("SKIP 001:002 port 1-1 serial -: the station stopped "
                                        "before the unit's turn")});
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value(QStringLiteral("result")).toString(), QStringLiteral("skipped"));
    QCOMPARE(records[0].value(QStringLiteral("reason")).toString(), QStringLiteral("stopped"));
    QCOMPARE(records[0].value(QStringLiteral("exit_status")).toInt(), 130);
    QVERIFY(records[0].value(QStringLiteral("serial")).isNull());
    QCOMPARE(bench.wire(1), Bytes());
}

void EmulatedStationTest::units_waiting_for_a_result_are_recorded_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal_number"); // sent once the second unit waits; 0 for none
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("first_result"); // a pattern
    QTest::addColumn<QString>("second_line");
    QTest::addColumn<QString>("second_reason");
    QTest::addColumn<int>("second_exit_status");
    const QString second = QStringLiteral("SKIP 001:003 port 1-1 serial SAME: ");
    // The run, let go again, stops or finds its unit gone, whichever it meets first.
    QTest::newRow("the station stopped")
        << QStringList{} << int(SIGINT) << 130 << QStringLiteral("(STOPPED|FAIL)")
        << second + QStringLiteral("the station stopped before the unit's turn")
        << QStringLiteral("stopped") << 130;
    QTest::newRow("the count reached")
        << QStringList{QStringLiteral("--count"), QStringLiteral("1")} << 0 << 1
        << QStringLiteral("FAIL")
        << second + QStringLiteral("the station ended before the unit's turn")
        << QStringLiteral("station_ended") << 0;
}

// A unit that restarts comes back to its port while its run is still ending, and waits for that
// run's result; when the station ends first, by a signal or its count, the unit that waited
// still has its line and its record.
void EmulatedStationTest::units_waiting_for_a_result_are_recorded() {
    QFETCH(QStringList, arguments);
    QFETCH(int, signal_number);
    QFETCH(int, status);
    QFETCH(QString, first_result);
    QFETCH(QString, second_line);
    QFETCH(QString, second_reason);
    QFETCH(int, second_exit_status);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(20000)));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(bench, {QStringLiteral("--devices=0")},
                       arguments + QStringList{QStringLiteral("--report"), report});
    QVERIFY2(station.wait_for(QStringLiteral("^Station: flashing ")), qPrintable(station.out()));
    // 100 us a byte: about 2 s on the wire.
    station.command("plug --root-port=1 --serial=SAME --pace=100000\n");
    // Off a terminal a station shows no Write Progress lines: the data frame's start is the sign
    // that the run is on the wire.
    QVERIFY2(station.wait_for(QStringLiteral("^001:002 .*Upgrade length verification successful")),
             qPrintable(station.out()));
    // The run is held where it is while its unit restarts.
    const QList<pid_t> tree = station.processes();
    QCOMPARE(tree.size(), 2);
    QVERIFY(kill(tree.back(), SIGSTOP) == 0);
    station.command("unplug 1:2\nplug --root-port=1 --serial=SAME\n");
    usleep(400 * 1000);
    if (signal_number != 0)
        station.signal(signal_number);
    QVERIFY(kill(tree.back(), SIGCONT) == 0);
    const Run run = station.finish(kHangLimitMs);

    QVERIFY2(run.status == status, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 2);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^%1 001:002 port 1-1 serial SAME ").arg(first_result))
            .match(results[0])
            .hasMatch(),
        qPrintable(run.out));
    QCOMPARE(results[1], second_line);
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[1].value(QStringLiteral("result")).toString(), QStringLiteral("skipped"));
    QCOMPARE(records[1].value(QStringLiteral("reason")).toString(), second_reason);
    QCOMPARE(records[1].value(QStringLiteral("exit_status")).toInt(), second_exit_status);
    QCOMPARE(bench.wire(2), Bytes());
}

// Nothing tells the station it is the unit it saw before.
void EmulatedStationTest::unit_without_a_readable_serial_is_flashed_every_attach() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    // A serial that cannot be read is shown as "-". Both attaches look alike in that, and still
    // both must be flashed to reach the count of two.
    StationRun station(bench, {QStringLiteral("--unreadable-serial")},
                       {QStringLiteral("--count"), QStringLiteral("2")});

    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 port 1-1 serial - ")),
             qPrintable(station.out()));
    station.command("unplug 1:2\nplug --unreadable-serial\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 2);
    QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:003 port 1-2 serial - ")),
             qPrintable(run.out));
    QCOMPARE(bench.wire(1), all_frames(image));
    QCOMPARE(bench.wire(2), all_frames(image));
}

// A unit that never answers its control requests is read within the host's time-outs, while the
// unit plugged in with it is flashed; it is then flashed as a unit without a serial.
void EmulatedStationTest::unit_that_does_not_answer_delays_only_itself() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    StationRun station(bench, {QStringLiteral("--devices=2"), QStringLiteral("1:--silent-control")},
                       {QStringLiteral("--count"), QStringLiteral("2")});
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    QStringList results = result_lines(run.out);
    results.sort();
    QCOMPARE(results.size(), 2);
    QVERIFY2(results[0].startsWith(QStringLiteral("PASS 001:002 port 1-1 serial - ")),
             qPrintable(run.out));
    QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:003 port 1-2 serial EMU001003 ")),
             qPrintable(run.out));
    // The unit that answers was flashed while the silent one's strings were still being read.
    QVERIFY2(run.out.indexOf(QStringLiteral("PASS 001:003 ")) <
                 run.out.indexOf(QStringLiteral("\n001:002 ")),
             qPrintable(run.out));
    QCOMPARE(bench.wire(1), all_frames(image));
    QCOMPARE(bench.wire(2), all_frames(image));
}

void EmulatedStationTest::host_that_cannot_open_the_units_ends_the_station_data() {
    QTest::addColumn<int>("units");
    QTest::addColumn<QStringList>("limit");
    QTest::newRow("every unit") << 2 << QStringList{};
    // The serial cannot be read, so the unit may be the one asked for.
    QTest::newRow("limited to a serial")
        << 1 << QStringList{QStringLiteral("--serial"), QStringLiteral("EMU001002")};
}

// A host without the udev rule that grants access: no unit is recorded as failed for it, the
// fix for the installed tool is said once, and the station ends by itself.
void EmulatedStationTest::host_that_cannot_open_the_units_ends_the_station() {
    QFETCH(int, units);
    QFETCH(QStringList, limit);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(3000)));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(bench,
                       {QStringLiteral("--devices=%1").arg(units), QStringLiteral("--no-access")},
                       limit + QStringList{QStringLiteral("--report"), report});
    const Run run = station.finish();

    QVERIFY2(run.status == 3, describe(run).constData());
    QStringList results = result_lines(run.out);
    results.sort();
    QStringList skipped;
    for (int unit = 1; unit <= units; ++unit)
        skipped.append(QStringLiteral("SKIP 001:00%1 port 1-%2 serial -: the host cannot open the "
                                      "unit")
                           .arg(unit + 1)
                           .arg(unit));
    QCOMPARE(results, skipped);
    QVERIFY2(run.out.contains(QStringLiteral("\nStation: stopping, this host cannot open the "
                                             "units; no unit will pass until it can.\n")),
             describe(run).constData());
    QVERIFY2(run.out.endsWith(QStringLiteral("Station: %1: 0 passed, 0 failed, 0 stopped, %2 "
                                             "skipped\n")
                                  .arg(units == 1 ? QStringLiteral("1 unit")
                                                  : QStringLiteral("%1 units").arg(units))
                                  .arg(units)),
             describe(run).constData());
    const QStringList fixes =
        run.err.split(QLatin1Char('\n')).filter(QStringLiteral("vk35r-upgrade: this host cannot"));
    QCOMPARE(fixes.size(), 1);
    QVERIFY2(fixes[0].contains(QStringLiteral("/usr/lib/udev/rules.d/60-vk35r.rules")) &&
                 fixes[0].contains(QStringLiteral("'sudo udevadm control --reload-rules && ")),
             qPrintable(fixes[0]));
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), units);
    for (const QJsonObject& record : records) {
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("skipped"));
        QCOMPARE(record.value(QStringLiteral("reason")).toString(), QStringLiteral("host_access"));
        // What a single --upgrade of the unit exits with.
        QCOMPARE(record.value(QStringLiteral("exit_status")).toInt(), 3);
    }
    for (int unit = 1; unit <= units; ++unit)
        QCOMPARE(bench.wire(unit), Bytes());
}

// Among units the host opens, one it cannot open is a skip: recorded, and not one of the units
// that --count counts.
void EmulatedStationTest::unit_the_host_cannot_open_is_not_counted() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    StationRun station(bench, {}, {QStringLiteral("--count"), QStringLiteral("2")});

    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 ")), qPrintable(station.out()));
    station.command("plug --no-access\n");
    QVERIFY2(station.wait_for(QStringLiteral("^SKIP 001:003 ")), qPrintable(station.out()));
    station.command("plug\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    QVERIFY2(results[1] == QStringLiteral("SKIP 001:003 port 1-2 serial -: the host cannot open "
                                          "the unit") &&
                 results[2].startsWith(QStringLiteral("PASS 001:004 port 1-3 serial EMU001004 ")),
             qPrintable(run.out));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 3 units: 2 passed, 0 failed, 0 stopped, 1 skipped\n")),
             qPrintable(run.out));
    QCOMPARE(bench.wire(1), all_frames(image));
    QCOMPARE(bench.wire(2), Bytes());
    QCOMPARE(bench.wire(3), all_frames(image));
}

void EmulatedStationTest::limited_to_one_socket_or_unit_data() {
    // Both rows mean the same unit, address 3 in port 1-2 with the serial EMU001003, so the test
    // can expect one result for either.
    QTest::addColumn<QStringList>("limit");
    QTest::newRow("port") << QStringList{QStringLiteral("--port"), QStringLiteral("1-2")};
    QTest::newRow("serial") << QStringList{QStringLiteral("--serial"), QStringLiteral("EMU001003")};
}

// Three units on the bus, and a fourth plugged in later: only the one asked for is flashed.
void EmulatedStationTest::limited_to_one_socket_or_unit() {
    QFETCH(QStringList, limit);
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    StationRun station(bench, {QStringLiteral("--devices=3")},
                       limit + QStringList{QStringLiteral("--count"), QStringLiteral("1")});
    // Waits for the station's opening line, so that the fourth unit arrives while it is running
    // and is not simply found at the start.
    QVERIFY2(station.wait_for(QStringLiteral("^Station: flashing ")), qPrintable(station.out()));
    station.command("plug\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 1);
    QVERIFY2(results[0].startsWith(QStringLiteral("PASS 001:003 port 1-2 serial EMU001003 ")),
             qPrintable(run.out));
    // The units that do not fit must stay untouched, and they do not count either: the one that
    // fits is enough for --count 1.
    QCOMPARE(bench.wire(1), Bytes());
    QCOMPARE(bench.wire(2), all_frames(image));
    QCOMPARE(bench.wire(3), Bytes());
    QCOMPARE(bench.wire(4), Bytes());
}

// A unit leaves the station's socket and another takes it, while a third goes into another.
void EmulatedStationTest::socket_flashes_each_unit_that_takes_it() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    StationRun station(bench, {QStringLiteral("--devices=3")},
                       {QStringLiteral("--port"), QStringLiteral("1-2"), QStringLiteral("--count"),
                        QStringLiteral("2")});
    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:003 port 1-2 ")),
             qPrintable(station.out()));
    // The order decides the addresses: the unit for port 5 comes first and gets address 5, the one
    // for port 2 then gets address 6. The socket must be emptied first, since the last unit goes
    // into it.
    station.command("unplug 1:3\nplug --root-port=5\nplug --root-port=2\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 2);
    QVERIFY2(results[1].startsWith(QStringLiteral("PASS 001:006 port 1-2 serial EMU001006 ")),
             qPrintable(run.out));
    // Devices 1 and 3 were there from the start, and device 4 is the one in port 5. Device 5 took
    // over the station's socket.
    for (const int other : {1, 3, 4})
        QCOMPARE(bench.wire(other), Bytes());
    QCOMPARE(bench.wire(2), all_frames(image));
    QCOMPARE(bench.wire(5), all_frames(image));
}

// Over a shift the host gives addresses out again: a unit that takes the address of one that
// left, in another socket or in the same one, is another unit, and is flashed.
void EmulatedStationTest::unit_at_an_address_given_out_again_is_new() {
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    StationRun station(
        bench, {},
        {QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--report"), report});

    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 port 1-1 ")),
             qPrintable(station.out()));
    station.command("unplug 1:2\nplug --address=2 --root-port=2 --serial=SECOND\n");
    QVERIFY2(station.wait_for(QStringLiteral("^PASS 001:002 port 1-2 ")),
             qPrintable(station.out()));
    station.command("unplug 1:2\nplug --address=2 --root-port=2 --serial=THIRD\n");
    const Run run = station.finish();

    QVERIFY2(run.status == 0, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 3);
    for (const auto& [line, words] :
         {std::pair(results[0], QStringLiteral("PASS 001:002 port 1-1 serial EMU001002 ")),
          std::pair(results[1], QStringLiteral("PASS 001:002 port 1-2 serial SECOND ")),
          std::pair(results[2], QStringLiteral("PASS 001:002 port 1-2 serial THIRD "))})
        QVERIFY2(line.startsWith(words), qPrintable(run.out));
    for (int device = 1; device <= 3; ++device)
        QCOMPARE(bench.wire(device), all_frames(image));
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 3);
    for (const QJsonObject& record : records) {
        QCOMPARE(record.value(QStringLiteral("address")).toInt(), 2);
        QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("confirmed"));
    }
}

void EmulatedStationTest::signal_stops_the_runs_in_progress_data() {
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("to_every_process");
    QTest::newRow("SIGINT") << int(SIGINT) << 130 << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143 << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129 << false;
    // As a service manager stops a service: the station and every unit at once.
    QTest::newRow("SIGTERM to every process") << int(SIGTERM) << 143 << true;
}

// Two units are being flashed when the signal comes.
void EmulatedStationTest::signal_stops_the_runs_in_progress() {
    QFETCH(int, signal_number);
    QFETCH(int, status);
    QFETCH(bool, to_every_process);
    constexpr std::size_t kImageSize = 1 << 20;
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    const QString logs = bench.path(QStringLiteral("logs"));
    StationRun station(bench, {QStringLiteral("--devices=2"), QStringLiteral("--pace=full")},
                       {QStringLiteral("--report"), report, QStringLiteral("--log-dir"), logs});
    QVERIFY(station.wait_for_log(logs, QStringLiteral("1-1_"),
                                 QStringLiteral("Write Progress: \\d{5,}/")));
    QVERIFY(station.wait_for_log(logs, QStringLiteral("1-2_"),
                                 QStringLiteral("Write Progress: \\d{5,}/")));
    if (to_every_process) {
        // Below the launcher: the station, then its units.
        const QList<pid_t> tree = station.processes();
        QCOMPARE(tree.size(), 3);
        for (const pid_t pid : tree)
            QVERIFY(kill(pid, signal_number) == 0);
    } else {
        station.signal(signal_number);
    }
    const Run run = station.finish(kHangLimitMs);

    QVERIFY2(run.status == status, describe(run).constData());
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 2);
    for (const QString& line : results)
        QVERIFY2(line.startsWith(QStringLiteral("STOPPED ")) &&
                     line.contains(QStringLiteral(" s: Upgrade stopped: ")),
                 qPrintable(line));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 2 units: 0 passed, 0 failed, 2 stopped, 0 skipped\n")),
             qPrintable(run.out));
    const Bytes whole = all_frames(image);
    const QList<QJsonObject> records = report_lines(report);
    QCOMPARE(records.size(), 2);
    for (int unit = 1; unit <= 2; ++unit) {
        QVERIFY(is_strict_prefix(bench.wire(unit), whole));
        QCOMPARE(records[unit - 1].value(QStringLiteral("result")).toString(),
                 QStringLiteral("stopped"));
    }
}

void EmulatedStationTest::record_that_cannot_be_written_is_no_pass_data() {
    QTest::addColumn<bool>("stopped"); // by SIGTERM, as a service is; else ended by --count
    QTest::newRow("counted out") << false;
    QTest::newRow("stopped by SIGTERM") << true;
}

// The file size limit, as a full disk would, keeps a unit's record out of the report: the unit
// confirmed the image, yet its result is a failure that says why, and the station's status is a
// failure even when it is stopped as a service is, which a service manager takes SIGTERM's for
// success.
void EmulatedStationTest::record_that_cannot_be_written_is_no_pass() {
    QFETCH(bool, stopped);
    const Bench bench;
    const Bytes image = test_image(3000);
    QVERIFY(write_file(bench.path(kImageName), image));
    // A report longer than the wire file that the launcher writes, so that the limit strikes
    // the report alone.
    const QString report = bench.path(QStringLiteral("report.jsonl"));
    QFile file(report);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(8000, 'x') + '\n') == 8001);
    file.close();
    StationRun station(bench, {},
                       (stopped ? QStringList{} : QStringList{QStringLiteral("--count=1")}) +
                           QStringList{QStringLiteral("--report"), report},
                       Arguments::after_station, rlim_t(8001 + 40));
    if (stopped) {
        QVERIFY2(station.wait_for(QStringLiteral("^(PASS|FAIL) 001:002 ")),
                 qPrintable(station.out()));
        station.signal(SIGTERM);
    }
    const Run run = station.finish();

    QVERIFY2(run.status == 1, describe(run).constData());
    QCOMPARE(bench.wire(1), all_frames(image));
    const QStringList results = result_lines(run.out);
    QCOMPARE(results.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^FAIL 001:002 port 1-1 serial EMU001002 [0-9.]+ s: "
                                               "the run failed \\(other\\): the unit confirmed the "
                                               "image, but its record could not be written to the "
                                               "report file "))
                 .match(results[0])
                 .hasMatch(),
             qPrintable(results[0]));
    QVERIFY2(run.out.endsWith(
                 QStringLiteral("Station: 1 unit: 0 passed, 1 failed, 0 stopped, 0 skipped\n")),
             qPrintable(run.out));
    QVERIFY2(run.err.contains(QStringLiteral("cannot write to the report file")),
             describe(run).constData());
    QCOMPARE(file.size(), 8001);
}

void EmulatedStationTest::diagnosis_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("device_line");
    QTest::addColumn<QString>("verdict");
    // A kernel driver on the interface does not spoil the verdict: the line mentions it, and the
    // status is still 0.
    QTest::newRow("a device") << QStringList{QStringLiteral("--kernel-driver")} << 0
                              << QStringLiteral("  001:002 port 1-1 VK35R (serial EMU001002): can "
                                                "be opened; a kernel driver holds interface 0 "
                                                "(the upgrade detaches it)")
                              << QStringLiteral("Verdict: ready, 001:002 can be upgraded. Fix: "
                                                "nothing to fix; 'vk35r-upgrade --upgrade FILE' "
                                                "upgrades it.");
    QTest::newRow("none") << QStringList{QStringLiteral("--devices=0")} << 3
                          << QStringLiteral("Devices (USB 0483:2025): none attached")
                          << QStringLiteral("Verdict: no device is attached. Fix: attach the "
                                            "VK35R in its upgrade mode (lsusb -d 0483:2025 lists "
                                            "it then), and run 'vk35r-upgrade --diagnose' again.");
}

void EmulatedStationTest::diagnosis() {
    QFETCH(QStringList, knobs);
    QFETCH(int, status);
    QFETCH(QString, device_line);
    QFETCH(QString, verdict);
    const Bench bench;
    const Run run = bench.run(knobs, {QStringLiteral("--diagnose")});
    QVERIFY2(run.status == status, describe(run).constData());
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // value(0) gives an empty text when nothing was printed, so this check fails cleanly and the
    // ones below can count on at least one line.
    QVERIFY2(lines.value(0).startsWith(QStringLiteral("Tool: vk35r-upgrade ")),
             qPrintable(run.out));
    // The line must match as a whole, with the two spaces that indent it.
    QVERIFY2(lines.contains(device_line), qPrintable(run.out));
    QCOMPARE(lines.constLast(), verdict);
    QCOMPARE(run.err, QString());
    // A diagnosis only looks: no byte may reach the device, even when it finds one that is ready.
    QCOMPARE(run.wire, Bytes());
}

int main(int argc, char** argv) {
    return vk35r::emulated::run_executable_test<EmulatedStationTest>(argc, argv,
                                                                     VK35R_UMOCKDEV_PRELOAD);
}

#include "test_emulated_station.moc"
