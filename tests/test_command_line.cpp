// The built executable's command line, started where no display exists: no X server, no
// Wayland and no platform chosen for the toolkit.

#include <QProcess>
#include <QTest>

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void statuses_and_output_data();
    void statuses_and_output();
};

namespace {

constexpr int kLimitMs = 30000;

struct Result {
    int status = -1;
    QString out;
    QString err;
};

Result run_without_display(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VK35R_UPGRADE_EXECUTABLE), arguments);
    if (!process.waitForFinished(kLimitMs) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

void CommandLineTest::statuses_and_output_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    // Standard output exactly when it ends in a line break, else its start.
    QTest::addColumn<QString>("out");
    // The start of standard error, which must be one line.
    QTest::addColumn<QString>("err");

    const QString try_help = QStringLiteral("\nTry 'vk35r-upgrade --help'.\n");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << QStringLiteral("vk35r-upgrade 1.0.0\n") << QString();
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << QStringLiteral("Usage: vk35r-upgrade") << QString();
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
    QTest::newRow("window without a display")
        << QStringList{} << 1 << QString()
        << QStringLiteral("vk35r-upgrade: cannot open the window: no display");
}

void CommandLineTest::statuses_and_output() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const Result result = run_without_display(arguments);
    QCOMPARE(result.status, status);
    if (out.endsWith(QLatin1Char('\n')) || out.isEmpty())
        QCOMPARE(result.out, out);
    else
        QVERIFY2(result.out.startsWith(out), qPrintable(result.out));
    QVERIFY2(result.err.startsWith(err), qPrintable(result.err));
    QVERIFY2(result.err.isEmpty() == err.isEmpty(), qPrintable(result.err));
    if (!err.contains(QLatin1String("\nTry")))
        QVERIFY2(result.err.count(QLatin1Char('\n')) == int(!err.isEmpty()),
                 qPrintable(result.err));
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
