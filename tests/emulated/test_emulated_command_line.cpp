// The built executable's command line against emulated devices, started by emulated-device-run
// where no display exists: no X server, no Wayland and no platform chosen for the toolkit.

#include "emulated_test_main.h"
#include "protocol_frames.h"
#include "qtest_printing.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace vk35r::emulated::testing;

class EmulatedCommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void lists_the_attached_devices_data();
    void lists_the_attached_devices();
};

namespace {

constexpr int kRunLimitMs = 60000;

struct Run {
    int status = -1;
    QString out;
    QString err;
};

// Runs the tool with `arguments` under the launcher with its `knobs`.
Run run_tool(const QStringList& knobs, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VK35R_EMULATED_DEVICE_RUN),
                  knobs +
                      QStringList{QStringLiteral("--"), QStringLiteral(VK35R_UPGRADE_EXECUTABLE)} +
                      arguments);
    Run run;
    if (!process.waitForFinished(kRunLimitMs) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QByteArray describe(const Run& run) {
    return "status " + QByteArray::number(run.status) + ", output:\n" + run.out.toUtf8() +
           "errors:\n" + run.err.toUtf8();
}

} // namespace

void EmulatedCommandLineTest::lists_the_attached_devices_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<QString>("listing");
    QTest::newRow("none") << 0 << QString();
    QTest::newRow("one") << 1 << QStringLiteral("001:002 VK35R (serial EMU001002)\n");
    QTest::newRow("three, by address") << 3
                                       << QStringLiteral("001:002 VK35R (serial EMU001002)\n"
                                                         "001:003 VK35R (serial EMU001003)\n"
                                                         "001:004 VK35R (serial EMU001004)\n");
}

void EmulatedCommandLineTest::lists_the_attached_devices() {
    QFETCH(int, devices);
    QFETCH(QString, listing);
    const Run run =
        run_tool({QStringLiteral("--devices=%1").arg(devices)}, {QStringLiteral("--list")});
    QVERIFY2(run.status == 0, describe(run).constData());
    QCOMPARE(run.out, listing);
    QCOMPARE(run.err, QString());
}

int main(int argc, char** argv) {
    // The launcher needs umockdev's preload library, which it loads into itself and the tool.
    if (access(VK35R_UMOCKDEV_PRELOAD, R_OK) != 0) {
        std::fprintf(stderr, "SKIP: umockdev's preload library cannot be loaded\n");
        return vk35r::emulated::kSkipped;
    }
    EmulatedCommandLineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_emulated_command_line.moc"
