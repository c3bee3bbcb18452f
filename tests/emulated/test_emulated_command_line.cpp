// The built executable's command line against emulated devices, started by emulated-device-run
// where no display exists: no X server, no Wayland and no platform chosen for the toolkit.

#include "emulated_test_main.h"
#include "qtest_printing.h"
#include "tool_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

using namespace vk35r::emulated::testing;

// Runs the built tool as a child process against emulated devices and judges it by what a caller
// can see: exit status, standard output, standard error and the bytes each device recorded. A test
// makes a Bench, writes an image under its path, starts the tool through the emulated-device
// launcher and compares the collected Run with expected texts and frames. Two tests stop a long
// upgrade by a signal while its data frame is being sent, one of them with a pseudo-terminal as
// the tool's output. Where the window is needed for comparison, a driver library is preloaded into
// the tool and told by environment variables what to press.
class EmulatedCommandLineTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table first, and its partner
    // then runs once for each row, fetching the columns by their names.
    void lists_the_attached_devices_data();
    void lists_the_attached_devices();
    void exit_statuses_data();
    void exit_statuses();
    void output_equals_the_window_log();
    void console_runs_make_no_window_toolkit_data();
    void console_runs_make_no_window_toolkit();
    void failure_reasons_data();
    void failure_reasons();
    void chosen_device_gets_the_image_data();
    void chosen_device_gets_the_image();
    void signal_stops_the_run_data();
    void signal_stops_the_run();
    void stop_on_a_terminal_leaves_no_bar();
};

void EmulatedCommandLineTest::lists_the_attached_devices_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QString>("json");
    // The JSON is compared as text, so the key order and the missing spaces count. The first arg()
    // fills both places of %1 and the second fills %2: address 2 gives port 1-1 and serial
    // EMU001002. The fixed zeros in the serial suit one-digit addresses only.
    const auto object = [](int address) {
        return QStringLiteral("{\"access\":true,\"address\":%1,\"bus\":1,\"port\":\"1-%2\","
                              "\"product\":\"VK35R\",\"serial\":\"EMU00100%1\"}")
            .arg(address)
            .arg(address - 1);
    };
    // Without devices the plain listing prints nothing at all, while the JSON one still prints an
    // empty array, so that a parser gets a valid document.
    QTest::newRow("none") << QStringList{QStringLiteral("--devices=0")} << QString()
                          << QStringLiteral("[]\n");
    QTest::newRow("one") << QStringList{}
                         << QStringLiteral("001:002 port 1-1 VK35R (serial EMU001002)\n")
                         << QStringLiteral("[%1]\n").arg(object(2));
    QTest::newRow("three, by address")
        << QStringList{QStringLiteral("--devices=3")}
        << QStringLiteral("001:002 port 1-1 VK35R (serial EMU001002)\n"
                          "001:003 port 1-2 VK35R (serial EMU001003)\n"
                          "001:004 port 1-3 VK35R (serial EMU001004)\n")
        << QStringLiteral("[%1,%2,%3]\n").arg(object(2), object(3), object(4));
    // The host is refused the second unit, as without the udev rule: its own line says why.
    QTest::newRow("one the host cannot open")
        << QStringList{QStringLiteral("--devices=2"), QStringLiteral("2:--no-access")}
        << QStringLiteral("001:002 port 1-1 VK35R (serial EMU001002)\n"
                          "001:003 port 1-2: cannot be opened: LIBUSB_ERROR_ACCESS (Access denied "
                          "(insufficient permissions)); 'vk35r-upgrade --diagnose' tells how to "
                          "fix it\n")
        << QStringLiteral("[%1,{\"access\":false,\"address\":3,\"bus\":1,\"port\":\"1-2\","
                          "\"product\":null,\"serial\":null}]\n")
               .arg(object(2));
}

