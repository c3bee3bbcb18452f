/*
 * Loads firmware files through a scripted file dialog and checks what the window keeps of them. A
 * test queues a path as the dialog's answer, calls select_firmware_file() and compares the image,
 * the path field, the log and the upgrade button. Where a selection must change nothing, these
 * four are captured together before and after. The files are real ones in a temporary directory,
 * including some that are not regular files.
 */
#include "tool_fixture.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace vk35r;
using namespace vk35r::testing;

namespace {

// Returns the path of the new file, which is closed and complete by then. A failure or a short
// write ends the whole test program through qFatal, so callers need not check.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the test file %s", qPrintable(path));
    return path;
}

// Makes something at `dir`/`name` that is not a regular file, of the kind named, and returns
// the path to choose: "missing" makes nothing, "device" returns a device node.
QString make_special(const QTemporaryDir& dir, const QString& kind, const QString& name) {
    const QString path = dir.filePath(name);
    // The POSIX calls below take the name as bytes in the file system's encoding, not as a
    // QString.
    const QByteArray native = QFile::encodeName(path);
    // Stays true for "missing", which matches no branch: the path is returned with nothing behind
    // it.
    bool made = true;
    if (kind == QLatin1String("directory")) {
        made = QDir(dir.path()).mkdir(name);
    } else if (kind == QLatin1String("fifo")) {
        made = ::mkfifo(native.constData(), 0600) == 0;
    } else if (kind == QLatin1String("link to a fifo")) {
        // The FIFO gets a name of its own, and the path returned is the link to it.
        const QString target = dir.filePath(QStringLiteral("target.fifo"));
        made =
            ::mkfifo(QFile::encodeName(target).constData(), 0600) == 0 && QFile::link(target, path);
    } else if (kind == QLatin1String("socket")) {
        // Starts zeroed, and the copy leaves the last byte of the path alone, so the path is
        // always terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, native.constData(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding is what creates the socket's entry in the directory; closing the descriptor
        // afterwards does not remove it.
        made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
    } else if (kind == QLatin1String("device")) {
        // Nothing is created, so the directory and the name play no part.
        return QStringLiteral("/dev/zero");
    }
    if (!made)
        qFatal("cannot make the %s %s", qPrintable(kind), qPrintable(path));
    return path;
}

// Loads `path` through the file dialog.
void choose(ToolFixture& fixture, const QString& path) {
    // The dialog takes its answer from this queue, so it has to be filled before the selection
    // starts. With nothing queued, the dialog acts as if it were cancelled.
    fixture.dialogs.file_answers.push_back(path);
    fixture.tool->select_firmware_file();
}

// What a selection may change, taken whole so that a selection that must change nothing can be
// compared with the state before it.
struct Selection {
    // Unset means that nothing was loaded, which is different from a loaded file of zero bytes.
    std::optional<QByteArray> image;
    QString path;
    QStringList log;
    bool enabled = false;

    // Compares all four members, so a single differing log line or button state is enough to fail.
    bool operator==(const Selection&) const = default;
};

Selection selection_of(const ToolFixture& fixture) {
    return {fixture.tool->firmware_data, fixture.tool->file_path->text(), fixture.log_lines(),
            fixture.tool->upgrade_btn->isEnabled()};
}

// Shown by QCOMPARE when two selections differ.
char* toString(const Selection& selection) {
    const QString image = selection.image ? QString::fromLatin1(selection.image->toHex(' '))
                                          : QStringLiteral("<none>");
    const QString text =
        QStringLiteral("image: %1; path: %2; button %3; log: [%4]")
            .arg(image, selection.path,
                 selection.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"),
                 selection.log.join(QStringLiteral(" | ")));
    // Qt Test frees the returned text with delete[], which fits the allocation made by qstrdup.
    return qstrdup(text.toUtf8().constData());
}

} // namespace

