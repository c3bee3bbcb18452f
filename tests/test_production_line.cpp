// The supervision of several units: --all with shell scripts in the place of the units, the
// stop signals' senders, the units' rows over a long shift, the words of the results and the
// terminals that draw them in double height.

#include "captured_output.h"
#include "cli/command_line.h"
#include "fake_usb_layer.h"
#include "heap_in_use.h"
#include "platform/stop_signals.h"
#include "production_line/all_units.h"
#include "production_line/unit_display.h"
#include "production_line/unit_runs.h"
#include "script_units.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vk35r;
using vk35r::testing::FakeUsbLayer;
using vk35r::testing::script_unit;
using vk35r::testing::write_test_image;

Q_DECLARE_METATYPE(vk35r::HostPlatform)
Q_DECLARE_METATYPE(vk35r::UnitTotals)

class ProductionLineTest : public QObject {
    Q_OBJECT

private slots:
    void units_that_the_host_cannot_open_data();
    void units_that_the_host_cannot_open();
    void host_access_fix_of_each_system_data();
    void host_access_fix_of_each_system();
    void one_signal_that_comes_several_ways();
    void rows_of_a_long_shift();
    void result_emphasis_data();
    void result_emphasis();
    void terminals_that_draw_double_height_data();
    void terminals_that_draw_double_height();
    void totals_data();
    void totals();
};

namespace {

QString end_event(const QString& result, const QString& reason, int exit_status) {
    return QStringLiteral("echo '{\"event\":\"end\",\"result\":\"%1\",\"reason\":\"%2\","
                          "\"error\":\"LIBUSB_ERROR_ACCESS\",\"bytes_sent\":0,"
                          "\"exit_status\":%3}' >/dev/fd/$8; exit %3")
        .arg(result, reason)
        .arg(exit_status);
}

std::atomic<int> handled{0};
std::atomic<int> repeats{0};

void count_signal(int, bool repeated) {
    ++handled;
    if (repeated)
        ++repeats;
}

// Sends `signal_number` to this process from a child process of its own.
bool signal_from_a_child(int signal_number) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0)
        _exit(kill(parent, signal_number) == 0 ? 0 : 1);
    int status = 1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Whether the handler has run `count` times within a second.
bool handled_reaches(int count) {
    for (int waited = 0; waited < 1000 && handled < count; ++waited)
        usleep(1000);
    return handled == count;
}

} // namespace

void ProductionLineTest::units_that_the_host_cannot_open_data() {
    QTest::addColumn<QString>("second_unit"); // the script of the second of three units
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("results");
    const QString refused = end_event(QStringLiteral("failed"), QStringLiteral("host_access"), 3);
    QTest::newRow("every unit") << refused << 3
                                << QStringList{QStringLiteral("skipped"), QStringLiteral("skipped"),
                                               QStringLiteral("skipped")};
    QTest::newRow("one unit") << end_event(QStringLiteral("failed"), QStringLiteral("rejected"), 1)
                              << 1
                              << QStringList{QStringLiteral("skipped"), QStringLiteral("failed"),
                                             QStringLiteral("skipped")};
}

// A host that cannot open the units is not a line of bad units: no unit is recorded as failed
// for it, and the fix, for the installed tool, is said once.
void ProductionLineTest::units_that_the_host_cannot_open() {
    QFETCH(QString, second_unit);
    QFETCH(int, status);
    QFETCH(QStringList, results);
    QTemporaryDir directory;
    const QString image = write_test_image(directory);
    QVERIFY(!image.isEmpty());
    const QString report = directory.filePath(QStringLiteral("report.jsonl"));
    FakeUsbLayer usb;
    for (int unit = 0; unit < 3; ++unit)
        usb.attach();
    const QString refused = end_event(QStringLiteral("failed"), QStringLiteral("host_access"), 3);
    const UnitCommand units = script_unit(
        QStringLiteral("if [ \"$4\" = 001:003 ]; then %1; else %2; fi").arg(second_unit, refused));
    CommandLine command =
        parse_command_line({QStringLiteral("--upgrade"), image, QStringLiteral("--all"),
                            QStringLiteral("--report"), report});
    QVERIFY2(command.error.isEmpty(), qPrintable(command.error));

    CapturedOutput output;
    const int exit_status = run_all_units(command, usb, units);
    const QString out = output.out();
    const QString err = output.err();

    QVERIFY2(exit_status == status, qPrintable(out + err));
    QCOMPARE(err.count(host_access_fix(kHostPlatform)), 1);
    QVERIFY2(!err.contains(QStringLiteral("packaging/")), qPrintable(err));
    QCOMPARE(out.count(QStringLiteral("SKIP ")), results.count(QStringLiteral("skipped")));
    QCOMPARE(out.count(QStringLiteral("FAIL ")), results.count(QStringLiteral("failed")));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList recorded;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            recorded.append(QJsonDocument::fromJson(line).object()["result"].toString());
    // In the order the units ended.
    recorded.sort();
    results.sort();
    QCOMPARE(recorded, results);
}