// Each row runs the tool twice with the same knobs, first for the plain listing and then for the
// JSON one, and both must end with status 0.
void EmulatedCommandLineTest::lists_the_attached_devices() {
    QFETCH(QStringList, knobs);
    QFETCH(QString, listing);
    QFETCH(QString, json);
    const Bench bench;
    const Run run = bench.run(knobs, {QStringLiteral("--list")});
    QVERIFY2(run.status == 0, describe(run).constData());
    QCOMPARE(run.out, listing);
    // This holds for the row with the refused unit too: its explanation belongs to the listing on
    // standard output, and the status stays 0.
    QCOMPARE(run.err, QString());
    // Listing must not send a single byte to a device.
    QCOMPARE(run.wire, Bytes());

    const Run as_json = bench.run(knobs, {QStringLiteral("--list"), QStringLiteral("--json")});
    QVERIFY2(as_json.status == 0, describe(as_json).constData());
    QCOMPARE(as_json.out, json);
    QCOMPARE(as_json.err, QString());
}

// The statuses told apart by the rows are 0 for a verified image, 1 for a run that failed at the
// device, 2 for a wrong command line, 3 for no matching device and 4 for an image that cannot be
// used.
void EmulatedCommandLineTest::exit_statuses_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("image_size"); // -1: no image file; -2: a directory in its place
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("frames");        // frames on the wire, whole
    QTest::addColumn<QString>("last_line"); // of the log; empty for no log line
    QTest::addColumn<QString>("error");     // standard error, or its start ending in "..."

    // IMAGE is a placeholder, since the real path exists only once the test has made its Bench.
    const QStringList upgrade{QStringLiteral("--upgrade"), QStringLiteral("IMAGE")};
    const QString usage = QStringLiteral("\nTry 'vk35r-upgrade --help'.\n");
    const QString detected = QStringLiteral("Target device detected successfully");

    QTest::newRow("verified") << QStringList{} << upgrade << 5000 << 0 << 3 << detected
                              << QStringLiteral("Success: Firmware upgrade successful!\n");
    // The number in the knob picks the reply. Spoiling the first one must end the run after one
    // frame, while spoiling the third lets all three frames out before the run fails.
    QTest::newRow("wrong header reply")
        << QStringList{QStringLiteral("--wrong-reply=1")} << upgrade << 5000 << 1 << 1 << detected
        << QStringLiteral("vk35r-upgrade: Upgrade header verification failed (the unit rejected "
                          "the image)\n");
    QTest::newRow("wrong data reply")
        << QStringList{QStringLiteral("--wrong-reply=3")} << upgrade << 5000 << 1 << 3 << detected
        << QStringLiteral("vk35r-upgrade: Upgrade data verification failed (the unit rejected the "
                          "image)\n");
    QTest::newRow("short data reply")
        << QStringList{QStringLiteral("--no-reply=3")} << upgrade << 5000 << 1 << 3 << detected
        << QStringLiteral("vk35r-upgrade: Upgrade data verification failed (no answer from the "
                          "unit)\n");
    // Only the first frame arrives whole. The text after "Write failed: " is left open by the
    // dots, so the row fixes only the start of the message.
    QTest::newRow("write error") << QStringList{QStringLiteral("--write-error=2+")} << upgrade
                                 << 5000 << 1 << 1 << detected
                                 << QStringLiteral("Error: Upgrade failed: Write failed: ...");
    // The run starts, sends nothing and says why.
    QTest::newRow("image of 7 bytes")
        << QStringList{} << upgrade << 7 << 4 << 0 << detected
        << QStringLiteral("Error: Upgrade failed: Firmware file is too short.\n");
    QTest::newRow("image of 1 byte")
        << QStringList{} << upgrade << 1 << 4 << 0 << detected
        << QStringLiteral("Error: Upgrade failed: Firmware file is too short.\n");
    QTest::newRow("no device") << QStringList{QStringLiteral("--devices=0")} << upgrade << 5000 << 3
                               << 0 << QStringLiteral("Target device not found")
                               << QStringLiteral("vk35r-upgrade: no device found ...");
    // A unit is attached here, but not at the address asked for. The tool must report the absence
    // and send nothing, not fall back to the unit it can find.
    QTest::newRow("chosen device absent")
        << QStringList{} << upgrade + QStringList{QStringLiteral("--device"), "001:009"} << 5000
        << 3 << 0 << QStringLiteral("Target device not found")
        << QStringLiteral("vk35r-upgrade: no device at 001:009; 'vk35r-upgrade --list' shows "
                          "the attached ones.\n");
    // The log ends with the detection line, so the device is found before the unreadable file ends
    // the run. The empty file below differs: its last line is the one about loading.
    QTest::newRow("missing file") << QStringList{} << upgrade << -1 << 4 << 0 << detected
                                  << QStringLiteral("Error: File reading failed: ...");
    QTest::newRow("not a regular file") << QStringList{} << upgrade << -2 << 4 << 0 << detected
                                        << QStringLiteral("Error: File reading failed: ...");
    QTest::newRow("empty file")
        << QStringList{} << upgrade << 0 << 4 << 0 << QStringLiteral("Firmware file loaded: IMAGE")
        << QStringLiteral("vk35r-upgrade: IMAGE is empty; there is nothing to send.\n");
    // A wrong command line is refused before the log starts, hence the empty last line, and its
    // message is followed by the hint to --help.
    QTest::newRow("bad device")
        << QStringList{} << upgrade + QStringList{QStringLiteral("--device=1-2")} << 5000 << 2 << 0
        << QString()
        << QStringLiteral("vk35r-upgrade: --device takes BUS:ADDR as --list shows it, e.g. "
                          "001:002 or 1:2, not '1-2'.") +
               usage;
    QTest::newRow("device without upgrade")
        << QStringList{} << QStringList{QStringLiteral("--device=1:2")} << 5000 << 2 << 0
        << QString() << QStringLiteral("vk35r-upgrade: --device goes with --upgrade.") + usage;
    QTest::newRow("upgrade without file")
        << QStringList{} << QStringList{QStringLiteral("--upgrade")} << 5000 << 2 << 0 << QString()
        << QStringLiteral("vk35r-upgrade: Missing value after '--upgrade'.") + usage;
    QTest::newRow("two files") << QStringList{} << upgrade + upgrade << 5000 << 2 << 0 << QString()
                               << QStringLiteral("vk35r-upgrade: --upgrade is given more than "
                                                 "once.") +
                                      usage;
}

