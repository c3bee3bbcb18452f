// The built executable's command line, started where no display exists: no X server, no
// Wayland and no platform chosen for the toolkit.

#include "cli/command_line.h"
#include "cli/command_modes.h"
#include "cli/console_log.h"
#include "cli/progress_line.h"
#include "production_line/unit_display.h"
#include "usb_link/bus_address.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <unistd.h>

#include <cstdio>

// Lets the optional be stored in a QVariant, which the "parsed" column of bus_addresses_data() and
// the matching QFETCH need.
Q_DECLARE_METATYPE(std::optional<vk35r::BusAddress>)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first, then the slot it is named after once for each
    // row added there. Both must stay private slots and keep matching names, or the rows are lost.
    void statuses_and_output_data();
    void statuses_and_output();
    void bus_addresses_data();
    void bus_addresses();
    void progress_line_parts();
    void usage_errors_data();
    void usage_errors();
    void each_mode_takes_its_options();
    void help_and_completion_name_every_option();
    void manual_page_names_every_option();
    void manual_synopsis_follows_the_modes();
    void console_log_data();
    void console_log();
    void progress_lines_reach_a_pipe_whole();
    void units_off_a_terminal();
    void units_on_a_terminal();
    void rows_drawn_by_the_refresh_alone();
    void summary_lines_data();
    void summary_lines();
};

