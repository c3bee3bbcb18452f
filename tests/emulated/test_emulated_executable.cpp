// The built executable, unchanged, started by emulated-device-run on a device paced like a
// full-speed one, on the platform of QT_QPA_PLATFORM (offscreen when unset; CTest runs it once
// more in a Wayland session, scripts/weston-session.sh). The tool driver library, preloaded into
// it, presses its buttons and prints what the window shows.

#include "emulated_test_main.h"
#include "protocol_frames.h"
#include "qtest_printing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vk35r::emulated::testing;

class EmulatedExecutableTest : public QObject {
    Q_OBJECT

private slots:
    void comes_up_connected_and_closes_when_idle();
    void upgrades_a_whole_image();
    void closing_the_window_mid_run_ends_the_process();
    void hostile_device_gets_a_box_each_run_data();
    void hostile_device_gets_a_box_each_run();
};

namespace {

const QString kConnected = QStringLiteral("status: Device connected (VID: 0x0483, PID: 0x2025)");
// Start-up of the tool and a paced run of a few MiB at most.
constexpr int kRunLimitMs = 60000;
// The window closes in the middle of a write that may wait for one USB time-out (1 s); a
// process that has not ended well after that hangs.
constexpr int kHangLimitMs = 5000;

struct Run {
    bool started = false;
    bool ended = false;
    int exit_code = -1;
    QStringList lines; // what the driver printed
    QByteArray errors;
    Bytes wire;
    qint64 close_to_exit_ms = -1;
};

// The window system the tool runs on: the test's own, the offscreen one when none is set.
QString tool_platform() {
    return qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
}

// Runs the tool with the driver's `plan` and an image of `image_size` bytes (test_image), on a
// device with the launcher's `knobs` besides its pace.
Run run_tool(const QString& plan, std::size_t image_size, const QStringList& knobs = {}) {
    const QTemporaryDir directory;
    const QString image_path = directory.filePath(QStringLiteral("image.bin"));
    const QString wire_path = directory.filePath(QStringLiteral("wire.bin"));
    QFile image_file(image_path);
    const Bytes image = test_image(image_size);
    if (!image_file.open(QIODevice::WriteOnly) ||
        image_file.write(reinterpret_cast<const char*>(image.data()),
                         static_cast<qint64>(image.size())) != static_cast<qint64>(image.size()))
        return {};
    image_file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), tool_platform());
    environment.insert(QStringLiteral("VK35R_DRIVER_PLAN"), plan);
    environment.insert(QStringLiteral("VK35R_DRIVER_IMAGE"), image_path);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(
        QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
        knobs + QStringList{QStringLiteral("--pace=full"), QStringLiteral("--wire=") + wire_path,
                            QStringLiteral("--preload=" VK35R_TOOL_DRIVER), QStringLiteral("--"),
                            QStringLiteral(VK35R_UPGRADE_EXECUTABLE)});
    Run run;
    run.started = process.waitForStarted(kRunLimitMs);
    if (!run.started)
        return run;

    QByteArray output;
    while (!output.contains("closing\n") && process.waitForReadyRead(kRunLimitMs))
        output += process.readAllStandardOutput();
    QElapsedTimer since_close;
    since_close.start();
    run.ended = process.waitForFinished(output.contains("closing\n") ? kHangLimitMs : 0);
    if (!run.ended) {
        process.kill();
        process.waitForFinished();
    } else {
        run.close_to_exit_ms = since_close.elapsed();
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    output += process.readAllStandardOutput();
    run.lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.errors = process.readAllStandardError();

    QFile wire(wire_path);
    if (wire.open(QIODevice::ReadOnly)) {
        const QByteArray written = wire.readAll();
        run.wire.assign(written.begin(), written.end());
    }
    return run;
}

// A sanitizer's report or a failed check, which leaves the exit status alone in some cases.
bool clean(const QByteArray& errors) {
    return !errors.contains("Sanitizer") && !errors.contains("runtime error") &&
           !errors.contains("terminate called");
}

QByteArray describe(const Run& run) {
    return "exit code " + QByteArray::number(run.exit_code) + ", output:\n" +
           run.lines.join(QLatin1Char('\n')).toUtf8() + "\nerrors:\n" + run.errors;
}

} // namespace

void EmulatedExecutableTest::comes_up_connected_and_closes_when_idle() {
    const Run run = run_tool(QStringLiteral("status,platform,close"), 8);

    QVERIFY(run.started);
    QVERIFY2(run.ended, describe(run).constData());
    QCOMPARE(run.lines, QStringList({kConnected, QStringLiteral("platform: ") + tool_platform(),
                                     QStringLiteral("closing")}));
    QVERIFY2(run.exit_code == 0, describe(run).constData());
    QVERIFY2(clean(run.errors), run.errors.constData());
    QCOMPARE(run.wire, Bytes());
}

