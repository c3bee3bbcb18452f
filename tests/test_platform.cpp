// Each system's own calls behind src/platform: the program's own file, however it was started;
// the pipes the tool watches; and a unit's run that must not outlive its supervisor.

#include "platform/executable.h"
#include "platform/parent_watch.h"
#include "platform/pipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

class PlatformTest : public QObject {
    Q_OBJECT

private slots:
    void this_executable_data();
    void this_executable();
    void pipe_ends();
    void parent_gone_before_exec_data();
    void parent_gone_before_exec();
    void unit_ends_with_killed_supervisor();
};

namespace {

constexpr int kLimitMs = 20000;
const char kPrintExecutable[] = "--print-executable";
const char kSupervisor[] = "--supervisor";
const char kUnit[] = "--unit";

QString own_path() {
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

// Run as `kUnit`: the unit's side, after exec; waits to be ended.
[[noreturn]] void unit_main() {
    vk35r::platform::watch_parent();
    for (;;)
        ::pause();
}

// Run as `kSupervisor` by the test: starts a unit as the production line does, says so on
// standard output, and waits to be killed.
[[noreturn]] void supervisor_main(const char* self) {
    const pid_t supervisor = ::getpid();
    const pid_t unit = ::fork();
    if (unit == 0) {
        vk35r::platform::stop_with_parent(supervisor);
        ::execl(self, self, kUnit, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::printf("%d\n", static_cast<int>(unit));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

void PlatformTest::this_executable_data() {
    QTest::addColumn<bool>("through_link");
    QTest::newRow("started by its path") << false;
    QTest::newRow("started through a symbolic link") << true;
}

// The production line starts its units from this file: a link's path or argv[0] would not do.
void PlatformTest::this_executable() {
    QFETCH(bool, through_link);
    if (vk35r::platform::this_executable().empty())
        QSKIP("this system does not tell a program its own file");
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QString program = own_path();
    if (through_link) {
        const QString link = directory.filePath(QStringLiteral("linked-tool"));
        QVERIFY(QFile::link(program, link));
        program = link;
    }
    QProcess process;
    process.setWorkingDirectory(directory.path());
    process.start(program, {QString::fromLatin1(kPrintExecutable)});
    QVERIFY(process.waitForFinished(kLimitMs));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed(), own_path());
}

void PlatformTest::pipe_ends() {
    int ends[2] = {-1, -1};
    QVERIFY(vk35r::platform::open_nonblocking_pipe(ends));
    for (const int end : ends) {
        QVERIFY(::fcntl(end, F_GETFD) & FD_CLOEXEC);
        QVERIFY(::fcntl(end, F_GETFL) & O_NONBLOCK);
    }
    char byte = 0;
    QCOMPARE(::read(ends[0], &byte, 1), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    QCOMPARE(::write(ends[1], "x", 1), ssize_t(1));
    QCOMPARE(::read(ends[0], &byte, 1), ssize_t(1));
    QCOMPARE(byte, 'x');
    ::close(ends[0]);
    ::close(ends[1]);
}

void PlatformTest::parent_gone_before_exec_data() {
    QTest::addColumn<bool>("parent_as_expected");
    QTest::addColumn<int>("exit_status");
    QTest::newRow("parent still there") << true << 0;
    QTest::newRow("parent gone, the child handed on") << false << 128 + SIGTERM;
}

// A parent that ends before the child asked to end with it would leave the child running: the
// child sees it has another parent now, and exits.
void PlatformTest::parent_gone_before_exec() {
    QFETCH(bool, parent_as_expected);
    QFETCH(int, exit_status);
    const pid_t expected = parent_as_expected ? ::getpid() : ::getpid() + 100000;
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        vk35r::platform::stop_with_parent(expected);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), exit_status);
}

// A supervisor killed outright runs no code of its own; its unit still ends. The unit inherits
// the write end of a pipe that the test reads: the end of file says that the unit has ended.
void PlatformTest::unit_ends_with_killed_supervisor() {
    int unit_alive[2] = {-1, -1};
    QCOMPARE(::pipe(unit_alive), 0);
    QProcess supervisor;
    supervisor.start(own_path(), {QString::fromLatin1(kSupervisor)});
    QVERIFY(supervisor.waitForStarted(kLimitMs));
    ::close(unit_alive[1]);
    QVERIFY(supervisor.waitForReadyRead(kLimitMs));
    const pid_t unit = supervisor.readLine().trimmed().toInt();
    QVERIFY(unit > 0);
    // A unit left running by a failure here is not left behind.
    auto end_unit = qScopeGuard([unit] { ::kill(unit, SIGKILL); });

    pollfd watch{unit_alive[0], POLLIN, 0};
    QCOMPARE(::poll(&watch, 1, 300), 0); // the unit runs while its supervisor does
    ::kill(static_cast<pid_t>(supervisor.processId()), SIGKILL);
    QVERIFY(supervisor.waitForFinished(kLimitMs));
    QCOMPARE(::poll(&watch, 1, kLimitMs), 1);
    char byte = 0;
    QCOMPARE(::read(unit_alive[0], &byte, 1), ssize_t(0));
    end_unit.dismiss();
    ::close(unit_alive[0]);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kUnit) == 0)
        unit_main();
    if (argc == 2 && std::strcmp(argv[1], kSupervisor) == 0)
        supervisor_main(argv[0]);
    if (argc == 2 && std::strcmp(argv[1], kPrintExecutable) == 0) {
        std::printf("%s\n", vk35r::platform::this_executable().c_str());
        return 0;
    }
    QCoreApplication app(argc, argv);
    PlatformTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_platform.moc"