namespace {

// Longest wait for one run of the executable, in milliseconds. A run that takes longer is killed
// and counts as failed, so a hang cannot stall the whole test.
constexpr int kLimitMs = 30000;

// What one run of the executable left behind. The status stays -1 when the run did not end
// normally, a value that no row expects, so such a run fails at the first comparison.
struct Result {
    int status = -1;
    QString out;
    QString err;
};

// Runs the built executable to its end and returns its exit code and both outputs. A run that
// cannot start, crashes or exceeds kLimitMs gives a default Result, with status -1 and no text.
Result run_without_display(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variables are removed from a copy of the environment, so this process keeps its own and
    // the child inherits everything else.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VK35R_UPGRADE_EXECUTABLE), arguments);
    // waitForFinished() is false both for a timeout and for a program that could not be started; a
    // crash does finish, so it is told apart by the exit status.
    if (!process.waitForFinished(kLimitMs) || process.exitStatus() != QProcess::NormalExit) {
        // kill() only asks for the end of the process. The second wait lets it really end before
        // the QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// What `out` received since it was opened, and it closed.
QString written_to(std::FILE* out) {
    // Rewinding also flushes what the stream still buffers, so the read below starts at the first
    // byte and sees the last one.
    std::rewind(out);
    QFile written;
    if (!written.open(out, QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(written.readAll());
    written.close();
    // QFile does not own a stream it was opened on, so its close() leaves `out` open. This call
    // closes it, which also deletes a file made by tmpfile(); the caller must not use `out` again.
    std::fclose(out);
    return text;
}

// The rows a terminal shows after `text`: characters, line breaks, carriage returns, the cursor
// moved up ("ESC [ N A") and the screen erased from the cursor on ("ESC [ J").
QStringList screen_of(const QString& text) {
    // Anchored, because it is matched against the text from the current character on: only a
    // sequence that begins right there counts, not one further along.
    static const QRegularExpression up(QStringLiteral("^\\x1b\\[(\\d+)A"));
    QStringList rows{QString()};
    qsizetype row = 0;
    qsizetype column = 0;
    // Replays the text one character at a time, with `row` and `column` as the cursor. Sequences
    // other than the two handled here are kept as plain characters, so an unexpected one shows up
    // in the comparison.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n')) {
            ++row;
            column = 0;
            // A row is added only when the cursor passes the last one. After a move up, a line
            // break steps onto a row that exists already and leaves its text alone.
            if (row == rows.size())
                rows.append(QString());
        } else if (c == QLatin1Char('\r')) {
            column = 0;
        } else if (const QRegularExpressionMatch moved = up.match(text.mid(i)); moved.hasMatch()) {
            // Moving up keeps the column. The text must not move above its first row, since `row`
            // indexes the list directly.
            row -= moved.captured(1).toInt();
            // One less than the length of the sequence, since the loop's own increment adds the
            // last step: "ESC [ 2 A" has 4 characters, so i grows by 3 and then by 1.
            i += moved.capturedLength() - 1;
        } else if (text.mid(i, 3) == QStringLiteral("\x1b[J")) {
            // The cursor's own row keeps what stands left of the cursor, and the rows below it are
            // dropped.
            rows[row].truncate(column);
            rows.resize(row + 1);
            i += 2;
        } else {
            // Pads the row with spaces up to the cursor, then overwrites one character, or appends
            // it when the cursor stands at the row's end. Older text to the right remains, as on a
            // real terminal.
            rows[row] = rows[row].leftJustified(column).replace(column, 1, c);
            ++column;
        }
    }
    return rows;
}

// A value that `option` takes: a valid one of its kind, or any text.
QString value_for(const QString& option) {
    // These options have their values checked when parsed, so each gets one that passes. Otherwise
    // a test about combining options would fail on the value instead.
    const QMap<QString, QString> values{
        {QStringLiteral("device"), QStringLiteral("1:2")},
        {QStringLiteral("count"), QStringLiteral("2")},
        {QStringLiteral("restart-window"), QStringLiteral("5")},
        {QStringLiteral("sha256"), QString(64, 'a')},
        {QStringLiteral("unit-events-fd"), QStringLiteral("3")},
    };
    // Options without an entry above, such as a file, a folder or a serial number, take this text.
    return values.value(option, QStringLiteral("x.bin"));
}

// `option` as arguments, with a value when it takes one.
QStringList given(const QString& option) {
    // The table decides whether a value follows: an entry with an empty `value` is a plain switch
    // and gives one argument, any other gives two.
    for (const vk35r::OptionEntry& entry : vk35r::option_table())
        if (entry.name == option)
            return entry.value.isEmpty() ? QStringList{"--" + option}
                                         : QStringList{"--" + option, value_for(option)};
    // A name that the table does not hold gives no arguments. each_mode_takes_its_options() relies
    // on this to find modes that declare an unknown option.
    return {};
}

// `option` as arguments, after the option it needs when it needs one.
QStringList given_with_its_need(const QString& option) {
    // Only one step is followed: a need of the needed option itself is not looked up. An option
    // that needs "report", for example, comes out as --report x.bin and then the option with its
    // own value.
    for (const vk35r::OptionEntry& entry : vk35r::option_table())
        if (entry.name == option && !entry.needs.isEmpty())
            return given(entry.needs) + given(option);
    return given(option);
}

// The options that select `mode`, with their values: the mode it refines first.
QStringList selecting(const vk35r::ModeEntry& mode) {
    // A mode without an option is the one that runs when no mode is asked for, so the empty list
    // selects it.
    if (mode.option.isEmpty())
        return {};
    QStringList arguments;
    // A refining mode shares its `mode` value with the entry it refines, and `refines` tells the
    // two apart. For --station, which goes with --upgrade, the result is --upgrade x.bin
    // --station.
    if (mode.refines)
        for (const vk35r::ModeEntry& entry : vk35r::mode_table())
            if (entry.mode == mode.mode && !entry.refines)
                arguments = given(entry.option);
    return arguments + given(mode.option);
}

// A listed device on bus 1, so address 4 shows as 001:004 in the expected lines. Serial and port
// are empty unless given.
vk35r::ListedDevice unit(int address, std::string serial = {}, std::string port = {}) {
    return {{1, address}, "VK35R", std::move(serial), std::move(port), true};
}

} // namespace

// An empty "out" demands that nothing at all came on standard output, so the rows for errors also
// check that the message went to standard error alone.
void CommandLineTest::statuses_and_output_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    // Standard output exactly when it ends in a line break, else its start.
    QTest::addColumn<QString>("out");
    // The start of standard error, which must be one line.
    QTest::addColumn<QString>("err");

    // Begins with a line break because it follows the message: a usage error takes two lines.
    // statuses_and_output() looks for this second line to know which errors may have it.
    const QString try_help = QStringLiteral("\nTry 'vk35r-upgrade --help'.\n");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << QStringLiteral("vk35r-upgrade 1.0.0\n") << QString();
    // The expected text stops in the middle of a line, so only the start of the help is compared
    // and the rest may change without touching this row.
    QTest::newRow("help")
        << QStringList{QStringLiteral("--help")} << 0
        << QStringLiteral(
               "Usage: vk35r-upgrade --upgrade FILE [TARGET] [--sha256 HEX] [--report FILE]\n"
               "       vk35r-upgrade --upgrade FILE --all [--log-dir DIR] [--sha256 HEX]\n"
               "                     [--station-name NAME] [--report FILE]\n"
               "       vk35r-upgrade --upgrade FILE --station [--port PATH | --serial SN]\n"
               "                     [--count N] [--restart-window SECONDS] [--log-dir DIR]\n"
               "                     [--station-name NAME] [--report FILE] [--sha256 HEX]\n"
               "       vk35r-upgrade --list [--json]\n"
               "       vk35r-upgrade [--diagnose | --help | --version]\n"
               "Upgrades the firmware of a VK35R (USB ")
        << QString();
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--flash")} << 2 << QString()
        << QStringLiteral("vk35r-upgrade: Unknown option 'flash'.") + try_help;
    QTest::newRow("stray argument")
        << QStringList{QStringLiteral("image.bin")} << 2 << QString()
        << QStringLiteral("vk35r-upgrade: unexpected argument 'image.bin'.") + try_help;
    QTest::newRow("two modes") << QStringList{QStringLiteral("--help"), QStringLiteral("--version")}
                               << 2 << QString()
                               << QStringLiteral("vk35r-upgrade: --help and --version cannot be "
                                                 "combined.") +
                                      try_help;
    // The station's options, found wrong before any device is touched.
    const auto usage = [&try_help](const char* text) {
        // Builds the whole standard error of a usage error from the message alone: the program's
        // name in front and the hint to --help behind.
        return QStringLiteral("vk35r-upgrade: ") + QLatin1String(text) + try_help;
    };
    // Shared start of the station rows. They expect status 2 whether or not image.bin exists, so
    // the options have to be judged before the file is opened; a missing file gives status 4
    // further down.
    const QStringList station{QStringLiteral("--upgrade"), QStringLiteral("image.bin"),
                              QStringLiteral("--station")};
    QTest::newRow("station with a device")
        << station + QStringList{QStringLiteral("--device"), QStringLiteral("1:2")} << 2
        << QString()
        << usage("--device cannot go with --station: a unit's address changes with every "
                 "attach; give --port or --serial.");
    QTest::newRow("station and all")
        << station + QStringList{QStringLiteral("--all")} << 2 << QString()
        << usage("--station and --all cannot be combined.");
    QTest::newRow("station without upgrade")
        << QStringList{QStringLiteral("--station")} << 2 << QString()
        << usage("--station goes with --upgrade.");
    QTest::newRow("count without station")
        << QStringList{QStringLiteral("--upgrade"), QStringLiteral("image.bin"),
                       QStringLiteral("--count"), QStringLiteral("2")}
        << 2 << QString() << usage("--count goes with --upgrade FILE --station.");
    // Zero is the first number below the range, and it is refused as a usage error rather than
    // taken as "no limit".
    QTest::newRow("count of none")
        << station + QStringList{QStringLiteral("--count"), QStringLiteral("0")} << 2 << QString()
        << usage("--count takes a number of units from 1 on, not '0'.");
    QTest::newRow("restart window not a number")
        << station + QStringList{QStringLiteral("--restart-window=soon")} << 2 << QString()
        << usage("--restart-window takes a number of seconds from 0 on, not 'soon'.");
    // Joined with '=' so that the minus sign stays inside the option's own argument.
    QTest::newRow("restart window before zero")
        << station + QStringList{QStringLiteral("--restart-window=-1")} << 2 << QString()
        << usage("--restart-window takes a number of seconds from 0 on, not '-1'.");
    // Nothing fills in the %1 here: the option receives these two characters, which are no number.
    // The message does not quote the value, unlike those for --count and --restart-window.
    QTest::newRow("events on no descriptor")
        << QStringList{QStringLiteral("--upgrade"), QStringLiteral("image.bin"),
                       QStringLiteral("--unit-events-fd=%1")}
        << 2 << QString() << usage("--unit-events-fd takes a file descriptor.");
    // A value quoted in an error is escaped: it cannot drive the terminal the error goes to.
    QTest::newRow("unknown option with an escape sequence")
        << QStringList{QStringLiteral("--fl\x1b[2Jash")} << 2 << QString()
        << QStringLiteral("vk35r-upgrade: Unknown option 'fl\\x1b[2Jash'.") + try_help;
    // The line break, character 0x0a, must come out as the four characters \x0a, so the message
    // still fills one line before the hint.
    QTest::newRow("count with a line break")
        << station + QStringList{QStringLiteral("--count"), QStringLiteral("1\n2")} << 2
        << QString() << usage("--count takes a number of units from 1 on, not '1\\x0a2'.");
    // The options are right here, so the run gets as far as the file and ends with status 4. Only
    // the start of the message is given, as the rest is not fixed by this test.
    QTest::newRow("station, file missing")
        << QStringList{QStringLiteral("--upgrade"), QStringLiteral("/nonexistent/image.bin"),
                       QStringLiteral("--station")}
        << 4 << QString() << QStringLiteral("vk35r-upgrade: ");
    // No arguments select the window, which cannot open once the display variables are gone. It
    // must end with a message and status 1, not with a crash, which would give -1.
    QTest::newRow("window without a display")
        << QStringList{} << 1 << QString()
        << QStringLiteral("vk35r-upgrade: cannot open the window: no display");
}

void CommandLineTest::statuses_and_output() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
#ifdef Q_OS_MACOS
    // Skipped before the run starts, since a window that does open would keep the process going
    // until the time limit.
    if (arguments.isEmpty())
        QSKIP("macOS needs no display variable: the window opens on the desktop session there");
#endif

