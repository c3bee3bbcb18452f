// Keeps the tool building on macOS without a Mac at hand: no call that exists only on Linux or
// only in the GNU C library may appear outside the code built for Linux alone, which is a file
// whose name ends in _linux (each system's own calls live in src/platform and bench) or a folder
// built on Linux only (test_portable_build checks that the build files keep it so).

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <vector>

class PortabilityTest : public QObject {
    Q_OBJECT

private slots:
    void linux_only_calls_data();
    void linux_only_calls();
    void source_tree();
};

namespace {

struct LinuxOnly {
    QString name;
    QRegularExpression pattern;
};

// Calls, headers and paths that macOS lacks or has with another meaning.
const std::vector<LinuxOnly>& linux_only() {
    static const std::vector<LinuxOnly> kinds = [] {
        std::vector<LinuxOnly> made;
        const auto add = [&made](const char* name, const char* pattern) {
            made.push_back({QString::fromLatin1(name), QRegularExpression(QLatin1String(pattern))});
        };
        for (const char* call : {"pipe2",
                                 "accept4",
                                 "dup3",
                                 "prctl",
                                 "ppoll",
                                 "splice",
                                 "sendfile",
                                 "gettid",
                                 "pthread_setname_np",
                                 "qsort_r",
                                 "sigtimedwait",
                                 "sigwaitinfo",
                                 "clock_nanosleep",
                                 "timer_create",
                                 "sem_timedwait",
                                 "close_range",
                                 "getrandom",
                                 "fallocate",
                                 "posix_fallocate",
                                 "posix_fadvise",
                                 "statx",
                                 "copy_file_range",
                                 "sync_file_range",
                                 "pthread_tryjoin_np",
                                 "pthread_timedjoin_np"})
            made.push_back({QString::fromLatin1(call),
                            QRegularExpression(QStringLiteral("\\b%1\\s*\\(").arg(call))});
        for (const char* name : {"malloc_trim",
                                 "malloc_usable_size",
                                 "mallinfo",
                                 "mallinfo2",
                                 "signalfd",
                                 "eventfd",
                                 "memfd_create",
                                 "sched_getaffinity",
                                 "sched_setaffinity",
                                 "getauxval",
                                 "secure_getenv",
                                 "program_invocation_name",
                                 "program_invocation_short_name",
                                 "get_nprocs",
                                 "strchrnul",
                                 "mempcpy",
                                 "get_current_dir_name",
                                 "canonicalize_file_name",
                                 "O_PATH",
                                 "SOCK_CLOEXEC",
                                 "SOCK_NONBLOCK",
                                 "O_TMPFILE",
                                 "MAP_POPULATE",
                                 "F_SETPIPE_SZ",
                                 "SIGRTMIN",
                                 "CLOCK_BOOTTIME",
                                 "SO_PEERCRED",
                                 "TEMP_FAILURE_RETRY"})
            made.push_back({QString::fromLatin1(name),
                            QRegularExpression(QStringLiteral("\\b%1\\b").arg(name))});
        add("epoll_*", "\\bepoll_\\w+");
        add("inotify_*", "\\binotify_\\w+");
        add("timerfd_*", "\\btimerfd_\\w+");
        add("<malloc.h>", "#\\s*include\\s*<malloc\\.h>");
        add("<sys/prctl.h>", "#\\s*include\\s*<sys/prctl\\.h>");
        add("<sys/sysinfo.h>", "#\\s*include\\s*<sys/sysinfo\\.h>");
        add("<linux/...>", "#\\s*include\\s*<linux/");
        add("/proc", "\"/proc[/\"]");
        add("/sys", "\"/sys/");
        return made;
    }();
    return kinds;
}

// The source with its comments blanked out, line breaks and string literals kept.
QString without_comments(QString source) {
    enum class In { code, line_comment, block_comment, string, character } in = In::code;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source[i];
        const QChar next = i + 1 < source.size() ? source[i + 1] : QChar();
        switch (in) {
        case In::code:
            if (c == QLatin1Char('/') && next == QLatin1Char('/'))
                in = In::line_comment;
            else if (c == QLatin1Char('/') && next == QLatin1Char('*'))
                in = In::block_comment;
            else if (c == QLatin1Char('"'))
                in = In::string;
            else if (c == QLatin1Char('\''))
                in = In::character;
            break;
        case In::string:
        case In::character:
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char(in == In::string ? '"' : '\''))
                in = In::code;
            break;
        case In::line_comment:
            if (c == QLatin1Char('\n'))
                in = In::code;
            break;
        case In::block_comment:
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                source[i] = source[i + 1] = QLatin1Char(' ');
                ++i;
                in = In::code;
            }
            break;
        }
        if ((in == In::line_comment || in == In::block_comment) && c != QLatin1Char('\n'))
            source[i] = QLatin1Char(' ');
    }
    return source;
}