void ProductionLineTest::host_access_fix_of_each_system_data() {
    QTest::addColumn<HostPlatform>("platform");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<QString>("not_said");
    QTest::newRow("Linux: the installed udev rule, applied")
        << HostPlatform::other
        << QStringList{QStringLiteral("/usr/lib/udev/rules.d/60-vk35r.rules is installed"),
                       QStringLiteral("sudo udevadm control --reload-rules")}
        << QStringLiteral("quit");
    QTest::newRow("macOS: no rule, another program")
        << HostPlatform::macos
        << QStringList{QStringLiteral("quit every other program that may hold them")}
        << QStringLiteral("udev");
}

// The fix is said on the system the line runs on; the rest of the line is the same on each.
void ProductionLineTest::host_access_fix_of_each_system() {
    QFETCH(HostPlatform, platform);
    QFETCH(QStringList, said);
    QFETCH(QString, not_said);
    const QString fix = host_access_fix(platform);
    QVERIFY2(fix.startsWith(QStringLiteral("vk35r-upgrade: this host cannot open the units")),
             qPrintable(fix));
    QVERIFY2(fix.endsWith(QStringLiteral(
                 ", then plug the units in again; 'vk35r-upgrade --diagnose' tells more.\n")),
             qPrintable(fix));
    for (const QString& words : said)
        QVERIFY2(fix.contains(words), qPrintable(fix));
    QVERIFY2(!fix.contains(not_said), qPrintable(fix));
}

// A signal that reaches this process several ways at once (a key press to the whole group, a
// service manager, the supervisor passing it on) comes from several senders: only a sender
// that signals again asks twice.
void ProductionLineTest::one_signal_that_comes_several_ways() {
    handled = 0;
    repeats = 0;
    {
        const StopSignalHandler handler(count_signal);
        QVERIFY(kill(getpid(), SIGTERM) == 0);
        // Two other senders, one after the other.
        QVERIFY(signal_from_a_child(SIGTERM));
        QVERIFY(signal_from_a_child(SIGINT));
        QVERIFY(handled_reaches(3));
        QCOMPARE(repeats.load(), 0);
        QVERIFY(kill(getpid(), SIGINT) == 0);
        QVERIFY(handled_reaches(4));
        QCOMPARE(repeats.load(), 1);
    }
    // A copy still on its way once the stop is under way ends nothing.
    QVERIFY(signal_from_a_child(SIGTERM));
    QCOMPARE(handled.load(), 4);
    QCOMPARE(exit_status_of_signal(SIGTERM), 143);
}

// A station that runs for days: units come and go by the thousand, and the rows drawn, and the
// memory held, stay those of the units attached.
void ProductionLineTest::rows_of_a_long_shift() {
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    UnitDisplay display(out, true);
    ListedDevice staying{{1, 2}, "VK35R", "EMU001002", "1-1", true};
    display.add_unit(staying);
    const auto shift = [&](int units) {
        long drawn = 0;
        for (int unit = 0; unit < units; ++unit) {
            ListedDevice passing{{1, 3 + unit % 125}, "VK35R", "EMU", "1-2", true};
            const int row = display.add_unit(passing);
            display.set_progress(row, {512, 1024});
            const long before = std::ftell(out);
            display.refresh();
            drawn = std::ftell(out) - before;
            display.retire(row);
            display.refresh();
        }
        return drawn;
    };
    const long first = shift(100);
    const std::optional<std::size_t> heap = heap_in_use();
    const long last = shift(10000);
    QCOMPARE(last, first);
    if (!heap) {
        std::fclose(out);
        QSKIP("this system does not say how much of the heap is in use");
    }
    // Nothing kept of 10,000 units gone, beyond a page or two of the allocator's own.
    QVERIFY2(*heap_in_use() <= *heap + 8192,
             qPrintable(QStringLiteral("%1 -> %2 bytes").arg(*heap).arg(*heap_in_use())));
    std::fclose(out);
}