    const Result result = run_without_display(arguments);
    // Compared first, so that a run that did not end normally shows as -1 before its empty output
    // causes a less telling failure.
    QCOMPARE(result.status, status);
    // An empty expectation has to be compared whole as well: every text starts with the empty one,
    // so the check of the start would pass on any output.
    if (out.endsWith(QLatin1Char('\n')) || out.isEmpty())
        QCOMPARE(result.out, out);
    else
        QVERIFY2(result.out.startsWith(out), qPrintable(result.out));
    QVERIFY2(result.err.startsWith(err), qPrintable(result.err));
    // The check above passes for any text when nothing is expected, so this one makes sure that
    // standard error is empty exactly when the row says so.
    QVERIFY2(result.err.isEmpty() == err.isEmpty(), qPrintable(result.err));
    // A message without the hint must be a single line, ended by its line break: one line break
    // when an error is expected, none otherwise.
    if (!err.contains(QLatin1String("\nTry")))
        QVERIFY2(result.err.count(QLatin1Char('\n')) == int(!err.isEmpty()),
                 qPrintable(result.err));
}

void CommandLineTest::bus_addresses_data() {
    using vk35r::BusAddress;
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<BusAddress>>("parsed");
    QTest::addColumn<QString>("shown");
    // A named empty optional, because a value streamed into a row must have exactly the column's
    // type; std::nullopt has a type of its own. The valid rows wrap their BusAddress for the same
    // reason.
    const std::optional<BusAddress> none;
    QTest::newRow("as listed") << "001:002" << std::optional(BusAddress{1, 2}) << "001:002";
    QTest::newRow("short") << "1:2" << std::optional(BusAddress{1, 2}) << "001:002";
    QTest::newRow("highest") << "255:127" << std::optional(BusAddress{255, 127}) << "255:127";
    QTest::newRow("bus 0, as on macOS")
        << "000:005" << std::optional(BusAddress{0, 5}) << "000:005";
    QTest::newRow("bus 0, short") << "0:5" << std::optional(BusAddress{0, 5}) << "000:005";
    // From here on the rows are refused. The numbers sit just outside the accepted ranges: with
    // "highest" and the bus 0 rows above, a bus runs from 0 to 255 and an address from 1 to 127.
    QTest::newRow("bus 256") << "256:2" << none << "";
    QTest::newRow("address 0") << "1:0" << none << "";
    QTest::newRow("address 128") << "1:128" << none << "";
    // The value would be fine, being bus 1. What is refused is the length: at most three digits
    // per part.
    QTest::newRow("four digits") << "0001:002" << none << "";
    QTest::newRow("no colon") << "001002" << none << "";
    // A sign or a space, which common number conversions let through, is refused too: the parts
    // are digits only.
    QTest::newRow("sign") << "+1:2" << none << "";
    QTest::newRow("space") << "1: 2" << none << "";
    QTest::newRow("trailing text") << "1:2x" << none << "";
    QTest::newRow("empty") << "" << none << "";
}

void CommandLineTest::bus_addresses() {
    QFETCH(QString, text);
    QFETCH(std::optional<vk35r::BusAddress>, parsed);
    QFETCH(QString, shown);
    const std::optional<vk35r::BusAddress> result = vk35r::parse_bus_address(text);
    // A failed QCOMPARE leaves the slot at once, so the code below dereferences `result` only when
    // it holds a value.
    QCOMPARE(result.has_value(), parsed.has_value());
    if (parsed) {
        QVERIFY(*result == *parsed);
        // Writing the address again gives the form with three digits in each part, so "1:2" comes
        // back as "001:002".
        QCOMPARE(vk35r::bus_address_text(*result), shown);
    }
}

void CommandLineTest::progress_line_parts() {
    // 393240 of 1048600 bytes is 37.5%, and that share of the 30 cells is 11.25, drawn as 11 marks
    // and 19 dashes. The 655360 bytes left at 98304 per second take about 6.7 seconds, shown as
    // 0:07.
    QCOMPARE(vk35r::progress_line({393240, 1048600}, 96.0 * 1024),
             QStringLiteral("[###########-------------------]  37.5%  393240/1048600 bytes  "
                            "96.0 KiB/s  0:07 left"));
    // With a rate of 0 no time can be worked out, so rate and time are both shown as dashes. 12
    // bytes are too few for a single mark or for a tenth of a percent.
    QCOMPARE(vk35r::progress_line({12, 1048600}, 0),
             QStringLiteral("[------------------------------]   0.0%  12/1048600 bytes  "
                            "-- KiB/s  --:-- left"));
    // From some rate on the unit changes: 3.0 * 1024 * 1024 bytes per second is shown in MiB, not
    // as 3072 KiB.
    QCOMPARE(vk35r::progress_line({1048600, 1048600}, 3.0 * 1024 * 1024),
             QStringLiteral("[##############################] 100.0%  1048600/1048600 bytes  "
                            "3.0 MiB/s  0:00 left"));
}