// Each Linux-only call in `source` as "LINE: NAME".
QStringList linux_only_calls_in(const QString& source) {
    const QString code = without_comments(source);
    QStringList found;
    for (const LinuxOnly& kind : linux_only()) {
        for (const QRegularExpressionMatch& match : kind.pattern.globalMatch(code)) {
            const qsizetype line = code.left(match.capturedStart()).count(QLatin1Char('\n')) + 1;
            found.append(QStringLiteral("%1: %2").arg(line).arg(kind.name));
        }
    }
    return found;
}

bool built_for_linux_only(const QString& path, const QStringList& linux_only_folders) {
    if (QFileInfo(path).completeBaseName().endsWith(QLatin1String("_linux")))
        return true;
    for (const QString& folder : linux_only_folders)
        if (path.startsWith(folder + QLatin1Char('/')))
            return true;
    return false;
}

} // namespace

void PortabilityTest::linux_only_calls_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("found");
    const auto at = [](const char* line) { return QStringList{QString::fromLatin1(line)}; };
    QTest::newRow("pipe2") << "int ends[2];\nif (::pipe2(ends, O_CLOEXEC) != 0)" << at("2: pipe2");
    QTest::newRow("pipe, which every system has") << "if (::pipe(ends) != 0)" << QStringList();
    QTest::newRow("prctl and its header")
        << "#include <sys/prctl.h>\nprctl(PR_SET_PDEATHSIG, SIGTERM);"
        << QStringList{QStringLiteral("2: prctl"), QStringLiteral("1: <sys/prctl.h>")};
    QTest::newRow("malloc_trim") << "malloc_trim(0);" << at("1: malloc_trim");
    QTest::newRow("sigtimedwait") << "if (sigtimedwait(&set, &info, &limit) < 0)"
                                  << at("1: sigtimedwait");
    QTest::newRow("<malloc.h>") << "#include <malloc.h>" << at("1: <malloc.h>");
    QTest::newRow("epoll") << "const int queue = epoll_create1(EPOLL_CLOEXEC);" << at("1: epoll_*");
    QTest::newRow("accept4") << "accept4(fd, nullptr, nullptr, 0);" << at("1: accept4");
    QTest::newRow("dup3") << "dup3(a, b, O_CLOEXEC);" << at("1: dup3");
    QTest::newRow("signalfd") << "int fd = signalfd(-1, &mask, 0);" << at("1: signalfd");
    QTest::newRow("eventfd") << "int fd = eventfd(0, 0);" << at("1: eventfd");
    QTest::newRow("inotify") << "inotify_add_watch(fd, path, IN_CLOSE);" << at("1: inotify_*");
    QTest::newRow("a /proc path") << "std::ifstream status(\"/proc/self/status\");"
                                  << at("1: /proc");
    QTest::newRow("/proc in a line comment")
        << "// the peak, from /proc/self/status: pipe2()" << QStringList();
    QTest::newRow("in a block comment, then code")
        << "/* pipe2() and\n \"/proc/self/exe\" */ dup3(a, b, 0);" << at("2: dup3");
    QTest::newRow("a quote in a character literal")
        << "if (c == '\"') eventfd(0, 0); // \"" << at("1: eventfd");
    QTest::newRow("a name that holds one")
        << "my_pipe2_helper(x); eventfd_count = 1;" << QStringList();
    QTest::newRow("a word in a text") << "log(\"pipe2 failed\");" << QStringList();
}

void PortabilityTest::linux_only_calls() {
    QFETCH(QString, source);
    QFETCH(QStringList, found);
    QCOMPARE(linux_only_calls_in(source), found);
}

void PortabilityTest::source_tree() {
    const QString root = QStringLiteral(VK35R_SOURCE_DIR);
    const QStringList linux_only_folders =
        QString::fromLatin1(VK35R_LINUX_ONLY_FOLDERS).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList portable;
    QStringList found;
    for (const char* top : {"src", "tests", "bench"}) {
        QDirIterator files(root + QLatin1Char('/') + QLatin1String(top),
                           {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.c"),
                            QStringLiteral("*.mm")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next().mid(root.size() + 1);
            // This file's examples are data.
            if (built_for_linux_only(path, linux_only_folders) ||
                path == QLatin1String("tests/test_portability.cpp"))
                continue;
            portable.append(path);
            QFile file(files.filePath());
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            for (const QString& call : linux_only_calls_in(QString::fromUtf8(file.readAll())))
                found.append(path + QLatin1Char(':') + call);
        }
    }
    // The scan reads the portable code, and leaves out what is built for Linux alone.
    QVERIFY(portable.contains(QStringLiteral("src/production_line/unit_process.cpp")));
    QVERIFY(!portable.contains(QStringLiteral("src/platform/pipe_linux.cpp")));
    QVERIFY2(found.isEmpty(),
             qPrintable(QStringLiteral("Linux-only calls in portable code (move them into a "
                                       "file of their own, named *_linux, built on Linux "
                                       "only):\n  ") +
                        found.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(PortabilityTest)
#include "test_portability.moc"