void EmulatedCommandLineTest::exit_statuses() {
    QFETCH(QStringList, knobs);
    QFETCH(QStringList, arguments);
    QFETCH(int, image_size);
    QFETCH(int, status);
    QFETCH(int, frames);
    QFETCH(QString, last_line);
    QFETCH(QString, error);
    const Bench bench;
    const QString image_path = bench.path(kImageName);
    // At least 8 bytes are made, so that the negative markers never reach test_image and the short
    // sizes can be cut from a valid range. For size 7 an image of 8 bytes is made and its first 7
    // are written.
    const Bytes image = test_image(std::max(image_size, 8));
    if (image_size >= 0)
        QVERIFY(write_file(image_path, Bytes(image.begin(), image.begin() + image_size)));
    // The path then exists and can be looked up, but it holds no regular file.
    if (image_size == -2)
        QVERIFY(QDir().mkdir(image_path));
    // The tool prints the full path, so the expected texts need it in place of the placeholder.
    // Texts without the placeholder stay as they are.
    last_line.replace(QStringLiteral("IMAGE"), image_path);
    error.replace(QStringLiteral("IMAGE"), image_path);

    const Run run = bench.run(knobs, arguments);

    QVERIFY2(run.status == status, describe(run).constData());
    const QStringList lines = messages(run.out);
    // value() gives an empty string for an index outside the list. With no log lines the index is
    // -1, which matches the empty last_line of the usage rows, where an indexed access would be
    // invalid.
    QCOMPARE(lines.value(lines.size() - 1), last_line);
    // A pattern ending in dots is compared without its last three characters as a prefix. Counting
    // the newlines keeps the open end honest: the message must be exactly one line. All other rows
    // compare standard error in full.
    if (error.endsWith(QLatin1String("...")))
        QVERIFY2(run.err.startsWith(error.chopped(3)) && run.err.count(QLatin1Char('\n')) == 1,
                 describe(run).constData());
    else
        QCOMPARE(run.err, error);
    // The expected frames are built from the same image again, so this checks the content sent and
    // not just the number of frames. Zero frames means that nothing reached the device.
    QCOMPARE(run.wire, frames_up_to(frames, test_image(std::max(image_size, 8))));
}