// Each usage error in full, where several are given at once: the one the tool names first.
void CommandLineTest::usage_errors_data() {
    // Most rows are built so that more than one check could object, which pins down the order of
    // the checks. An empty "error" means that the arguments are accepted.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    const QString upgrade = QStringLiteral("--upgrade=image.bin");
    // The options are typed in another order than the message names them, so the order comes from
    // the tool and not from the command line.
    QTest::newRow("modes in their order")
        << QStringList{"--diagnose", "--list", upgrade, "--version", "--help"}
        << "--help and --version and --list and --upgrade and --diagnose cannot be combined.";
    // Neither option has the mode it needs. The one typed second is reported, so the position on
    // the command line does not decide here either.
    QTest::newRow("json before device")
        << QStringList{"--device=1:2", "--json"} << "--json goes with --list.";
    QTest::newRow("all before report")
        << QStringList{"--report=r", "--all"} << "--all goes with --upgrade.";
    QTest::newRow("station-name needs report")
        << QStringList{upgrade, "--station-name=A"} << "--station-name goes with --report.";
    QTest::newRow("station-name before sha256")
        << QStringList{"--sha256=" + QString(64, 'a'), "--station-name=A"}
        << "--station-name goes with --report.";
    QTest::newRow("log-dir before station")
        << QStringList{"--station", "--log-dir=d"} << "--station goes with --upgrade.";
    QTest::newRow("log-dir without its modes")
        << QStringList{upgrade, "--log-dir=d"}
        << "--log-dir goes with --upgrade FILE --all or --station.";
    // --all does select a mode that flashes, but not the one this option belongs to; having
    // --upgrade is not enough.
    QTest::newRow("restart window without station")
        << QStringList{upgrade, "--all", "--restart-window=3"}
        << "--restart-window goes with --upgrade FILE --station.";
    QTest::newRow("three targets")
        << QStringList{upgrade, "--serial=S", "--port=1-1", "--device=1:2"}
        << "--device and --port and --serial cannot be combined: give one of --device, --port "
           "and --serial.";
    // Two targets and two modes clash at once, and the targets are reported. The next row has the
    // same two modes without targets and gets the message about the modes.
    QTest::newRow("two targets before two modes")
        << QStringList{upgrade, "--all", "--station", "--serial=S", "--port=1-1"}
        << "--port and --serial cannot be combined: give one of --device, --port and --serial.";
    QTest::newRow("all and station")
        << QStringList{upgrade, "--all", "--station"} << "--station and --all cannot be combined.";
    QTest::newRow("all with a serial")
        << QStringList{upgrade, "--all", "--serial=S"}
        << "--all flashes every attached device; it cannot be combined with --serial.";
    // The accepted counterpart of "all with a serial": a station may be tied to one port, so no
    // error is expected.
    QTest::newRow("station with a port")
        << QStringList{upgrade, "--station", "--port=1-1"} << QString();
    // The empty value is reported although the bad number stands before it, so missing values are
    // looked for first.
    QTest::newRow("empty value before number")
        << QStringList{"--count=x", "--report="} << "--report needs a value.";
    // --json also lacks its --list here. The bad number is reported, so values are checked before
    // the question of which options go together.
    QTest::newRow("number before companion")
        << QStringList{"--json", "--count=x"}
        << "--count takes a number of units from 1 on, not 'x'.";
}

void CommandLineTest::usage_errors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    // Parsed inside the test, without starting the executable, so the text is the bare message: no
    // program name in front and no hint to --help behind.
    QCOMPARE(vk35r::parse_command_line(arguments).error, error);
}

// Each mode, selected by its option, takes each option it declares and runs as itself; each of
// those options, and the option of a refining mode, given without the mode it goes with is
// refused; and a refining mode refuses
// the targets of the mode it refines that it does not take, in its own words.
void CommandLineTest::each_mode_takes_its_options() {
    // Gathers the options that depend on a mode while the modes are walked through. The last loop
    // then gives each of them alone.
    QSet<QString> declared;
    for (const vk35r::ModeEntry& mode : vk35r::mode_table()) {
        QVERIFY(mode.run);
        const QStringList selected = selecting(mode);
        // No arguments are right only for the mode without an option. For any other mode an empty
        // list means that its option is absent from the option table.
        QVERIFY2(mode.option.isEmpty() || !selected.isEmpty(), qPrintable(mode.option));
        const vk35r::CommandLine alone = vk35r::parse_command_line(selected);
        QVERIFY2(alone.error.isEmpty(), qPrintable(alone.error));
        // Compares addresses, so the very entry of the table must be found. Comparing the `mode`
        // value would not do, as a refining entry shares it with the entry it refines.
        QCOMPARE(&vk35r::selected_mode(alone), &mode);
        for (const QString& option : mode.takes + mode.targets) {
            QVERIFY2(!given(option).isEmpty(), qPrintable(option));
            // An option that needs another one gets it first; --station-name, for example, would
            // be refused without --report however right the mode is.
            const QStringList arguments = selected + given_with_its_need(option);
            const vk35r::CommandLine command = vk35r::parse_command_line(arguments);
            QVERIFY2(command.error.isEmpty(),
                     qPrintable(arguments.join(' ') + ": " + command.error));
            QCOMPARE(&vk35r::selected_mode(command), &mode);
            declared.insert(option);
        }
        if (!mode.refines)
            continue;
        declared.insert(mode.option);
        for (const vk35r::ModeEntry& refined : vk35r::mode_table()) {
            // Finds the entry that this mode refines: the same `mode` value, but not refining
            // anything itself.
            if (refined.mode != mode.mode || refined.refines)
                continue;
            for (const QString& target : refined.targets) {
                if (mode.targets.contains(target))
                    continue;
                // The message is a pattern whose %1 becomes the refused option. Without this check
                // a mode that forgot its pattern would be compared with an empty error, which
                // reads as if the target were accepted.
                QVERIFY2(!mode.refused_target.isEmpty(), qPrintable(mode.option));
                QCOMPARE(vk35r::parse_command_line(selected + given(target)).error,
                         mode.refused_target.arg("--" + target));
            }
        }
    }
    // Makes sure that the gathering worked, since the loop below would pass without checking
    // anything if the set were empty.
    QVERIFY(declared.contains(QStringLiteral("station-name")));
    // Given alone, the option must be refused by a message that begins with its own name, followed
    // by the option it goes with.
    for (const QString& option : declared) {
        const QString error = vk35r::parse_command_line(given(option)).error;
        QVERIFY2(error.startsWith("--" + option + " goes with --"), qPrintable(error));
    }
}