void ProductionLineTest::result_emphasis_data() {
    QTest::addColumn<bool>("double_height");
    QTest::addColumn<QString>("shown");
    const QString line = QStringLiteral("PASS 001:002 port 1-1 serial EMU001002 1.3 s\n");
    QTest::newRow("one bold line in colour")
        << false
        << QStringLiteral("\x1b[1;97;42m ") + line.chopped(1) + QStringLiteral(" \x1b[0m\n");
    QTest::newRow("double height, where the terminal draws it")
        << true
        << QStringLiteral("\x1b#3\x1b[1;97;42m ") + line.chopped(1) +
               QStringLiteral(" \x1b[0m\n\x1b#4\x1b[1;97;42m ") + line.chopped(1) +
               QStringLiteral(" \x1b[0m\n");
}

// A result reads once on every terminal: the two halves of double-height letters only where the
// terminal draws them, since elsewhere they show the line twice.
void ProductionLineTest::result_emphasis() {
    QFETCH(bool, double_height);
    QFETCH(QString, shown);
    QCOMPARE(emphasized(QStringLiteral("PASS 001:002 port 1-1 serial EMU001002 1.3 s\n"),
                        UnitResult::confirmed, double_height),
             shown);
}

void ProductionLineTest::terminals_that_draw_double_height_data() {
    QTest::addColumn<QStringList>("environment"); // NAME=VALUE, the others of the kind unset
    QTest::addColumn<bool>("drawn");
    const QString xterm = QStringLiteral("XTERM_VERSION=XTerm(379)");
    QTest::newRow("xterm") << QStringList{xterm, QStringLiteral("TERM=xterm-256color")} << true;
    QTest::newRow("xterm, tmux inside")
        << QStringList{xterm, QStringLiteral("TMUX=/tmp/tmux-0/default,9,0"),
                       QStringLiteral("TERM=tmux-256color")}
        << false;
    QTest::newRow("xterm, screen inside")
        << QStringList{xterm, QStringLiteral("STY=9.pts-0.host"), QStringLiteral("TERM=screen")}
        << false;
    // Most terminals call themselves xterm, and many of them lack the double-height lines.
    QTest::newRow("another terminal")
        << QStringList{QStringLiteral("TERM=xterm-256color")} << false;
    QTest::newRow("asked for, under tmux")
        << QStringList{QStringLiteral("VK35R_DOUBLE_HEIGHT=1"),
                       QStringLiteral("TMUX=/tmp/tmux-0/default,9,0")}
        << true;
    QTest::newRow("turned off in xterm")
        << QStringList{QStringLiteral("VK35R_DOUBLE_HEIGHT=0"), xterm} << false;
}

// Double height only where the terminal is known to draw it, or on request: elsewhere each
// result would show twice.
void ProductionLineTest::terminals_that_draw_double_height() {
    QFETCH(QStringList, environment);
    QFETCH(bool, drawn);
    const char* const kinds[] = {"XTERM_VERSION", "TMUX", "STY", "TERM", "VK35R_DOUBLE_HEIGHT"};
    std::vector<std::optional<QByteArray>> saved;
    for (const char* name : kinds) {
        saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                        : std::nullopt);
        qunsetenv(name);
    }
    for (const QString& entry : environment)
        qputenv(entry.section(QLatin1Char('='), 0, 0).toLatin1().constData(),
                entry.section(QLatin1Char('='), 1).toLatin1());

    const bool answer = terminal_draws_double_height();

    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (saved[i])
            qputenv(kinds[i], *saved[i]);
        else
            qunsetenv(kinds[i]);
    }
    QCOMPARE(answer, drawn);
}

void ProductionLineTest::totals_data() {
    QTest::addColumn<UnitTotals>("totals");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << UnitTotals{1, 0, 0, 0}
                         << QStringLiteral("1 unit: 1 passed, 0 failed, 0 stopped, 0 skipped");
    QTest::newRow("several") << UnitTotals{5, 3, 1, 2}
                             << QStringLiteral("11 units: 5 passed, 3 failed, 1 stopped, 2 "
                                               "skipped");
}

void ProductionLineTest::totals() {
    QFETCH(UnitTotals, totals);
    QFETCH(QString, text);
    QCOMPARE(totals_text(totals), text);
}

QTEST_APPLESS_MAIN(ProductionLineTest)
#include "test_production_line.moc"