class FirmwareFileTest : public QObject {
    Q_OBJECT

private slots:
    void cancel_changes_nothing_data();
    void cancel_changes_nothing();
    void loads_chosen_file_data();
    void loads_chosen_file();
    void empty_file_enables_button_but_start_refuses();
    void unreadable_file_keeps_earlier_state_data();
    void unreadable_file_keeps_earlier_state();
    void second_file_replaces_first();
    void reads_binary_content_exactly();
};

void FirmwareFileTest::cancel_changes_nothing_data() {
    QTest::addColumn<bool>("loaded_before");
    QTest::newRow("nothing loaded") << false;
    QTest::newRow("a file loaded") << true;
}

// Run with and without an earlier file, since a cancelled dialog must neither set an image nor
// clear one.
void FirmwareFileTest::cancel_changes_nothing() {
    QFETCH(bool, loaded_before);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ToolFixture fixture;
    if (loaded_before)
        choose(fixture, write_file(dir, QStringLiteral("a.bin"), "firmware"));
    const Selection before = selection_of(fixture);

    // Called without a queued answer, which is the cancellation.
    fixture.tool->select_firmware_file();

    QCOMPARE(fixture.dialogs.file_dialog_title, QStringLiteral("Select Firmware File"));
    QCOMPARE(fixture.dialogs.file_dialog_filters,
             QStringLiteral("Bin File (*.bin);;All Files (*.*)"));
    QCOMPARE(selection_of(fixture), before);
    QVERIFY(fixture.dialogs.boxes.empty());
}

void FirmwareFileTest::loads_chosen_file_data() {
    QTest::addColumn<int>("attached");
    QTest::newRow("with a device") << 1;
    QTest::newRow("without a device") << 0;
}

void FirmwareFileTest::loads_chosen_file() {
    QFETCH(int, attached);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray content = "\x11\x22\x33\x44 a firmware image";
    const QString path = write_file(dir, QStringLiteral("image.bin"), content);
    ToolFixture fixture(attached);
    // Taken first because the startup search has logged a line already, whose text depends on
    // whether a device is attached.
    const QStringList log_before = fixture.log_lines();

    choose(fixture, path);

    QCOMPARE(fixture.tool->firmware_data, std::optional<QByteArray>(content));
    QCOMPARE(fixture.tool->file_path->text(), path);
    const QStringList loaded{QStringLiteral("Firmware file loaded: ") + path};
    QCOMPARE(fixture.log_lines(), log_before + loaded);
    // Loading a file enables the button only if a device was found before.
    QCOMPARE(fixture.tool->upgrade_btn->isEnabled(), attached > 0);
    QVERIFY(fixture.dialogs.boxes.empty());
}

// A file of zero bytes loads like any other and enables the button; the emptiness is noticed only
// when the upgrade is started.
void FirmwareFileTest::empty_file_enables_button_but_start_refuses() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = write_file(dir, QStringLiteral("empty.bin"), {});
    ToolFixture fixture;

    choose(fixture, path);
    QCOMPARE(fixture.tool->firmware_data, std::optional<QByteArray>(QByteArray()));
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
    const QStringList log = fixture.log_lines();
    QCOMPARE(log.last(), QStringLiteral("Firmware file loaded: ") + path);

    fixture.tool->upgrade_btn->click();

    QCOMPARE(fixture.dialogs.boxes.size(), 1u);
    QCOMPARE(fixture.dialogs.boxes[0].kind, QStringLiteral("warning"));
    QCOMPARE(fixture.dialogs.boxes[0].text, QStringLiteral("Please select a firmware file"));
    QVERIFY(!fixture.tool->run_active());
    // The refused start leaves no trace in the log.
    QCOMPARE(fixture.log_lines(), log);
    // Both calls belong to the startup search, so the refused start did not touch the device.
    QCOMPARE(fixture.device().calls(), (std::vector<std::string>{"open", "close"}));
}

