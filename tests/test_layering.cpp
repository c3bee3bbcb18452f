// Keeps the folders of src/ depending one way: each folder includes only the folders below it,
// so that the engine of one unit builds and tests without the production line, the transport
// without the controller, and the words of a run without either. docs/architecture.md draws the
// same table. Two kinds of file stand outside it: the program's entry point and dispatcher,
// which start every mode and so may include every folder, and the controller's operations,
// which are members of one class spread over shell/, usb_link/ and upgrade/.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <map>

class LayeringTest : public QObject {
    Q_OBJECT

private slots:
    void checker_data();
    void checker();
    void table_runs_one_way();
    void every_folder_has_a_place();
    void sources_keep_the_table();
};

namespace {

// Which folders each folder of src/ may include, besides itself, from the bottom up.
const std::map<QString, QStringList>& may_include() {
    static const std::map<QString, QStringList> table = {
        // The translation hook and a failure's text.
        {"base", {}},
        // Each system's own calls, one file per concern.
        {"platform", {"base"}},
        // The USB layer, the device's ids, the bus's words.
        {"usb_link", {"base", "platform"}},
        // The image, the frames, and what one run knows.
        {"upgrade", {"base", "platform", "usb_link"}},
        // The controller, its view and its window.
        {"shell", {"base", "platform", "usb_link", "upgrade"}},
        // The console face of one unit.
        {"cli", {"base", "platform", "usb_link", "upgrade", "shell"}},
        // What stands between the host and a unit, told on the console.
        {"diagnosis", {"base", "platform", "usb_link", "upgrade", "cli"}},
        // Many units, each one the run of cli/ in a process of its own.
        {"production_line", {"base", "platform", "usb_link", "upgrade", "cli"}},
    };
    return table;
}

// The program's entry point, the dispatcher beside it and the table of modes, which start every
// mode.
const QStringList kEntryFiles = {"shell/update_demo_en.cpp",    "shell/command_line_main.h",
                                 "shell/command_line_main.cpp", "shell/command_modes.cpp",
                                 "shell/program_arguments.h",   "shell/program_arguments.cpp"};

// The folders of the controller's operations: a file that defines members of the controller
// may include any of them.
const QStringList kControllerFolders = {"shell", "usb_link", "upgrade"};

QString folder_of(const QString& path) {
    return path.section(QLatin1Char('/'), 0, 0);
}

// The includes of `text`, a file at `path` under src/, that the table forbids, as
// "path -> included".
QStringList forbidden_includes(const QString& path, const QString& text) {
    static const QRegularExpression include(
        QStringLiteral(R"(^\s*#\s*include\s+"([a-z_]+)/[^"]+")"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression controller_member(QStringLiteral(R"(\bUSBUpdaterTool::\w)"));
    if (kEntryFiles.contains(path))
        return {};
    const QString from = folder_of(path);
    const auto row = may_include().find(from);
    const bool operation =
        kControllerFolders.contains(from) && controller_member.match(text).hasMatch();
    QStringList forbidden;
    for (auto match = include.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        const QString to = found.captured(1);
        if (to == from || (row != may_include().end() && row->second.contains(to)) ||
            (operation && kControllerFolders.contains(to)))
            continue;
        forbidden.append(path + QStringLiteral(" -> ") +
                         found.captured(0).section(QLatin1Char('"'), 1, 1));
    }
    return forbidden;
}

const QString kSourceDir = QStringLiteral(VK35R_SOURCE_DIR "/src");

// Every source file under src/, as a path relative to it.
QStringList source_files() {
    QStringList files;
    QDirIterator it(kSourceDir, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(kSourceDir).relativeFilePath(it.next()));
    files.sort();
    return files;
}

} // namespace

void LayeringTest::checker_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("forbidden");
    const QString member = QStringLiteral("void USBUpdaterTool::detect_device() {}\n");
    QTest::newRow("downward") << "cli/console_view.cpp"
                              << "#include \"shell/tool_view.h\"\n#include \"usb_link/usb_layer.h\""
                              << QStringList();
    QTest::newRow("own folder") << "platform/pipe.h"
                                << "#include \"platform/exit_status.h\"" << QStringList();
    QTest::newRow("upward") << "cli/headless_upgrade.cpp"
                            << "#include <QString>\n#include \"production_line/unit_runs.h\"\n"
                            << QStringList{
                                   "cli/headless_upgrade.cpp -> production_line/unit_runs.h"};
    QTest::newRow("transport on the controller")
        << "usb_link/chunk_writer.cpp"
        << "  #  include \"shell/usb_updater_tool.h\""
        << QStringList{"usb_link/chunk_writer.cpp -> shell/usb_updater_tool.h"};
    QTest::newRow("an operation of the controller")
        << "usb_link/bulk_transfer.cpp"
        << "#include \"shell/usb_updater_tool.h\"\n" + member << QStringList();
    QTest::newRow("an operation reaches no further")
        << "upgrade/upgrade_run.cpp"
        << "#include \"cli/console.h\"\n" + member
        << QStringList{"upgrade/upgrade_run.cpp -> cli/console.h"};
    QTest::newRow("operations belong to three folders")
        << "cli/headless_upgrade.cpp"
        << "#include \"upgrade/x.h\"\n#include \"diagnosis/d.h\"\n" + member
        << QStringList{"cli/headless_upgrade.cpp -> diagnosis/d.h"};
    QTest::newRow("the entry point") << "shell/update_demo_en.cpp"
                                     << "#include \"production_line/station.h\"" << QStringList();
    QTest::newRow("the rest of shell")
        << "shell/tool_window.cpp"
        << "#include \"production_line/station.h\""
        << QStringList{"shell/tool_window.cpp -> production_line/station.h"};
    QTest::newRow("a folder with no place")
        << "extras/x.cpp"
        << "#include \"base/user_text.h\"" << QStringList{"extras/x.cpp -> base/user_text.h"};
    QTest::newRow("system headers") << "base/user_text.h"
                                    << "#include <QString>\n#include \"qt.h\"" << QStringList();
}

void LayeringTest::checker() {
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(QStringList, forbidden);
    QCOMPARE(forbidden_includes(path, text), forbidden);
}

// No two folders may include each other, directly or through others.
void LayeringTest::table_runs_one_way() {
    const std::function<bool(const QString&, const QString&, int)> reaches =
        [&](const QString& from, const QString& to, int depth) {
            if (depth > int(may_include().size()))
                return true;
            for (const QString& next : may_include().at(from))
                if (next == to || reaches(next, to, depth + 1))
                    return true;
            return false;
        };
    for (const auto& [folder, below] : may_include()) {
        for (const QString& other : below) {
            QVERIFY2(may_include().count(other), qPrintable(other));
            QVERIFY2(!reaches(other, folder, 0), qPrintable(folder + " <-> " + other));
        }
    }
}

void LayeringTest::every_folder_has_a_place() {
    QStringList folders;
    for (const QString& file : source_files())
        if (file.contains(QLatin1Char('/')) && !folders.contains(folder_of(file)))
            folders.append(folder_of(file));
    QVERIFY(folders.contains(QStringLiteral("usb_link")));
    for (const QString& folder : folders)
        QVERIFY2(may_include().count(folder), qPrintable(folder + " has no row in the table"));
    for (const QString& entry : kEntryFiles)
        QVERIFY2(QFile::exists(kSourceDir + QLatin1Char('/') + entry), qPrintable(entry));
}

void LayeringTest::sources_keep_the_table() {
    QStringList forbidden;
    const QStringList files = source_files();
    QVERIFY(files.contains(QStringLiteral("shell/usb_updater_tool.h")));
    for (const QString& path : files) {
        QFile file(kSourceDir + QLatin1Char('/') + path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        forbidden += forbidden_includes(path, QString::fromUtf8(file.readAll()));
    }
    QVERIFY2(forbidden.isEmpty(), qPrintable(forbidden.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(LayeringTest)
#include "test_layering.moc"
