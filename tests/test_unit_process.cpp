// The watch over one unit's run in a child process, with shell scripts in the place of the
// tool: what it makes of a run that reports its end, crashes, hangs or cannot start.

#include "cli/unit_events.h"
#include "production_line/unit_process.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace vk35r;

Q_DECLARE_METATYPE(vk35r::UnitResult)
Q_DECLARE_METATYPE(vk35r::FailureReason)

class UnitProcessTest : public QObject {
    Q_OBJECT

private slots:
    void outcome_of_the_run_data();
    void outcome_of_the_run();
    void event_lines_data();
    void event_lines();
};

namespace {

constexpr int kLimitMs = 20000;

} // namespace

void UnitProcessTest::outcome_of_the_run_data() {
    QTest::addColumn<QString>("program");
    // The script gets "--unit-events-fd FD" as $1 and $2: ">&$2" writes an event.
    QTest::addColumn<QString>("script");
    QTest::addColumn<UnitResult>("result");
    QTest::addColumn<QString>("error"); // its start
    QTest::addColumn<qint64>("bytes_sent");
    QTest::addColumn<int>("exit_status");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<FailureReason>("reason");
    // A signal that this process ignores while the unit runs, as nohup or a shell may have set
    // for the supervisor; 0 for none.
    QTest::addColumn<int>("ignored");

    const QString shell = QStringLiteral("/bin/sh");
    const QString progress =
        QStringLiteral("echo '[10:00:00] Write Progress: 1048/3024 (34.7%)'; "
                       "echo '{\"event\":\"progress\",\"sent\":1048,\"total\":3024}' >&$2; ");
    const QStringList progress_line{
        QStringLiteral("out [10:00:00] Write Progress: 1048/3024 (34.7%)\n")};
    const QString hung_error = QStringLiteral("the run showed no sign of life for 0.3 s and was "
                                              "ended (ended by signal 15 (");
    QTest::newRow("confirmed")
        << shell
        << progress + QStringLiteral("echo 'Success: done' >&2; "
                                     "echo '{\"event\":\"end\",\"result\":\"confirmed\",\"error\":"
                                     "null,\"bytes_sent\":3024,\"exit_status\":0}' >&$2; exit 0")
        << UnitResult::confirmed << QString() << qint64(3024) << 0
        << QStringList{progress_line[0], QStringLiteral("err Success: done\n")}
        << FailureReason::none << 0;
    QTest::newRow("stopped")
        << shell
        << progress +
               QStringLiteral("echo '{\"event\":\"end\",\"result\":\"stopped\",\"reason\":"
                              "\"stopped\",\"error\":\"Upgrade stopped\",\"bytes_sent\":1048,"
                              "\"exit_status\":130}' >&$2; exit 130")
        << UnitResult::stopped << QStringLiteral("Upgrade stopped") << qint64(1048) << 130
        << progress_line << FailureReason::stopped << 0;
    QTest::newRow("crashed mid-run")
        << shell << progress + QStringLiteral("printf 'half a line'; kill -SEGV $$")
        << UnitResult::failed
        << QStringLiteral("the run ended without an outcome (ended by signal 11 (") << qint64(1048)
        << 139 << QStringList{progress_line[0], QStringLiteral("out half a line\n")}
        << FailureReason::no_outcome << 0;
    QTest::newRow("ended without a word")
        << shell
        << QStringLiteral("echo 'not an event' >&$2; echo '{\"event\":\"end\"}' >&$2; exit 3")
        << UnitResult::failed << QStringLiteral("the run ended without an outcome (exit status 3)")
        << qint64(0) << 3 << QStringList{} << FailureReason::no_outcome << 0;
    QTest::newRow("hung") << shell << progress + QStringLiteral("exec sleep 60")
                          << UnitResult::failed << hung_error << qint64(1048) << 143
                          << progress_line << FailureReason::no_outcome << 0;
    // A run stops when asked, whatever the supervisor's caller set to be ignored: else it would
    // be killed only later, and would outlive a supervisor that died.
    QTest::newRow("hung, its supervisor ignoring SIGTERM")
        << shell << progress + QStringLiteral("exec sleep 60") << UnitResult::failed << hung_error
        << qint64(1048) << 143 << progress_line << FailureReason::no_outcome << int(SIGTERM);
    // Asked to stop once it hung, it says it stopped: it hung all the same, and failed.
    QTest::newRow("hung, then stopped when asked")
        << shell
        << progress + QStringLiteral("events=$2; stopped() { kill $sleeper; echo '{\"event\":"
                                     "\"end\",\"result\":\"stopped\",\"reason\":\"stopped\","
                                     "\"error\":\"Upgrade stopped\",\"bytes_sent\":2000,"
                                     "\"exit_status\":143}' >&$events; exit 143; }; "
                                     "trap stopped TERM; sleep 60 & sleeper=$!; wait $sleeper")
        << UnitResult::failed
        << QStringLiteral("the run showed no sign of life for 0.3 s and was ended (exit status "
                          "143)")
        << qint64(2000) << 143 << progress_line << FailureReason::no_outcome << 0;
    // Far more than a pipe holds: the unit waits while the pipe is full, and its end comes.
    QTest::newRow("end after a flood of events")
        << shell
        << QStringLiteral("i=0; while [ $i -lt 20000 ]; do "
                          "echo '{\"event\":\"progress\",\"sent\":1,\"total\":2}'; "
                          "i=$((i+1)); done >&$2; "
                          "echo '{\"event\":\"end\",\"result\":\"confirmed\",\"error\":"
                          "null,\"bytes_sent\":3024,\"exit_status\":0}' >&$2; exit 0")
        << UnitResult::confirmed << QString() << qint64(3024) << 0 << QStringList{}
        << FailureReason::none << 0;
    QTest::newRow("cannot start") << QStringLiteral("/nonexistent/vk35r-upgrade") << QString()
                                  << UnitResult::failed
                                  << QStringLiteral("the run could not be started: ") << qint64(0)
                                  << 127 << QStringList{} << FailureReason::other << 0;
}