// Performs the same upgrade twice, once from the command line and once through the window, and
// requires the same messages in the same order.
void EmulatedCommandLineTest::output_equals_the_window_log() {
    constexpr std::size_t kImageSize = 5000;
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(kImageSize)));

    const Run headless = bench.run({}, {QStringLiteral("--upgrade"), QStringLiteral("IMAGE")});
    QVERIFY2(headless.status == 0, describe(headless).constData());

    // The window on the same device, pressed by the driver, which prints its log at the end.
    QProcess window;
    // The window cannot start without a platform, so the offscreen one is added to an environment
    // that otherwise has no display. The plan lists the driver's steps in order: the log is
    // printed after the run has ended and before the window closes.
    QStringList environment = without_display();
    environment << QStringLiteral("QT_QPA_PLATFORM=offscreen")
                << QStringLiteral("VK35R_DRIVER_PLAN=browse,start,box,ended,log,close")
                << QStringLiteral("VK35R_DRIVER_IMAGE=") + bench.path(kImageName);
    window.setEnvironment(environment);
    // What stands before "--" is for the launcher, what follows is the program to run. The tool
    // gets no arguments of its own, which makes it open its window.
    window.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                 {QStringLiteral("--preload=" VK35R_TOOL_DRIVER), QStringLiteral("--"),
                  QStringLiteral(VK35R_UPGRADE_EXECUTABLE)});
    const Run shown = Bench::finish(window, kRunLimitMs);
    QVERIFY2(shown.status == 0, describe(shown).constData());
    // The driver's output holds other lines as well. Only those starting with "log: " belong to
    // the window's log, and mid(5) cuts off that prefix of five characters.
    QStringList window_log;
    for (const QString& line : shown.out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("log: ")))
            window_log.append(line.mid(5));

    // Guards the comparison below: a driver that printed little or no log must fail here.
    QVERIFY(window_log.size() > 10);
    QStringList headless_log = messages(headless.out);
    // The command line names its unit before the log begins.
    QCOMPARE(headless_log.takeFirst(),
             QStringLiteral("<unstamped> Unit 001:002 port 1-1 VK35R (serial EMU001002)"));
    // Both logs go through messages(), because time stamps of two separate runs cannot be expected
    // to agree.
    QCOMPARE(headless_log, messages(window_log.join(QLatin1Char('\n'))));
    QCOMPARE(headless.wire, all_frames(test_image(kImageSize)));
}

void EmulatedCommandLineTest::console_runs_make_no_window_toolkit_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("applications");
    const QString core = QStringLiteral("QCoreApplication");
    const QStringList upgrade{QStringLiteral("--upgrade"), QStringLiteral("IMAGE")};
    // The window shows that the application objects are seen.
    QTest::newRow("the window") << 1 << QStringList{}
                                << QStringList{QStringLiteral("QApplication")};
    QTest::newRow("--upgrade") << 1 << upgrade << QStringList{core};
    // The supervisor, then its two units.
    QTest::newRow("--all") << 2 << upgrade + QStringList{QStringLiteral("--all")}
                           << QStringList(3, core);
    QTest::newRow("--station") << 2
                               << upgrade + QStringList{QStringLiteral("--station"),
                                                        QStringLiteral("--count"),
                                                        QStringLiteral("2")}
                               << QStringList(3, core);
    // These make no application object at all.
    QTest::newRow("--list") << 2 << QStringList{QStringLiteral("--list")} << QStringList{};
    QTest::newRow("--diagnose") << 2 << QStringList{QStringLiteral("--diagnose")} << QStringList{};
}

