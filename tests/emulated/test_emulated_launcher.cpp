#include "protocol_frames.h"
#include "qtest_printing.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace vk35r::emulated::testing;

// emulated-device-run with a program that plays the host through the LibusbLayer.
class EmulatedLauncherTest : public QObject {
    Q_OBJECT

private slots:
    void runs_the_program_against_the_device_data();
    void runs_the_program_against_the_device();
    void reports_a_bad_command_line_data();
    void reports_a_bad_command_line();
    void plugs_and_unplugs_while_the_program_runs_data();
    void plugs_and_unplugs_while_the_program_runs();
};

namespace {

constexpr int kImageSize = 3000;
constexpr int kRunLimitMs = 60000;

struct Run {
    int exit_code = -1;
    QByteArray output;
};

Run launch(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN), arguments);
    if (!process.waitForFinished(kRunLimitMs) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAll()};
}

} // namespace

void EmulatedLauncherTest::runs_the_program_against_the_device_data() {
    QTest::addColumn<QStringList>("knobs");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<int>("frames_sent");
    QTest::addColumn<QString>("last_words");
    QTest::newRow("healthy") << QStringList{} << 0 << 3 << "";
    QTest::newRow("high speed, paced")
        << QStringList{"--high-speed", "--pace=full"} << 0 << 3 << "";
    QTest::newRow("kernel driver to detach") << QStringList{"--kernel-driver"} << 0 << 3 << "";
    QTest::newRow("wrong reply at step 2") << QStringList{"--wrong-reply=2"} << 1 << 2 << "";
    QTest::newRow("write error") << QStringList{"--write-error=2"} << 3 << 1
                                 << "device still attached";
    QTest::newRow("gone at the first write")
        << QStringList{"--gone-at=1"} << 3 << 0 << "device left the bus";
}

void EmulatedLauncherTest::runs_the_program_against_the_device() {
    QFETCH(QStringList, knobs);
    QFETCH(int, exit_code);
    QFETCH(int, frames_sent);
    QFETCH(QString, last_words);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString wire_path = directory.filePath(QStringLiteral("wire.bin"));

    const Run run = launch(knobs + QStringList{"--wire=" + wire_path, "--",
                                               QStringLiteral(VK35R_EMULATED_PROBE),
                                               QString::number(kImageSize)});

    QVERIFY2(run.exit_code == exit_code, run.output.constData());
    QVERIFY2(run.output.trimmed().endsWith(last_words.toUtf8()), run.output.constData());
    QFile wire(wire_path);
    QVERIFY(wire.open(QIODevice::ReadOnly));
    const QByteArray written = wire.readAll();
    QCOMPARE(Bytes(written.begin(), written.end()),
             frames_up_to(frames_sent, test_image(kImageSize)));
}

void EmulatedLauncherTest::reports_a_bad_command_line_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::newRow("unknown knob") << QStringList{"--fast", "--", "true"} << 2;
    QTest::newRow("no program") << QStringList{"--"} << 2;
    QTest::newRow("program not found") << QStringList{"--", "/nonexistent/program"} << 127;
}

void EmulatedLauncherTest::reports_a_bad_command_line() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QCOMPARE(launch(arguments).exit_code, exit_code);
}

void EmulatedLauncherTest::plugs_and_unplugs_while_the_program_runs_data() {
    QTest::addColumn<QString>("watch");
    QTest::addColumn<bool>("fifo");
    QTest::newRow("hotplug, commands from a file") << QStringLiteral("hotplug") << false;
    QTest::newRow("hotplug, commands through a FIFO") << QStringLiteral("hotplug") << true;
    QTest::newRow("polling, commands through a FIFO") << QStringLiteral("polling") << true;
}

// The program watches the bus from the start; the launcher plugs in two more devices, one with a
// serial number of its own, and then unplugs the first, as the commands say.
void EmulatedLauncherTest::plugs_and_unplugs_while_the_program_runs() {
    QFETCH(QString, watch);
    QFETCH(bool, fifo);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString control = directory.filePath(QStringLiteral("control"));
    const QByteArray commands = "sleep 300\nplug\nplug --serial=SN42\nsleep 300\nunplug 1:2\n";
    if (fifo) {
        QVERIFY(mkfifo(control.toLocal8Bit().constData(), 0600) == 0);
    } else {
        QFile file(control);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(commands);
    }

    QProcess process;
    process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                  {QStringLiteral("--control=") + control, QStringLiteral("--"),
                   QStringLiteral(VK35R_HOTPLUG_PROBE), watch, QStringLiteral("4")});
    QVERIFY(process.waitForStarted());
    if (fifo) {
        QFile file(control);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(commands);
    }
    QVERIFY(process.waitForFinished(kRunLimitMs));
    const QByteArray output = process.readAll();

    QVERIFY2(process.exitCode() == 0, output.constData() + process.readAllStandardError());
    QByteArrayList changes;
    for (const QByteArray& line : output.split('\n'))
        if (line.startsWith("arrived") || line.startsWith("left"))
            changes.append(line);
    // The two plugged in together may be reported in either order.
    if (changes.size() == 4 && changes[1] > changes[2])
        std::swap(changes[1], changes[2]);
    QCOMPARE(changes, (QByteArrayList{"arrived 001:002 1-1", "arrived 001:003 1-2",
                                      "arrived 001:004 1-3", "left 001:002 1-1"}));
    QVERIFY2(output.startsWith("watching by " + watch.toUtf8() + "\n"), output.constData());
    QVERIFY2(output.endsWith("listed 001:003 EMU001003\nlisted 001:004 SN42\n") ||
                 output.endsWith("listed 001:004 SN42\nlisted 001:003 EMU001003\n"),
             output.constData());
}

QTEST_APPLESS_MAIN(EmulatedLauncherTest)
#include "test_emulated_launcher.moc"