// The manual page describes, under OPTIONS, each option that --help shows, with a value where
// it takes one, and its SYNOPSIS and OPTIONS name no option that the table does not. An option
// the tool gives itself may be described or not.
void CommandLineTest::manual_page_names_every_option() {
    QFile manual(QStringLiteral(VK35R_SOURCE_DIR "/packaging/vk35r-upgrade.1"));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(manual.readAll()).split(QLatin1Char('\n'));
    // Matches the tag of an item: .B or .BI, two escaped hyphens, the name, and whatever follows
    // as the second group. In a line such as .BI \-\-log\-dir " DIR" the name is captured as
    // log\-dir and the rest holds DIR.
    static const QRegularExpression item(QStringLiteral(R"(^\.BI? \\-\\-([a-z0-9\\-]+)(.*)$)"));
    // Finds option names anywhere in a line. The first character must be a letter or digit, so a
    // bare pair of hyphens is no name.
    static const QRegularExpression named(QStringLiteral(R"(\\-\\-([a-z0-9][a-z0-9\\-]*))"));
    // The page writes a hyphen as \- while the table has a plain one, so names must be converted
    // before they are compared. The text is taken by value because replace() changes it in place.
    const auto unescaped = [](QString text) { return text.replace(QStringLiteral("\\-"), "-"); };

    QString section;
    QMap<QString, bool> described; // option -> whether its item gives a value
    QSet<QString> in_synopsis;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A heading changes the section for all lines up to the next heading; the 4 skipped
        // characters are ".SH ".
        if (lines[i].startsWith(QLatin1String(".SH ")))
            section = lines[i].mid(4);
        if (section == QLatin1String("SYNOPSIS"))
            for (const QRegularExpressionMatch& match : named.globalMatch(lines[i]))
                in_synopsis.insert(unescaped(match.captured(1)));
        // In a manual page the line after .TP is the tag of the item, here the option. The check
        // against the end keeps a .TP on the last line from reading past the list.
        if (section != QLatin1String("OPTIONS") || lines[i] != QLatin1String(".TP") ||
            i + 1 == lines.size())
            continue;
        const QRegularExpressionMatch match = item.match(lines[i + 1]);
        // Every item under OPTIONS has to be an option: an item with another kind of tag fails
        // here instead of being passed over.
        QVERIFY2(match.hasMatch(), qPrintable(lines[i + 1]));
        described.insert(unescaped(match.captured(1)), !match.captured(2).trimmed().isEmpty());
    }

    QMap<QString, bool> shown;
    QSet<QString> declared;
    for (const vk35r::OptionEntry& entry : vk35r::option_table()) {
        declared.insert(entry.name);
        // An option with no help text counts only if the page describes it, so for such an option
        // both answers are accepted. If it is described, whether it takes a value must still
        // agree.
        if (!entry.help.isEmpty() || described.contains(entry.name))
            shown.insert(entry.name, !entry.value.isEmpty());
    }
    // Compares names and value flags in one go: an option that is absent on either side, or an
    // argument shown for a plain switch, makes the maps differ.
    QCOMPARE(described, shown);
    // If the section were renamed or its markup changed, nothing would be found and the loop below
    // would pass without checking a name.
    QVERIFY(!in_synopsis.isEmpty());
    for (const QString& option : in_synopsis)
        QVERIFY2(declared.contains(option), qPrintable(option));
}

// Each line of the manual page's SYNOPSIS names one or more modes, each by its own option and the
// option of the mode it refines, with the options that go with it and no others; together the
// lines name every mode.
void CommandLineTest::manual_synopsis_follows_the_modes() {
    QFile manual(QStringLiteral(VK35R_SOURCE_DIR "/packaging/vk35r-upgrade.1"));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(manual.readAll());
    // Cuts the page after the heading and then keeps what comes before the next one, so options in
    // other sections are not counted.
    const QString synopsis =
        page.section(QStringLiteral(".SH SYNOPSIS\n"), 1).section(QStringLiteral("\n.SH "), 0, 0);
    static const QRegularExpression named(QStringLiteral(R"(\\-\\-([a-z0-9][a-z0-9\\-]*))"));
    // Keeps the names and drops the values that selecting() adds, such as x.bin, as these do not
    // begin with two hyphens.
    const auto options_of = [](const QStringList& arguments) {
        QSet<QString> options;
        for (const QString& argument : arguments)
            if (argument.startsWith(QLatin1String("--")))
                options.insert(argument.mid(2));
        return options;
    };

    // Holds addresses of table entries, so a mode that appears on two lines counts once. This
    // needs mode_table() to give the same entries at every call.
    QSet<const vk35r::ModeEntry*> shown;
    const QStringList lines = synopsis.split(QStringLiteral(".br\n"));
    // The forms are separated by .br, and their number is fixed: adding or joining a form in the
    // manual page means changing it here.
    QCOMPARE(lines.size(), 7);
    for (const QString& line : lines) {
        QSet<QString> on_line;
        for (const QRegularExpressionMatch& match : named.globalMatch(line))
            on_line.insert(match.captured(1).replace(QStringLiteral("\\-"), "-"));
        QSet<QString> expected;
        bool any = false;
        for (const vk35r::ModeEntry& mode : vk35r::mode_table()) {
            const QSet<QString> own = options_of(selecting(mode));
            // True when the line also names a mode that refines this one. A line with --upgrade
            // and --station shows the station, and without this test it would pass for the plain
            // upgrade too, as that mode's only option is on it.
            bool refined_on_line = false;
            for (const vk35r::ModeEntry& other : vk35r::mode_table())
                refined_on_line |= other.refines && other.mode == mode.mode && !mode.refines &&
                                   on_line.contains(other.option);
            // The line must hold all the options that select the mode. The mode without an option
            // has none, and an empty set is part of every line, so it is matched only by a line
            // with no options at all.
            if (!on_line.contains(own) || refined_on_line || (own.isEmpty() && !on_line.isEmpty()))
                continue;
            any = true;
            shown.insert(&mode);
            // Several modes can share a line as alternatives, so the options of all that match are
            // joined before the comparison.
            expected.unite(own);
            for (const QString& option : mode.takes + mode.targets)
                expected.insert(option);
        }
        QVERIFY2(any, qPrintable(line));
        // Equality works both ways: an option that no matching mode takes fails, and so does one
        // that a matching mode takes but the line leaves out.
        QCOMPARE(on_line, expected);
    }
    QCOMPARE(shown.size(), qsizetype(vk35r::mode_table().size()));
}