// Every process of a command-line run, each unit of the production line included, makes the
// toolkit's core alone as its application object, or none: no widget can exist in it, and no text
// is laid out.
void EmulatedCommandLineTest::console_runs_make_no_window_toolkit() {
    QFETCH(int, devices);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, applications);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(3000)));
    // The preloaded driver notes application objects in this file, one class name a line. All
    // processes of a run share it, as they inherit the environment variable that names it.
    const QString noted = bench.path(QStringLiteral("applications"));
    // This test starts the launcher itself because it needs its own environment and preload, so it
    // also has to put in the image path.
    arguments.replaceInStrings(QStringLiteral("IMAGE"), bench.path(kImageName));

    QProcess tool;
    QStringList environment = without_display();
    environment << QStringLiteral("VK35R_DRIVER_APPLICATIONS=") + noted;
    // Only the window row has no arguments. It needs a platform to start on and a plan that closes
    // it, or it would stay open until the time limit.
    if (arguments.isEmpty())
        environment << QStringLiteral("QT_QPA_PLATFORM=offscreen")
                    << QStringLiteral("VK35R_DRIVER_PLAN=status,close");
    tool.setEnvironment(environment);
    tool.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
               QStringList{QStringLiteral("--devices=%1").arg(devices),
                           QStringLiteral("--preload=" VK35R_TOOL_DRIVER), QStringLiteral("--"),
                           QStringLiteral(VK35R_UPGRADE_EXECUTABLE)} +
                   arguments);
    const Run run = Bench::finish(tool, kRunLimitMs);
    QVERIFY2(run.status == 0, describe(run).constData());

    // A file that cannot be opened leaves the list empty, which is what the rows without an
    // application object expect. The window row shows that the noting works, so an empty list
    // means something.
    QFile file(noted);
    QStringList seen;
    if (file.open(QIODevice::ReadOnly))
        seen = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(seen, applications);
}

// Each reason is provoked once at the header, reply 1, and once at the data, reply 3. The exit
// status is 1 in all four rows, so only the reason tells them apart.
void EmulatedCommandLineTest::failure_reasons_data() {
    QTest::addColumn<QString>("knob");
    QTest::addColumn<QString>("reason");
    QTest::newRow("never answers the header") << QStringLiteral("--no-reply=1") << "no_answer";
    QTest::newRow("rejects the header") << QStringLiteral("--wrong-reply=1") << "rejected";
    QTest::newRow("never answers the data") << QStringLiteral("--no-reply=3") << "no_answer";
    QTest::newRow("rejects the data") << QStringLiteral("--wrong-reply=3") << "rejected";
}

// A unit that never answers and one that rejects the image end their run for different reasons,
// in the end event a parent reads (here on standard error).
void EmulatedCommandLineTest::failure_reasons() {
    QFETCH(QString, knob);
    QFETCH(QString, reason);
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(5000)));

    // Descriptor 2 is standard error, so the events arrive in run.err and need no extra pipe.
    const Run run = bench.run({knob}, {QStringLiteral("--upgrade"), QStringLiteral("IMAGE"),
                                       QStringLiteral("--unit-events-fd=2")});

    QVERIFY2(run.status == 1, describe(run).constData());
    const QStringList ends =
        run.err.split(QLatin1Char('\n')).filter(QStringLiteral("\"event\":\"end\""));
    // Exactly one end event may appear: a parent that reads the events must not see a run end
    // twice.
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.constFirst().contains(QStringLiteral("\"reason\":\"%1\"").arg(reason)),
             qPrintable(ends.constFirst()));
}

// Both spellings name the same unit, with and without leading zeros.
void EmulatedCommandLineTest::chosen_device_gets_the_image_data() {
    QTest::addColumn<QString>("device");
    QTest::newRow("as listed") << QStringLiteral("001:003");
    QTest::newRow("short") << QStringLiteral("1:3");
}

// Three units are attached at addresses 2, 3 and 4, and the middle one is chosen, so that taking
// the first or the last unit by mistake would show.
void EmulatedCommandLineTest::chosen_device_gets_the_image() {
    QFETCH(QString, device);
    constexpr std::size_t kImageSize = 3000;
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(kImageSize)));

    const Run run = bench.run(
        {QStringLiteral("--devices=3")},
        {QStringLiteral("--upgrade"), QStringLiteral("IMAGE"), QStringLiteral("--device"), device});

    QVERIFY2(run.status == 0, describe(run).constData());
    // The plain wire path belongs to the first unit, and the suffixes .2 and .3 to the second and
    // third. Address 001:003 is therefore the file ending in .2, and the other two must stay
    // empty.
    QCOMPARE(run.wire, Bytes());
    QCOMPARE(read_file(bench.wire_path() + QStringLiteral(".2")),
             all_frames(test_image(kImageSize)));
    QCOMPARE(read_file(bench.wire_path() + QStringLiteral(".3")), Bytes());
}

