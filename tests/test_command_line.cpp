// The built executable's command line, started where no display exists: no X server, no
// Wayland and no platform chosen for the toolkit.

#include "cli/bus_address.h"

#include <QProcess>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<vk35r::BusAddress>)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void statuses_and_output_data();
    void statuses_and_output();
    void bus_addresses_data();
    void bus_addresses();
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

void CommandLineTest::bus_addresses_data() {
    using vk35r::BusAddress;
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<BusAddress>>("parsed");
    QTest::addColumn<QString>("shown");
    const std::optional<BusAddress> none;
    QTest::newRow("as listed") << "001:002" << std::optional(BusAddress{1, 2}) << "001:002";
    QTest::newRow("short") << "1:2" << std::optional(BusAddress{1, 2}) << "001:002";
    QTest::newRow("highest") << "255:127" << std::optional(BusAddress{255, 127}) << "255:127";
    QTest::newRow("bus 0") << "0:2" << none << "";
    QTest::newRow("bus 256") << "256:2" << none << "";
    QTest::newRow("address 0") << "1:0" << none << "";
    QTest::newRow("address 128") << "1:128" << none << "";
    QTest::newRow("four digits") << "0001:002" << none << "";
    QTest::newRow("no colon") << "001002" << none << "";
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
    QCOMPARE(result.has_value(), parsed.has_value());
    if (parsed) {
        QVERIFY(*result == *parsed);
        QCOMPARE(vk35r::bus_address_text(*result), shown);
    }
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