void EmulatedExecutableTest::upgrades_a_whole_image() {
    constexpr std::size_t kImageSize = 5000;
    const Run run = run_tool(QStringLiteral("status,browse,start,box,log,close"), kImageSize);

    QVERIFY2(run.ended && run.exit_code == 0, describe(run).constData());
    QVERIFY2(clean(run.errors), run.errors.constData());
    QCOMPARE(run.lines.value(0), kConnected);
    QVERIFY2(run.lines.contains(QStringLiteral("box: Success: Firmware upgrade successful!")),
             describe(run).constData());
    for (const char* step : {"header", "length", "data"}) {
        const QString verified = QStringLiteral("Upgrade %1 verification successful").arg(step);
        QVERIFY2(run.lines.filter(verified).size() == 1, qPrintable(verified));
    }
    QVERIFY2(run.lines.filter(QStringLiteral("Write Progress: 5024/5024 (100.0%)")).size() == 1,
             describe(run).constData());
    QCOMPARE(run.wire, all_frames(test_image(kImageSize)));
}

void EmulatedExecutableTest::closing_the_window_mid_run_ends_the_process() {
    constexpr std::size_t kImageSize = 1 << 20;
    const Run run = run_tool(QStringLiteral("status,browse,start,mid-data,close"), kImageSize);

    QVERIFY(run.started);
    QCOMPARE(run.lines.value(0), kConnected);
    QVERIFY2(run.lines.value(1).startsWith(QStringLiteral("mid-run: ")), describe(run).constData());
    QCOMPARE(run.lines.value(2), QStringLiteral("closing"));
    QVERIFY2(run.ended, "the tool did not end after its window was closed in the middle of a run");
    QVERIFY2(run.exit_code == 0, describe(run).constData());
    QVERIFY2(clean(run.errors), run.errors.constData());
    qInfo("ended %lld ms after the window was closed", run.close_to_exit_ms);

    // The run was cut short: the device saw the two header frames, the data up to the progress
    // shown, and no more than a few chunks beyond.
    const QRegularExpressionMatch progress =
        QRegularExpression(QStringLiteral("Write Progress: (\\d+)/")).match(run.lines.value(1));
    QVERIFY(progress.hasMatch());
    const Bytes whole = all_frames(test_image(kImageSize));
    QVERIFY2(run.wire.size() >= progress.captured(1).toULongLong() &&
                 run.wire.size() < whole.size(),
             qPrintable(QString::number(run.wire.size())));
    QCOMPARE(run.wire, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(run.wire.size())));
}

void EmulatedExecutableTest::hostile_device_gets_a_box_each_run_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<QString>("box");
    QTest::newRow("no interface 0")
        << QStringList{QStringLiteral("--interface=1")}
        << QStringLiteral("box: Error: Upgrade failed: finding interface 0, alternate setting 0, "
                          "in the active configuration failed: LIBUSB_ERROR_NOT_FOUND (Entity "
                          "not found)");
    QTest::newRow("only a bulk OUT endpoint")
        << QStringList{QStringLiteral("--endpoints=out")}
        << QStringLiteral("box: Error: Upgrade failed: Bulk endpoints not found");
    QTest::newRow("wMaxPacketSize 0")
        << QStringList{QStringLiteral("--max-packet=0")}
        << QStringLiteral("box: Error: Upgrade failed: Write failed: bulk write to bulk OUT "
                          "endpoint 0x01 failed: LIBUSB_ERROR_IO (Input/Output Error) (Block 1/1)");
    QTest::newRow("garbage answers to control requests")
        << QStringList{QStringLiteral("--garbage-control")}
        << QStringLiteral("box: Success: Firmware upgrade successful!");
}

// The window says what went wrong in its box, and takes the next press of "Start Upgrade" as it
// took the first: the same box again, and the device still shown connected. The second press
// comes a second after the box, as a person's would: the button is enabled again a moment before
// the run has detected the device anew, and a press in that moment is ignored.
void EmulatedExecutableTest::hostile_device_gets_a_box_each_run() {
    QFETCH(QStringList, knobs);
    QFETCH(QString, box);
    const Run run = run_tool(
        QStringLiteral("status,browse,start,box,wait-1,start,box,status,close"), 5000, knobs);

    QVERIFY2(run.ended && run.exit_code == 0, describe(run).constData());
    QVERIFY2(clean(run.errors), run.errors.constData());
    QCOMPARE(run.lines.value(0), kConnected);
    QVERIFY2(run.lines.filter(QStringLiteral("box: ")) == QStringList({box, box}),
             describe(run).constData());
    QCOMPARE(run.lines.value(run.lines.size() - 2), kConnected);
}

int main(int argc, char** argv) {
    return vk35r::emulated::run_executable_test<EmulatedExecutableTest>(argc, argv,
                                                                        VK35R_UMOCKDEV_PRELOAD);
}

#include "test_emulated_executable.moc"