// The expected status follows the shell's rule of 128 plus the signal number: SIGINT is 2 and
// gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
void EmulatedCommandLineTest::signal_stops_the_run_data() {
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<int>("status");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

// Interrupts a long upgrade and checks that the tool ends with the signal's status and reports
// exactly as many bytes as the device received.
void EmulatedCommandLineTest::signal_stops_the_run() {
    QFETCH(int, signal_number);
    QFETCH(int, status);
    // One mebibyte keeps the data frame going long enough for the signal to arrive in the middle
    // of it.
    constexpr std::size_t kImageSize = 1 << 20;
    const Bench bench;
    const Bytes image = test_image(kImageSize);
    QVERIFY(write_file(bench.path(kImageName), image));

    QProcess process;
    // The process is started without waiting for its end, since the signal has to be sent while it
    // runs.
    bench.start(process, {QStringLiteral("--pace=full")},
                {QStringLiteral("--upgrade"), QStringLiteral("IMAGE")});
    QVERIFY(process.waitForStarted(kRunLimitMs));
    // Into the data frame: past the two small frames and a few chunks.
    QByteArray output;
    QVERIFY2(
        read_until(process, output, QRegularExpression(QStringLiteral("Write Progress: \\d{5,}/"))),
        output.constData());
    // The launcher hands the signal on to the tool.
    QVERIFY(kill(pid_t(process.processId()), signal_number) == 0);
    QElapsedTimer since_signal;
    since_signal.start();
    // This collects only what was printed after read_until had taken its part. The earlier output
    // is put back in front below, or the log would lack its beginning.
    Run run = Bench::finish(process, kHangLimitMs);
    qInfo("ended %lld ms after the signal", since_signal.elapsed());
    run.out.prepend(QString::fromUtf8(output));
    run.wire = read_file(bench.wire_path());

    QVERIFY2(run.status == status, describe(run).constData());
    const QStringList lines = messages(run.out);
    const QStringList stopped = lines.filter(QStringLiteral("Upgrade stopped: "));
    QCOMPARE(stopped.size(), 1);
    // The first number is taken from the device's own record, so the tool may count neither bytes
    // still under way nor bytes that were lost. The second is the whole upgrade: 1048576 image
    // bytes and 24 more make 1048600.
    QCOMPARE(stopped.constFirst(), QStringLiteral("Upgrade stopped: %1 of %2 bytes reached the "
                                                  "device")
                                       .arg(run.wire.size())
                                       .arg(kImageSize + 24));
    // The two replies before the data were confirmed. A third such line would mean that the data
    // had been verified despite the stop.
    QVERIFY(lines.filter(QStringLiteral("verification successful")).size() == 2);
    const Bytes whole = all_frames(image);
    // Besides proving that the run was cut short, this keeps the iterator in the next comparison
    // inside the expected bytes.
    QVERIFY2(run.wire.size() < whole.size(), qPrintable(QString::number(run.wire.size())));
    // What arrived must be an unchanged beginning of the full transfer, with no gap and nothing
    // added after the stop.
    QCOMPARE(run.wire, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(run.wire.size())));
    QCOMPARE(run.err, QString());
}