// Every option of the table is parsed, shown by --help with its value and completed by bash,
// and neither names one that the table does not; the options that bash offers are those that
// the modes declare; after an option whose value is a FILE bash completes files, after a DIR
// folders, and after any other value nothing.
void CommandLineTest::help_and_completion_name_every_option() {
    QFile completion(QStringLiteral(VK35R_SOURCE_DIR "/packaging/bash-completion/vk35r-upgrade"));
    QVERIFY(completion.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(completion.readAll());
    // Here the two hyphens belong to the name, unlike in the manual page tests, so all the sets
    // below hold names such as --report.
    static const QRegularExpression option(QStringLiteral("--[a-z0-9-]+"));
    const auto options_in = [](const QString& text) {
        QSet<QString> found;
        for (const QRegularExpressionMatch& match : option.globalMatch(text))
            found.insert(match.captured());
        return found;
    };
    // The words offered, and the options whose value follows (the arms of its `case`).
    const QString offered = script.section(QStringLiteral("options=\""), 1).section('"', 0, 0);
    // The script is read as text and not run, so the scan below depends on its layout: an arm
    // opens with a line of options ending in ')' and closes with ";;" on a line of its own.
    QSet<QString> with_value;
    QMap<QString, QString> completes; // option -> the compgen words completed after it
    QSet<QString> arm;
    for (const QString& line : script.split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("--")) && line.trimmed().endsWith(')')) {
            // One arm can serve several options, so all names on the line are kept and the lines
            // that follow apply to each. Each starts with empty words, which stand for "completes
            // nothing".
            arm = options_in(line);
            with_value.unite(arm);
            for (const QString& name : arm)
                completes.insert(name, QString());
        } else if (line.contains(QLatin1String("compgen -f")) ||
                   line.contains(QLatin1String("compgen -d"))) {
            // Keeps the two characters after "compgen ", that is -f for files or -d for folders.
            for (const QString& name : arm)
                completes[name] = line.section(QStringLiteral("compgen "), 1).left(2);
        } else if (line.trimmed() == QLatin1String(";;")) {
            // Forgets the arm at its end, so that a later compgen call outside any arm is not
            // credited to these options.
            arm.clear();
        }
    }

    const QString help = vk35r::usage_text();
    QSet<QString> shown;
    QSet<QString> shown_with_value;
    for (const vk35r::OptionEntry& entry : vk35r::option_table()) {
        const QString name = QStringLiteral("--") + entry.name;
        QStringList arguments{name};
        // Any value will do, because only the message about an unknown option counts as a failure
        // here. Complaints about the value or about a lacking mode are expected and pass.
        if (!entry.value.isEmpty())
            arguments.append(QStringLiteral("1"));
        const QString error = vk35r::parse_command_line(arguments).error;
        QVERIFY2(!error.startsWith(QLatin1String("Unknown option")), qPrintable(error));
        // An option without help text must be absent from the help, and the remaining checks do
        // not apply to it.
        if (entry.help.isEmpty()) {
            QVERIFY2(!help.contains(name), qPrintable(name));
            continue;
        }
        const QString named = entry.value.isEmpty() ? name : name + ' ' + entry.value;
        // The space or line break after the name matters: without it an option would also be found
        // at the start of a longer name, as --station is in --station-name.
        QVERIFY2(help.contains(QStringLiteral("\n  ") + named + ' ') ||
                     help.contains(QStringLiteral("\n  ") + named + '\n'),
                 qPrintable(named));
        shown.insert(name);
        if (!entry.value.isEmpty())
            shown_with_value.insert(name);
        const QString kind = entry.value == QLatin1String("FILE")  ? QStringLiteral("-f")
                             : entry.value == QLatin1String("DIR") ? QStringLiteral("-d")
                                                                   : QString();
        // The default "none" tells an option that has no arm in the script from one whose arm
        // completes nothing, which gives an empty text. Only the latter is right for values that
        // are neither files nor folders.
        if (!entry.value.isEmpty())
            QVERIFY2(completes.value(name, QStringLiteral("none")) == kind, qPrintable(name));
    }
    QSet<QString> of_modes;
    // The mode without an option adds an empty name, which is left out; it would otherwise become
    // a bare pair of hyphens.
    for (const vk35r::ModeEntry& mode : vk35r::mode_table())
        for (const QString& name : mode.takes + mode.targets + QStringList{mode.option})
            if (!name.isEmpty())
                of_modes.insert(QStringLiteral("--") + name);
    // Together these comparisons tie the modes, the help, the completion script and the option
    // table to one set of names. A new option has to be added to each of them before the test
    // passes.
    QCOMPARE(options_in(offered), of_modes);
    QCOMPARE(options_in(help), shown);
    QCOMPARE(options_in(offered), shown);
    QCOMPARE(with_value, shown_with_value);
    // Two names are asked for directly, since sets that all lost the same option would still be
    // equal to each other.
    QVERIFY(shown.contains(QStringLiteral("--restart-window")));
    QVERIFY(shown.contains(QStringLiteral("--station-name")));
}

void CommandLineTest::console_log_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("pipe or file") << false << false;
    QTest::newRow("pipe or file, stopped") << false << true;
    QTest::newRow("terminal") << true << false;
    QTest::newRow("terminal, stopped") << true << true;
}