void UnitProcessTest::outcome_of_the_run() {
    QFETCH(QString, program);
    QFETCH(QString, script);
    QFETCH(UnitResult, result);
    QFETCH(QString, error);
    QFETCH(qint64, bytes_sent);
    QFETCH(int, exit_status);
    QFETCH(QStringList, lines);
    QFETCH(FailureReason, reason);
    QFETCH(int, ignored);
    if (ignored != 0)
        std::signal(ignored, SIG_IGN);
    const auto restore = qScopeGuard([ignored] {
        if (ignored != 0)
            std::signal(ignored, SIG_DFL);
    });

    UnitProcess unit(ListedDevice{{1, 2}, "VK35R", "EMU001002", "1-1", true});
    unit.set_silence_limit(std::chrono::milliseconds(300));
    QStringList shown;
    // Lines that came together arrive together; each is whole.
    connect(&unit, &UnitProcess::lines, this, [&shown](const QString& text, bool error_stream) {
        QVERIFY(text.endsWith(QLatin1Char('\n')));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            shown.append((error_stream ? QStringLiteral("err ") : QStringLiteral("out ")) + line +
                         QLatin1Char('\n'));
    });
    QSignalSpy ended(&unit, &UnitProcess::ended);
    unit.start(program, {QStringLiteral("-c"), script, QStringLiteral("sh")});
    QVERIFY(unit.finished() || ended.wait(kLimitMs));

    QCOMPARE(ended.size(), 1);
    QCOMPARE(unit.outcome().result, result);
    QVERIFY2(unit.outcome().error.startsWith(error) &&
                 unit.outcome().error.isEmpty() == error.isEmpty(),
             qPrintable(unit.outcome().error));
    QCOMPARE(unit.outcome().bytes_sent, bytes_sent);
    QCOMPARE(unit.outcome().exit_status, exit_status);
    QCOMPARE(unit.outcome().reason, reason);
    QCOMPARE(shown, lines);
    QVERIFY(unit.started().isValid());
}

void UnitProcessTest::event_lines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::newRow("progress") << progress_event_line({1048, 3024}).chopped(1) << true;
    QTest::newRow("end") << end_event_line({UnitResult::failed,
                                            QStringLiteral("Write failed: \"x\"\n"), 12, 1,
                                            FailureReason::no_answer})
                                .chopped(1)
                         << true;
    QTest::newRow("log text") << QByteArray("[10:00:00] Write Progress: 1/2 (50.0%)") << false;
    QTest::newRow("unknown event") << QByteArray("{\"event\":\"other\"}") << false;
    QTest::newRow("end without a result")
        << QByteArray("{\"event\":\"end\",\"exit_status\":0}") << false;
    QTest::newRow("negative count")
        << QByteArray("{\"event\":\"progress\",\"sent\":-1,\"total\":3}") << false;
    QTest::newRow("end with negative bytes sent")
        << QByteArray("{\"event\":\"end\",\"result\":\"failed\",\"bytes_sent\":-1,"
                      "\"exit_status\":1}")
        << false;
    QTest::newRow("end without bytes sent")
        << QByteArray("{\"event\":\"end\",\"result\":\"failed\",\"exit_status\":1}") << false;
}

// Events survive the trip whole, texts with quotes and line breaks included; anything else is
// not taken for one.
void UnitProcessTest::event_lines() {
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::optional<UnitEvent> event = parse_unit_event(line);
    QCOMPARE(event.has_value(), valid);
    if (!valid)
        return;
    QVERIFY(!line.contains('\n'));
    if (event->kind == UnitEvent::Kind::progress) {
        QCOMPARE(event->progress.sent, 1048);
        QCOMPARE(event->progress.total, 3024);
    } else {
        QCOMPARE(event->outcome.result, UnitResult::failed);
        QCOMPARE(event->outcome.error, QStringLiteral("Write failed: \"x\"\n"));
        QCOMPARE(event->outcome.bytes_sent, 12);
        QCOMPARE(event->outcome.exit_status, 1);
        QCOMPARE(event->outcome.reason, FailureReason::no_answer);
    }
}

QTEST_GUILESS_MAIN(UnitProcessTest)
#include "test_unit_process.moc"