// On a terminal the progress bar is drawn under the log's last line; once a signal has stopped
// the run, the bar is erased, so that the log's own lines are the last the terminal shows.
void EmulatedCommandLineTest::stop_on_a_terminal_leaves_no_bar() {
    const Bench bench;
    QVERIFY(write_file(bench.path(kImageName), test_image(1 << 20)));
    // The test holds the master side of a pseudo-terminal and the tool writes to the other side.
    // O_NOCTTY keeps either open from making it the test's controlling terminal.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(terminal >= 0);
    // A failing QVERIFY returns from the slot at once, so the descriptor is closed by a guard and
    // not at the end.
    const auto close_terminal = qScopeGuard([terminal] { ::close(terminal); });
    // Both calls have to come before the other side can be opened by its name.
    QVERIFY(grantpt(terminal) == 0 && unlockpt(terminal) == 0);
    const int screen = ::open(ptsname(terminal), O_RDWR | O_NOCTTY);
    QVERIFY(screen >= 0);
    // Without O_NONBLOCK the reading loop below would hang in read() as soon as the terminal had
    // nothing more to give.
    QVERIFY(::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK) == 0);

    QProcess process;
    // The modifier runs in the child after QProcess has set up its channels, so the terminal
    // replaces the pipe as standard output. Standard error is left as it was.
    process.setChildProcessModifier([screen] { ::dup2(screen, STDOUT_FILENO); });
    bench.start(process, {QStringLiteral("--pace=full")},
                {QStringLiteral("--upgrade"), QStringLiteral("IMAGE")});
    // The result is kept until the test's own copy of the descriptor is closed, since a failing
    // QVERIFY would return before that. The child has its own copy by then.
    const bool started = process.waitForStarted(kRunLimitMs);
    ::close(screen);
    QVERIFY(started);

    // The terminal is read while the run draws on it, so that the tool never waits for it.
    QByteArray shown;
    // Waits up to 20 ms for output and then takes all there is. A timeout or a poll error returns
    // without data, and the loop ends when read() gives nothing or fails, as it does on an empty
    // or hung-up terminal.
    const auto read_terminal = [&shown, terminal] {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            return;
        char buffer[4096];
        for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, got);
    };
    // Matches the bar only with five or more digits of progress, such as "]  1.6%  16384/", so the
    // signal falls into the data frame.
    static const QRegularExpression bar_in_data(QStringLiteral("\\] +\\d+\\.\\d%  \\d{5,}/"));
    QElapsedTimer clock;
    clock.start();
    // Ends when the bar is far enough, when the time is up or when the process has ended early.
    // The check after the loop tells the first case from the other two.
    while (!bar_in_data.match(QString::fromUtf8(shown)).hasMatch() &&
           clock.elapsed() < kRunLimitMs && process.state() != QProcess::NotRunning) {
        read_terminal();
        // No event loop runs here, so this call with no waiting time lets QProcess notice the
        // child's end. Without it state() would keep saying that the process runs.
        process.waitForFinished(0);
    }
    QVERIFY2(bar_in_data.match(QString::fromUtf8(shown)).hasMatch(), shown.constData());
    QVERIFY(kill(pid_t(process.processId()), SIGINT) == 0);
    // Reading goes on after the signal: a tool blocked on a full terminal could not finish. The
    // clock was started before the first loop, so both loops share one time limit.
    while (!process.waitForFinished(0) && clock.elapsed() < kRunLimitMs)
        read_terminal();
    // Fetches what the tool wrote between the last read and its end, which includes the final log
    // lines.
    read_terminal();
    QCOMPARE(process.exitCode(), 130);

    // The rows as the terminal keeps them: each one from its last erase on.
    QStringList rows;
    // Each erase is a carriage return followed by the escape sequence that clears the line, so
    // only the text after the last one stays visible. A bar, an erase and then "[12:00:00] text"
    // leave "[12:00:00] text". A row without an erase is kept whole, and the carriage returns the
    // terminal adds at line ends are dropped.
    for (const QString& row : QString::fromUtf8(shown).split(QLatin1Char('\n')))
        rows.append(row.section(QStringLiteral("\r\x1b[K"), -1).remove(QLatin1Char('\r')));
    // The last newline and an erased bar leave empty rows at the end. A bar that was not erased is
    // not empty, so it would remain as the last row.
    while (!rows.isEmpty() && rows.constLast().isEmpty())
        rows.removeLast();
    QVERIFY(!rows.isEmpty());
    QVERIFY2(rows.filter(QStringLiteral("Upgrade stopped: ")).size() == 1,
             qPrintable(rows.join(QLatin1Char('\n'))));
    // Log lines start with a time in brackets. A leftover bar in the last row would not match this
    // and fails the test.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "))
                 .match(rows.constLast())
                 .hasMatch(),
             qPrintable(rows.constLast()));
}

// Q_OBJECT stands in a source file here, not in a header, so the output of moc for the class has
// to be included below. Without it the class's meta-object would be undefined when linking.
int main(int argc, char** argv) {
    return vk35r::emulated::run_executable_test<EmulatedCommandLineTest>(argc, argv,
                                                                         VK35R_UMOCKDEV_PRELOAD);
}

#include "test_emulated_command_line.moc"