void FirmwareFileTest::unreadable_file_keeps_earlier_state_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("loaded_before");
    QTest::addColumn<QString>("reason");
    // Every failure reaches root as well, unlike a missing permission. Only a regular file is
    // read: a FIFO would block the window, and a device node such as /dev/zero never ends.
    const QString irregular = QStringLiteral("not a regular file");
    QTest::newRow("directory, nothing loaded") << "directory" << false << irregular;
    QTest::newRow("directory, a file loaded") << "directory" << true << irregular;
    // The text of the system's own error for a path that does not exist.
    QTest::newRow("vanished, nothing loaded") << "missing" << false << "No such file or directory";
    QTest::newRow("vanished, a file loaded") << "missing" << true << "No such file or directory";
    QTest::newRow("FIFO") << "fifo" << true << irregular;
    QTest::newRow("link to a FIFO") << "link to a fifo" << true << irregular;
    QTest::newRow("device node") << "device" << true << irregular;
    QTest::newRow("socket") << "socket" << true << irregular;
}

// A failed load shows one error box and keeps the earlier image, path, log and button state.
void FirmwareFileTest::unreadable_file_keeps_earlier_state() {
    QFETCH(QString, kind);
    QFETCH(bool, loaded_before);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Created under another name than good.bin, so the file loaded earlier stays intact.
    const QString path = make_special(dir, kind, QStringLiteral("special.bin"));
    ToolFixture fixture;
    if (loaded_before)
        choose(fixture, write_file(dir, QStringLiteral("good.bin"), "good image"));
    const Selection before = selection_of(fixture);

    choose(fixture, path);

    QCOMPARE(fixture.dialogs.boxes.size(), 1u);
    QCOMPARE(fixture.dialogs.boxes[0].kind, QStringLiteral("error"));
    QCOMPARE(fixture.dialogs.boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(fixture.dialogs.boxes[0].text, QStringLiteral("File reading failed: ") + reason);
    // Includes the log: the failure is reported in the box alone.
    QCOMPARE(selection_of(fixture), before);
}

// The second image is shorter than the first, so bytes left over from the first would show. Its
// name ends in .img, which the *.bin filter does not list.
void FirmwareFileTest::second_file_replaces_first() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = write_file(dir, QStringLiteral("first.bin"), "a longer first image");
    const QString second = write_file(dir, QStringLiteral("second.img"), "short");
    ToolFixture fixture;
    const QStringList log_before = fixture.log_lines();

    choose(fixture, first);
    choose(fixture, second);

    QCOMPARE(fixture.tool->firmware_data, std::optional<QByteArray>("short"));
    QCOMPARE(fixture.tool->file_path->text(), second);
    const QStringList loaded{QStringLiteral("Firmware file loaded: ") + first,
                             QStringLiteral("Firmware file loaded: ") + second};
    // Both loads stay in the log, although only the second image is kept.
    QCOMPARE(fixture.log_lines(), log_before + loaded);
    QVERIFY(fixture.tool->upgrade_btn->isEnabled());
}

void FirmwareFileTest::reads_binary_content_exactly() {
    QByteArray content;
    // Covers every byte value once, including zero and those above 127.
    for (int byte = 0; byte < 256; ++byte)
        content.append(static_cast<char>(byte));
    // Line ends of every kind and an end-of-file mark must pass untranslated.
    content += QByteArray("\r\n\n\r\x1A\x00\r\n", 8);
    // Doubles the 256 + 8 bytes to 528, so that zero bytes and the end-of-file mark stand in the
    // middle of the data; a read that stopped at one of them would come out short.
    content += content;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = write_file(dir, QStringLiteral("binary.bin"), content);
    ToolFixture fixture;

    choose(fixture, path);

    QVERIFY(fixture.tool->firmware_data.has_value());
    // Compared before the content, so a truncated or expanded read is reported by its length.
    QCOMPARE(fixture.tool->firmware_data->size(), content.size());
    QCOMPARE(*fixture.tool->firmware_data, content);
}

// The tests use real widgets, so a full QApplication is created.
QTEST_MAIN(FirmwareFileTest)
#include "test_firmware_file.moc"