// Lines in, what standard output gets: everything on a pipe, the progress lines folded into one
// line drawn in place, below the others, on a terminal; that line stays after a run's end, and
// is erased after a stop, so that nothing stands under the last line of the log.
void CommandLineTest::console_log() {
    QFETCH(bool, terminal);
    QFETCH(bool, stopped);
    // Each line, and the progress it tells of where it is one of the write progress.
    const std::vector<std::pair<QString, std::optional<vk35r::WriteProgress>>> added{
        {QStringLiteral("[10:00:00] Start firmware upgrade, total size: 2072 bytes\n"), {}},
        {QStringLiteral("[10:00:00] Write Progress: 1048/2072 (50.6%)\n"),
         vk35r::WriteProgress{1048, 2072}},
        {QStringLiteral("[10:00:01] \nBlock 2 Retrying 1/1...\n"), {}},
        {QStringLiteral("[10:00:01] Write Progress: 2072/2072 (100.0%)\n"),
         vk35r::WriteProgress{2072, 2072}},
        {stopped ? QStringLiteral("[10:00:01] Upgrade stopped: 2072 of 2080 bytes reached the "
                                  "device\n")
                 : QStringLiteral("[10:00:01] Firmware upgrade completed!\n"),
         {}},
    };
    // Keeps the lines exactly as they were added. Joined together they are the full expected
    // output of a pipe or file.
    QStringList lines;
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    // Whether the output is a terminal is passed in, so the drawing can be tested on a temporary
    // file.
    vk35r::ConsoleLog log(out, terminal);
    for (const auto& [line, progress] : added) {
        lines.append(line);
        // The log is given the byte counts along with the text: a pipe gets the text, while a
        // terminal gets a bar made from the counts.
        if (progress)
            log.add_progress(line, *progress);
        else
            log.add(line);
    }
    log.finish(stopped);
    std::rewind(out);
    QFile written;
    QVERIFY(written.open(out, QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(written.readAll());
    written.close();
    std::fclose(out);

    if (!terminal) {
        QCOMPARE(text, lines.join(QString()));
        return;
    }
    // Back to the start of the line, then erase to its end: this is how the bar is redrawn or
    // removed without leaving old characters behind.
    const QString rewrite = QStringLiteral("\r\x1b[K");
    QVERIFY2(!text.contains(QLatin1String("Write Progress")), qPrintable(text));
    // What the terminal keeps: each line overwritten from the start of the line on.
    QStringList shown;
    // Only what follows the last rewrite in a row is still visible. A row that was never rewritten
    // has no such sequence and is kept whole.
    for (const QString& row : text.split(QLatin1Char('\n')))
        shown.append(row.section(rewrite, -1));
    // After a normal end there are four rows of text, the bar and the empty row after its line
    // break. After a stop the bar is erased, so its row is the empty one. The third line added
    // holds a line break of its own and takes two rows.
    QCOMPARE(shown.size(), stopped ? 5 : 6);
    QCOMPARE(shown.mid(0, 3), QStringList({lines[0].chopped(1), QStringLiteral("[10:00:01] "),
                                           QStringLiteral("Block 2 Retrying 1/1...")}));
    // The fifth line added stands in the fourth row: the two progress lines take no row, while the
    // retry line takes two.
    QCOMPARE(shown[3], lines[4].chopped(1));
    if (stopped) {
        // The bar's row is left empty, with the cursor at its start.
        QCOMPARE(shown[4], QString());
        // The erasure must be the last thing written, so that whatever the terminal shows next
        // starts in the empty row.
        QVERIFY2(text.endsWith(rewrite), qPrintable(text.right(80)));
        return;
    }
    // Only the start is compared; the rate and the time left that follow are not fixed by the
    // lines added here.
    QVERIFY2(shown[4].startsWith(QStringLiteral("[##############################] 100.0%  "
                                                "2072/2072 bytes")),
             qPrintable(shown[4]));
    QCOMPARE(shown[5], QString());
}

// Off a terminal the progress lines are gathered before they are written: every one of them
// still arrives, in order, before a line to another stream, and when the log ends without
// finish().
void CommandLineTest::progress_lines_reach_a_pipe_whole() {
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    // Reads what the file holds without closing it, so that the log can go on writing. pread()
    // does not move the file position, and lseek() leaves it at the end, where the next output
    // belongs.
    const auto so_far = [out] {
        std::fflush(out);
        QByteArray bytes(static_cast<qsizetype>(::lseek(fileno(out), 0, SEEK_END)), '\0');
        return ::pread(fileno(out), bytes.data(), static_cast<std::size_t>(bytes.size()), 0) ==
                       bytes.size()
                   ? QString::fromUtf8(bytes)
                   : QStringLiteral("(unreadable)");
    };
    QString expected;
    {
        // The log lives in a block of its own, so that it is destroyed before the final
        // comparison. finish() is left out on purpose: the destructor has to deliver what is still
        // held.
        vk35r::ConsoleLog log(out, false);
        // 64 lines, from 1024 to 65536 bytes in steps of 1024, to give the log something to
        // gather.
        for (qint64 sent = 1024; sent <= 64 * 1024; sent += 1024) {
            const QString line = QStringLiteral("[10:00:00] Write Progress: %1/65536\n").arg(sent);
            log.add_progress(line, {sent, 64 * 1024});
            expected += line;
        }
        // The empty text adds nothing to standard error. The call is there for its effect on the
        // lines gathered so far, which must reach `out` before it returns.
        log.print_beside(stderr, QString());
        QCOMPARE(so_far(), expected);
        // Added after the check above, so that one line is still waiting when the log is
        // destroyed.
        log.add_progress(QStringLiteral("[10:00:01] last\n"), {64 * 1024, 64 * 1024});
        expected += QStringLiteral("[10:00:01] last\n");
    }
    QCOMPARE(written_to(out), expected);
}

// Off a terminal, each unit's log lines come prefixed with its place, and nothing else is drawn.
void CommandLineTest::units_off_a_terminal() {
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    vk35r::UnitDisplay display(out, false);
    // add_unit() returns the number by which the later calls name the unit. The second unit logs
    // first below, which shows that lines come out as they arrive and not sorted by unit.
    const int first = display.add_unit(unit(2, "EMU001002", "1-1"));
    const int second = display.add_unit(unit(3, "EMU001003", "1-2"));
    display.unit_lines(second, out,
                       QStringLiteral("[10:00:00] Target device detected successfully\n"));
    // Leaves no trace in the expected output, and neither do set_state() and refresh() below: off
    // a terminal only log lines and printed lines are written.
    display.set_progress(first, {512, 1024});
    // Two lines in one call: each must get the prefix, not just the start of the text.
    display.unit_lines(first, out,
                       QStringLiteral("[10:00:01] Write Progress: 256/1024 (25.0%)\n"
                                      "[10:00:01] Write Progress: 512/1024 (50.0%)\n"));
    display.set_state(first, QStringLiteral("confirmed"));
    display.refresh();
    // A printed line goes out as it is, without a unit's prefix.
    display.print_line(out, QStringLiteral("PASS 001:002\n"));
    display.finish();
    QCOMPARE(written_to(out),
             QStringLiteral("001:003 [10:00:00] Target device detected successfully\n"
                            "001:002 [10:00:01] Write Progress: 256/1024 (25.0%)\n"
                            "001:002 [10:00:01] Write Progress: 512/1024 (50.0%)\n"
                            "PASS 001:002\n"));
}

// On a terminal, one row per unit is redrawn in place below the other lines; the units' log
// lines are not shown.
void CommandLineTest::units_on_a_terminal() {
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    vk35r::UnitDisplay display(out, true);
    const int first = display.add_unit(unit(2, "EMU001002", "1-1"));
    // Has no serial, and no progress is ever set for it, so its row must come out complete from
    // the address and port alone, at 0.0%.
    const int second = display.add_unit(unit(3, {}, "1-2.4"));
    // Draws both rows once, so that the later refreshes have something to move back over and
    // replace.
    display.refresh();
    display.set_progress(first, {256, 1024});
    display.unit_lines(first, out, QStringLiteral("[10:00:01] Write Progress: 256/1024 (25.0%)\n"));
    display.refresh();
    // Comes while the rows are on the screen. It has to end up above them, with the rows drawn
    // again below.
    display.print_line(out, QStringLiteral("vk35r-upgrade: a note\n"));
    display.set_progress(first, {1024, 1024});
    display.set_state(first, QStringLiteral("confirmed"));
    display.set_state(second, QStringLiteral("failed"));
    display.refresh();
    display.finish();
    // After finish() the rows are left standing, so this line goes below them and not above like
    // the note.
    display.print_line(out, QStringLiteral("PASS 001:002\n"));

    // Compares what a terminal would show in the end rather than the bytes, so the number of
    // redraws does not matter. The empty last entry is the row the cursor reaches after the final
    // line break.
    QCOMPARE(screen_of(written_to(out)),
             QStringList({
                 QStringLiteral("vk35r-upgrade: a note"),
                 QStringLiteral("001:002 port 1-1      [####################] 100.0%  confirmed"),
                 QStringLiteral("001:003 port 1-2.4    [--------------------]   0.0%  failed"),
                 QStringLiteral("PASS 001:002"),
                 QString(),
             }));
}

// On a terminal the rows are drawn by the steady refresh alone: a new unit, its progress and its
// state change what the next refresh draws and write nothing themselves, however often they
// come; a refresh with nothing changed writes nothing either.
void CommandLineTest::rows_drawn_by_the_refresh_alone() {
    std::FILE* out = std::tmpfile();
    QVERIFY(out);
    vk35r::UnitDisplay display(out, true);
    // ftell() counts bytes that the stream still buffers, so even output that has not reached the
    // file yet is noticed. Nothing is read back, so an unchanged position means that nothing was
    // written.
    const auto written = [out] { return std::ftell(out); };
    const int first = display.add_unit(unit(2, "EMU001002", "1-1"));
    // A row exists for the display from add_unit() on, but it must not be drawn before the first
    // refresh.
    QCOMPARE(written(), 0L);
    display.refresh();
    const long drawn = written();
    QVERIFY(drawn > 0);
    // 65 updates, from 0 to 1024 in steps of 16. The position is compared only after them and the
    // new state, so a single write by any of them would show.
    for (qint64 sent = 0; sent <= 1024; sent += 16)
        display.set_progress(first, {sent, 1024});
    display.set_state(first, QStringLiteral("confirmed"));
    QCOMPARE(written(), drawn);
    display.refresh();
    const long redrawn = written();
    QVERIFY(redrawn > drawn);
    // Nothing changed since the refresh before, so this one must leave the position where it was.
    display.refresh();
    QCOMPARE(written(), redrawn);
    std::fclose(out);
}

void CommandLineTest::summary_lines_data() {
    using vk35r::FailureReason;
    using vk35r::UnitResult;
    // Result and reason travel as plain numbers, which spares registering the two enums as column
    // types; summary_lines() turns them back.
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("known"); // port and serial
    QTest::addColumn<QString>("line");
    QTest::newRow("confirmed") << int(UnitResult::confirmed) << int(FailureReason::none)
                               << QString() << true
                               << QStringLiteral("PASS 001:004 port 1-3 serial EMU001004 1.3 s\n");
    // A failure gives the reason in words, then its short name in brackets, then the error text
    // after a colon.
    QTest::newRow("failed") << int(UnitResult::failed) << int(FailureReason::rejected)
                            << QStringLiteral("Upgrade data verification failed") << true
                            << QStringLiteral(
                                   "FAIL 001:004 port 1-3 serial EMU001004 1.3 s: the unit "
                                   "rejected the image (rejected): Upgrade data verification "
                                   "failed\n");
    // Without an error text the line ends after the brackets, with no colon left hanging.
    QTest::newRow("failed, no error text")
        << int(UnitResult::failed) << int(FailureReason::no_answer) << QString() << true
        << QStringLiteral("FAIL 001:004 port 1-3 serial EMU001004 1.3 s: no answer from the unit "
                          "(no_answer)\n");
    // A stopped unit shows the error text alone, without the reason's words or short name. An
    // unknown port or serial appears as a dash, so the line keeps the same number of fields.
    QTest::newRow("stopped, no serial")
        << int(UnitResult::stopped) << int(FailureReason::stopped)
        << QStringLiteral("Upgrade stopped: 12 of 3024 bytes reached the device") << false
        << QStringLiteral("STOPPED 001:004 port - serial - 1.3 s: Upgrade stopped: 12 of 3024 "
                          "bytes reached the device\n");
    // The lines for skipped units carry no duration.
    QTest::newRow("skipped, restarted")
        << int(UnitResult::skipped) << int(FailureReason::restarted)
        << QStringLiteral("confirmed earlier in this session; not flashed again") << true
        << QStringLiteral("SKIP 001:004 port 1-3 serial EMU001004: confirmed earlier in this "
                          "session; not flashed again\n");
    // The error text is set but must not appear: this reason is told in fixed words, unlike the
    // row above, where the text itself is shown.
    QTest::newRow("skipped, host")
        << int(UnitResult::skipped) << int(FailureReason::host_access)
        << QStringLiteral("LIBUSB_ERROR_ACCESS") << true
        << QStringLiteral("SKIP 001:004 port 1-3 serial EMU001004: the host cannot open the "
                          "unit\n");
    // Units that a stop, or the station's end, kept from their turn were not stopped in a run.
    QTest::newRow("skipped, stopped")
        << int(UnitResult::skipped) << int(FailureReason::stopped) << QString() << false
        << QStringLiteral("SKIP 001:004 port - serial -: the station stopped before the unit's "
                          "turn\n");
    QTest::newRow("skipped, station ended")
        << int(UnitResult::skipped) << int(FailureReason::station_ended) << QString() << true
        << QStringLiteral("SKIP 001:004 port 1-3 serial EMU001004: the station ended before the "
                          "unit's turn\n");
}

void CommandLineTest::summary_lines() {
    QFETCH(int, result);
    QFETCH(int, reason);
    QFETCH(QString, error);
    QFETCH(bool, known);
    QFETCH(QString, line);
    vk35r::UnitRecord record;
    // When the row says that port and serial are not known, unit() leaves both empty, which has to
    // give the dashes.
    record.device = known ? unit(4, "EMU001004", "1-3") : unit(4);
    record.outcome.result = vk35r::UnitResult(result);
    record.outcome.reason = vk35r::FailureReason(reason);
    record.outcome.error = error;
    // 1283 ms is rounded to the 1.3 s of the expected lines. It is set for every row, so the
    // skipped ones also show that the duration is left out and not just zero.
    record.duration_ms = 1283;
    QCOMPARE(vk35r::summary_line(record), line);
}

// Runs the slots under a QCoreApplication, so the test itself needs no display either. The moc
// file included after it is needed because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
