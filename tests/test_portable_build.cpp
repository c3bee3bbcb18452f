// The code meant for Linux alone (sources named *_linux, the folders built on Linux only) is
// built on Linux alone: the portability check of the sources (test_portability) leaves that code
// out, which holds only while the build files keep their promise.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <vector>

class PortableBuildTest : public QObject {
    Q_OBJECT

private slots:
    void built_beyond_linux_data();
    void built_beyond_linux();
    void build_files();
};

namespace {

// Whether a condition of if() or elseif() holds on Linux alone: Linux is a term of an AND.
bool linux_alone(const QString& condition) {
    static const QRegularExpression or_term(QStringLiteral("\\bOR\\b"));
    static const QRegularExpression linux_term(QStringLiteral(
        "(?:^|\\bAND\\s+)(?:CMAKE_SYSTEM_NAME\\s+STREQUAL\\s+\"Linux\"|LINUX)(?:\\s+AND\\b|$)"));
    return !or_term.match(condition).hasMatch() && linux_term.match(condition).hasMatch();
}

// Whether a condition holds on every system but Linux.
bool not_linux(const QString& condition) {
    static const QRegularExpression negated(
        QStringLiteral("^NOT\\s+(?:CMAKE_SYSTEM_NAME\\s+STREQUAL\\s+\"Linux\"|LINUX)$"));
    return negated.match(condition).hasMatch();
}

// A branch of an if() being read.
struct Branch {
    bool linux_alone = false;      // it is taken on Linux alone
    bool others_alone = false;     // it is taken on every other system
    bool else_linux_alone = false; // the else() branch is taken on Linux alone
    bool returns = false;          // a branch taken on every other system leaves the file
};

// What in the CMake file `cmake` is read on some system other than Linux and builds code meant
// for Linux alone, as "LINE: WHAT": a source named *_linux, and, in a folder built on Linux
// alone (`linux_only_folder`), any target, test or source.
QStringList built_beyond_linux_in(const QString& cmake, bool linux_only_folder) {
    static const QRegularExpression command(QStringLiteral("^\\s*(\\w+)\\s*\\((.*?)\\)?\\s*$"));
    static const QRegularExpression linux_source(
        QStringLiteral("[\\w/.-]*_linux\\.(?:cpp|c|h|mm)\\b"));
    static const QRegularExpression builds(
        QStringLiteral("^\\s*(add_library|add_executable|add_test|target_sources)\\s*\\("));
    std::vector<Branch> open;
    bool rest_on_linux = false;
    QStringList found;
    const QStringList lines = cmake.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].section(QLatin1Char('#'), 0, 0);
        const QRegularExpressionMatch match = command.match(line);
        const QString name = match.captured(1).toLower();
        const QString condition = match.captured(2).trimmed();
        if (name == QLatin1String("if")) {
            open.push_back({linux_alone(condition), not_linux(condition), not_linux(condition)});
            continue;
        }
        if (!open.empty() && (name == QLatin1String("elseif") || name == QLatin1String("else"))) {
            Branch& branch = open.back();
            branch.linux_alone =
                name == QLatin1String("else") ? branch.else_linux_alone : linux_alone(condition);
            branch.others_alone = branch.else_linux_alone = false;
            continue;
        }
        if (!open.empty() && name == QLatin1String("endif")) {
            rest_on_linux = rest_on_linux || open.back().returns;
            open.pop_back();
            continue;
        }
        if (name == QLatin1String("return") && open.size() == 1 && open.back().others_alone)
            open.back().returns = true;
        if (rest_on_linux || std::any_of(open.begin(), open.end(),
                                         [](const Branch& branch) { return branch.linux_alone; }))
            continue;
        const auto at = [&found, i](const QString& what) {
            found.append(QStringLiteral("%1: %2").arg(i + 1).arg(what));
        };
        for (const QRegularExpressionMatch& source : linux_source.globalMatch(line))
            at(source.captured());
        if (const QRegularExpressionMatch build = builds.match(line);
            linux_only_folder && build.hasMatch())
            at(build.captured(1));
    }
    return found;
}

} // namespace

void PortableBuildTest::built_beyond_linux_data() {
    QTest::addColumn<QString>("cmake");
    QTest::addColumn<bool>("linux_only_folder");
    QTest::addColumn<QStringList>("found");
    const QString linux_branch = QStringLiteral("if(CMAKE_SYSTEM_NAME STREQUAL \"Linux\")\n");
    const QString sources = QStringLiteral("    target_sources(t PRIVATE a/pipe_linux.cpp)\n");
    const QString other_sources =
        QStringLiteral("    target_sources(t PRIVATE a/pipe_posix.cpp)\n");
    const QString at_2 = QStringLiteral("2: a/pipe_linux.cpp");
    QTest::newRow("in the Linux branch, the others in the else branch")
        << linux_branch + sources + "else()\n" + other_sources + "endif()" << false
        << QStringList();
    QTest::newRow("on every system")
        << QStringLiteral("add_library(core a.cpp\n    a/pipe_linux.cpp)") << false
        << QStringList{at_2};
    QTest::newRow("in the else branch of Linux")
        << linux_branch + other_sources + "else()\n" + sources + "endif()" << false
        << QStringList{QStringLiteral("4: a/pipe_linux.cpp")};
    QTest::newRow("in an elseif branch")
        << linux_branch + other_sources + "elseif(APPLE)\n" + sources + "endif()" << false
        << QStringList{QStringLiteral("4: a/pipe_linux.cpp")};
    QTest::newRow("after the if") << linux_branch + "endif()\n" + sources << false
                                  << QStringList{QStringLiteral("3: a/pipe_linux.cpp")};
    QTest::newRow("under UNIX, which macOS is too")
        << "if(UNIX)\n" + sources + "endif()" << false << QStringList{at_2};
    QTest::newRow("Linux and a feature")
        << "if(LINUX AND BUILD_TESTING)\n" + sources + "endif()" << false << QStringList();
    QTest::newRow("Linux or macOS")
        << "if(LINUX OR APPLE)\n" + sources + "endif()" << false << QStringList{at_2};
    QTest::newRow("not Linux") << "if(NOT LINUX)\n" + sources + "endif()" << false
                               << QStringList{at_2};
    QTest::newRow("nested in the Linux branch")
        << linux_branch + "    if(FEATURE)\n" + sources + "    endif()\nendif()" << false
        << QStringList();
    QTest::newRow("after every other system has left the file")
        << "if(NOT CMAKE_SYSTEM_NAME STREQUAL \"Linux\")\n    return()\nendif()\n" +
               QStringLiteral("add_library(device a.cpp)\n") + sources
        << true << QStringList();
    QTest::newRow("a Linux-only folder built everywhere")
        << QStringLiteral("add_library(device a.cpp)\nadd_test(NAME b COMMAND b)") << true
        << QStringList{QStringLiteral("1: add_library"), QStringLiteral("2: add_test")};
    QTest::newRow("a Linux-only folder left on some systems only")
        << "if(NOT UMOCKDEV_FOUND)\n    return()\nendif()\n" + sources << true
        << QStringList{QStringLiteral("4: a/pipe_linux.cpp"), QStringLiteral("4: target_sources")};
    QTest::newRow("a file named in a comment")
        << QStringLiteral("# a/pipe_linux.cpp is built on Linux alone") << false << QStringList();
}

void PortableBuildTest::built_beyond_linux() {
    QFETCH(QString, cmake);
    QFETCH(bool, linux_only_folder);
    QFETCH(QStringList, found);
    QCOMPARE(built_beyond_linux_in(cmake, linux_only_folder), found);
}

// Every build file of the project, read as CMake reads it on a system other than Linux.
void PortableBuildTest::build_files() {
    const QString root = QStringLiteral(VK35R_SOURCE_DIR);
    const QStringList linux_only_folders =
        QString::fromLatin1(VK35R_LINUX_ONLY_FOLDERS).split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList read;
    QStringList found;
    QStringList files{root + QStringLiteral("/CMakeLists.txt")};
    for (const char* top : {"src", "tests", "bench", "packaging"}) {
        QDirIterator below(root + QLatin1Char('/') + QLatin1String(top),
                           {QStringLiteral("CMakeLists.txt")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (below.hasNext())
            files.append(below.next());
    }
    for (const QString& file_path : files) {
        const QString path = file_path.mid(root.size() + 1);
        QFile file(file_path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        read.append(path);
        const bool linux_only_folder = std::any_of(
            linux_only_folders.begin(), linux_only_folders.end(),
            [&path](const QString& folder) { return path.startsWith(folder + QLatin1Char('/')); });
        for (const QString& what :
             built_beyond_linux_in(QString::fromUtf8(file.readAll()), linux_only_folder))
            found.append(path + QLatin1Char(':') + what);
    }
    QVERIFY(read.contains(QStringLiteral("src/CMakeLists.txt")));
    for (const QString& folder : linux_only_folders)
        QVERIFY2(read.contains(folder + QStringLiteral("/CMakeLists.txt")), qPrintable(folder));
    QVERIFY2(found.isEmpty(),
             qPrintable(QStringLiteral("Code for Linux alone built on other systems too (build "
                                       "it in a branch of if(CMAKE_SYSTEM_NAME STREQUAL "
                                       "\"Linux\")):\n  ") +
                        found.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(PortableBuildTest)
#include "test_portable_build.moc"
