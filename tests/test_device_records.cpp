// What people and programs are shown of a device and its runs: device text escaped in every
// human-readable line and kept exact in JSON, the lines that name a unit, the records with their
// origin and reason, an append that fails part-way, the checksum line of sha256sum, and the
// standard streams guarded at start-up.

#include "cli/device_list.h"
#include "cli/run_report.h"
#include "platform/process_guards.h"
#include "production_line/report_confirmations.h"
#include "production_line/unit_display.h"
#include "upgrade/image_check.h"
#include "usb_link/device_text.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vk35r;

// Qt Test keeps the values of a data row as QVariants, so an enum used in addColumn and QFETCH has
// to be a declared metatype. The macro specialises a Qt template, so it stands outside any
// namespace and ahead of the first use.
Q_DECLARE_METATYPE(vk35r::UnitResult)
Q_DECLARE_METATYPE(vk35r::FailureReason)

class DeviceRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test, except that a slot whose name ends in _data fills
    // the table for the slot of the same name without the suffix. Renaming one of a pair without
    // the other leaves QFETCH with no column to read.
    void device_text_is_shown_escaped_data();
    void device_text_is_shown_escaped();
    void lines_name_a_unit_whole();
    void list_says_why_a_device_cannot_be_opened();
    void record_fields_data();
    void record_fields();
    void reason_words_data();
    void reason_words();
    void result_names_read_back();
    void failed_append_leaves_the_file_as_it_was();
    void append_after_a_line_cut_short();
    void report_says_which_units_confirmed_data();
    void report_says_which_units_confirmed();
    void checksum_argument_data();
    void checksum_argument();
    void closed_standard_streams_are_not_reused_data();
    void closed_standard_streams_are_not_reused();
};

namespace {

// A serial as the hostile device gives it: control bytes, invalid UTF-8, and text that would
// draw a false PASS line over the real one.
const QByteArray kForgedPass("\x1b[2K\rPASS 001:009\x07\n", 19);

// Whether `text` holds a character that a terminal acts on (C0 but the line break, DEL, C1).
bool has_control(const QString& text) {
    // The test runs on UTF-16 units of decoded text, so U+009B counts as a control while U+00A0,
    // the first unit past C1, does not. A carriage return counts. A line break is let through, so
    // callers that care about the number of lines must count them separately.
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\n')) ||
               (c.unicode() >= 0x7f && c.unicode() < 0xa0);
    });
}

// The serial goes through std::string with its length, so control bytes and NULs reach the code
// under test unchanged. The bus, address and port are fixed, which is why the expected lines below
// all begin with "001:009 port 1-4".
ListedDevice unit_with_serial(const QByteArray& serial) {
    return {{1, 9}, "VK35R", serial.toStdString(), "1-4", true};
}

// A USB layer that lists given devices and fails to open them with a given error.
class ListingLayer final : public UsbLayer {
public:
    std::vector<ListedDevice> devices;
    // Chooses how open_at fails: with text in it, open_at throws a UsbError carrying that text;
    // when empty, open_at returns a null handle, which the listing reports as a unit that left the
    // bus.
    std::string open_error;

    std::shared_ptr<DeviceHandle> open_first(std::uint16_t, std::uint16_t) override {
        return nullptr;
    }
    std::vector<ListedDevice> list(std::uint16_t, std::uint16_t) override { return devices; }
    // The address is ignored, so every unit gives the same failure. A test that wants one unit to
    // open and another to fail cannot get that from this layer.
    std::shared_ptr<DeviceHandle> open_at(std::uint16_t, std::uint16_t, BusAddress) override {
        if (!open_error.empty())
            throw UsbError(open_error, 0);
        return nullptr;
    }
};

// Builds a record from constants alone, so two calls with the same arguments give the same record.
// The exit status and error text follow the result: confirmed gives 0 and no error, anything else
// gives 1 and an error. The duration is not set here; run_line sets its own.
UnitRecord record_of(UnitResult result, FailureReason reason) {
    UnitRecord record;
    record.started = QDateTime(QDate(2026, 12, 15), QTime(18, 24, 24), Qt::UTC);
    record.image = QStringLiteral("firmware.bin");
    record.image_bytes = 3000;
    // Has the shape of a SHA-256 in lower-case hex, 64 digits, and must stay equal to the hash in
    // kImage, or the records made by run_line would count as runs of another image.
    record.image_sha256 = QString(64, QLatin1Char('a'));
    record.device = unit_with_serial(kForgedPass);
    record.outcome.result = result;
    record.outcome.reason = reason;
    record.outcome.exit_status = result == UnitResult::confirmed ? 0 : 1;
    if (result != UnitResult::confirmed)
        record.outcome.error = QStringLiteral("Upgrade data verification failed");
    return record;
}

// Runs `body` in a child process and returns its exit status, or -1 when it did not exit.
template <typename Body> int in_child(Body body) {
    // The bodies lower the file size limit, ignore a signal or close standard streams. In a child
    // these changes end with it and cannot disturb the tests that follow. _exit skips the exit
    // handlers and the flushing of stdio buffers, so output the parent had buffered before the
    // fork is not printed twice.
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    // The order of the conditions matters: after a failed fork `child` is -1, and waitpid(-1)
    // would wait for any child at all. A child killed by a signal also gives -1, which no body
    // returns, so it cannot pass for a result.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

void DeviceRecordsTest::device_text_is_shown_escaped_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("EMU001002") << QStringLiteral("EMU001002");
    QTest::newRow("escape sequence, CR, bell, line feed")
        << kForgedPass << QStringLiteral("\\x1b[2K\\x0dPASS 001:009\\x07\\x0a");
    // The length is given because a QByteArray made from a bare literal ends at the first NUL and
    // would hold only the "A".
    QTest::newRow("NUL and DEL") << QByteArray("A\0B\x7f", 4) << QStringLiteral("A\\x00B\\x7f");
    QTest::newRow("tab") << QByteArray("A\tB") << QStringLiteral("A\\x09B");
    // The literal is split because a hex escape takes in every hex digit that follows: written as
    // one, "\x9b2J" would be read as the escape \x9b2. The two bytes C2 9B decode to U+009B, and
    // it is the code point that is shown, not the bytes.
    QTest::newRow("C1 control, as UTF-8") << QByteArray("A\xc2\x9b"
                                                        "2J")
                                          << QStringLiteral("A\\x9b2J");
    // The same value as a raw byte is not valid UTF-8, yet it comes out as the same text as the
    // row above, since many terminals treat both forms as the start of a control sequence.
    QTest::newRow("C1 control, a lone byte") << QByteArray("A\x9b"
                                                           "2J")
                                             << QStringLiteral("A\\x9b2J");
    QTest::newRow("invalid byte") << QByteArray("A\xff"
                                                "B")
                                  << QStringLiteral("A\\xffB");
    // E2 82 are the first two bytes of a three-byte sequence such as E2 82 AC, the euro sign. With
    // the third missing, each byte is escaped by itself instead of being dropped or replaced by a
    // substitute character.
    QTest::newRow("sequence cut short") << QByteArray("A\xe2\x82") << QStringLiteral("A\\xe2\\x82");
    // C0 AF is a two-byte spelling of "/", which UTF-8 forbids. A lenient decoder would show a
    // slash; here both bytes have to stay visible.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QStringLiteral("\\xc0\\xaf");
    // ED A0 80 would decode to U+D800, half of a UTF-16 surrogate pair, which is not a character
    // of its own and so is invalid in UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QStringLiteral("\\xed\\xa0\\x80");
    QTest::newRow("valid UTF-8 stays")
        << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") << QStringLiteral("café € 😀");
    // A backslash is not escaped, so a serial with the four characters \x1b looks the same as one
    // with a real escape byte. Shown text therefore cannot be turned back into bytes; the exact
    // value is kept in JSON. Doubling the backslash would break the rule that text shown twice
    // does not change.
    QTest::newRow("backslash stays") << QByteArray("A\\x1b") << QStringLiteral("A\\x1b");
    // A USB string descriptor gives its length in one byte, at most 255. Less the two header bytes
    // that leaves 253, room for 126 whole UTF-16 units.
    const QByteArray longest(126, 'S');
    QTest::newRow("longest serial USB allows, whole") << longest << QString::fromLatin1(longest);
}

void DeviceRecordsTest::device_text_is_shown_escaped() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(shown_text(QByteArrayView(bytes)), shown);
    QVERIFY(!has_control(shown_text(QByteArrayView(bytes))));
    // Text that was shown once is shown the same again: an error that quotes it stays as it is.
    QCOMPARE(shown_text(shown), shown);
}

void DeviceRecordsTest::lines_name_a_unit_whole() {
    const ListedDevice unit = unit_with_serial(kForgedPass);
    const QString escaped = QStringLiteral("\\x1b[2K\\x0dPASS 001:009\\x07\\x0a");
    QCOMPARE(device_text(unit), QStringLiteral("001:009 port 1-4 VK35R (serial %1)").arg(escaped));
    // unit_words leaves out the product name and the brackets round the serial that device_text
    // has; the summary line below uses this shorter form.
    QCOMPARE(unit_words(unit), QStringLiteral("001:009 port 1-4 serial %1").arg(escaped));
    // Port and serial missing are shown as "-", so the words keep their places in the line. Bus
    // and address are padded to three digits: 2 and 3 give 002:003.
    QCOMPARE(unit_words(ListedDevice{{2, 3}, {}, {}, {}, false}),
             QStringLiteral("002:003 port - serial -"));
    QCOMPARE(device_ids_text(), QStringLiteral("0483:2025"));
    // The result line: one line, the serial escaped and never read as a place for a value.
    UnitRecord record;
    // The result and reason keep their defaults, which must read as a failure: a record that
    // nobody filled in may not print PASS. The 1200 ms are shown as 1.2 s.
    record.device = unit;
    record.duration_ms = 1200;
    // The error text holds a line break of its own. It must come out as \x0a, because the summary
    // is one line and a raw break would let the rest of the error pass for another unit's line.
    record.outcome.error = QStringLiteral("no device at 001:009; attached:\n  001:002");
    QCOMPARE(summary_line(record),
             QStringLiteral("FAIL 001:009 port 1-4 serial %1 1.2 s: the run failed (other): no "
                            "device at 001:009; attached:\\x0a  001:002\n")
                 .arg(escaped));
    // The serial holds what QString::arg takes for placeholders. Were the line built by chained
    // arg calls, the values put in after the serial would land inside it. The error set above is
    // still in the record, and a PASS line leaves it out.
    record.device.serial = "A%1B%2";
    record.outcome.result = UnitResult::confirmed;
    QCOMPARE(summary_line(record), QStringLiteral("PASS 001:009 port 1-4 serial A%1B%2 1.2 s\n"));
    // --list: one line per unit; --list --json: the exact string.
    const QString lines = device_list_text({unit, unit_with_serial("EMU2")});
    // has_control lets line breaks through, so this count is what catches a raw line break from
    // the forged serial: two units give exactly two.
    QCOMPARE(lines.count(QLatin1Char('\n')), 2);
    QVERIFY(!has_control(lines));
    // JSON is for programs, so here the serial must read back byte for byte, control characters
    // included, and not in the escaped form that people see.
    const QJsonArray listed = QJsonDocument::fromJson(device_list_json({unit}).toUtf8()).array();
    QCOMPARE(listed.at(0)[QStringLiteral("serial")].toString(), QString::fromUtf8(kForgedPass));
    // DEL and the C1 controls, which JSON lets stand, are escaped too: the listing and the record
    // show no control character, and still read back to the exact text.
    const QByteArray c1 = "A\x7f"
                          "B\xc2\x9b"
                          "2J";
    const QString json = device_list_json({unit_with_serial(c1)});
    QVERIFY2(json.contains(QLatin1String("\"A\\u007fB\\u009b2J\"")), qPrintable(json));
    QVERIFY(!has_control(json.chopped(1)));
    QCOMPARE(QJsonDocument::fromJson(json.toUtf8()).array().at(0)[QStringLiteral("serial")],
             QString::fromUtf8(c1));
    UnitRecord with_c1;
    with_c1.device = unit_with_serial(c1);
    // The station name also holds a DEL, to show that the escaping covers the whole line and not
    // only the text that came from the device.
    const QByteArray line = report_line(with_c1, {QStringLiteral("h"), QStringLiteral("bay\x7f")});
    QVERIFY2(!has_control(QString::fromUtf8(line.chopped(1))), line.constData());
    QCOMPARE(QJsonDocument::fromJson(line).object()[QStringLiteral("serial")],
             QString::fromUtf8(c1));
    QCOMPARE(QJsonDocument::fromJson(line).object()[QStringLiteral("station")],
             QStringLiteral("bay\x7f"));
}

void DeviceRecordsTest::list_says_why_a_device_cannot_be_opened() {
    ListingLayer usb;
    // The units are given in the wrong order, address 3 before 2, so that sorted_devices has work
    // to do. The one marked false has no product or serial, and is the one whose line must carry a
    // reason.
    usb.devices = {{{1, 3}, {}, {}, "1-2", false}, {{1, 2}, "VK35R", "A1", "1-1", true}};
    // Only the middle of this text may reach the list: the lead-in up to "failed: " repeats what
    // the line already says, and the advice after the error is replaced by a pointer to
    // --diagnose.
    usb.open_error = "opening USB device 0483:2025 failed: LIBUSB_ERROR_ACCESS (Access denied "
                     "(insufficient permissions)). On Linux, install the rule.";
    const std::vector<ListedDevice> sorted = sorted_devices(usb);
    QCOMPARE(device_list_text(sorted, open_failures(usb, sorted)),
             QStringLiteral("001:002 port 1-1 VK35R (serial A1)\n"
                            "001:003 port 1-2: cannot be opened: LIBUSB_ERROR_ACCESS (Access "
                            "denied (insufficient permissions)); 'vk35r-upgrade --diagnose' tells "
                            "how to fix it\n"));
    // The sorted list from before is used again, as it would be if the unit went away between
    // being listed and being opened. open_at now returns null instead of throwing.
    usb.open_error.clear(); // now gone from the bus
    QCOMPARE(device_list_text(sorted, open_failures(usb, sorted)),
             QStringLiteral("001:002 port 1-1 VK35R (serial A1)\n"
                            "001:003 port 1-2: cannot be opened: it left the bus while it was "
                            "listed\n"));
}

void DeviceRecordsTest::record_fields_data() {
    QTest::addColumn<UnitResult>("result");
    QTest::addColumn<FailureReason>("reason");
    QTest::addColumn<QVariant>("named"); // the record's reason: a string, or null
    // The reason given is `other`, yet the record must hold null: a confirmed unit has no reason,
    // whatever the outcome still carries.
    QTest::newRow("confirmed") << UnitResult::confirmed << FailureReason::other << QVariant();
    QTest::newRow("no answer") << UnitResult::failed << FailureReason::no_answer
                               << QVariant(QStringLiteral("no_answer"));
    QTest::newRow("rejected") << UnitResult::failed << FailureReason::rejected
                              << QVariant(QStringLiteral("rejected"));
    QTest::newRow("left the bus") << UnitResult::failed << FailureReason::left_bus
                                  << QVariant(QStringLiteral("left_bus"));
    // A failure always names a reason in its record, so `none` is written as "other".
    QTest::newRow("failed without a reason")
        << UnitResult::failed << FailureReason::none << QVariant(QStringLiteral("other"));
    // The result outranks the reason here: for a stopped run, no_outcome is written as "stopped",
    // so that a reader does not take a run someone stopped for a crash.
    QTest::newRow("stopped by a signal before it could say so")
        << UnitResult::stopped << FailureReason::no_outcome << QVariant(QStringLiteral("stopped"));
}

void DeviceRecordsTest::record_fields() {
    QFETCH(UnitResult, result);
    QFETCH(FailureReason, reason);
    QFETCH(QVariant, named);
    const QByteArray line =
        report_line(record_of(result, reason), {QStringLiteral("host-7"), QStringLiteral("bay 3")});

    QVERIFY(line.endsWith('\n'));
    // The serial ends in a line feed. A count of one shows that it was escaped inside the JSON
    // string, which matters because readers split the file at line breaks.
    QCOMPARE(line.count('\n'), 1);
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    // The full set of fields is compared, so adding, dropping or renaming one fails here.
    // QJsonObject::keys() gives its keys sorted, hence the sort of the expected list.
    QStringList keys{"time",         "tool_version", "host",
                     "station",      "image",        "image_bytes",
                     "image_sha256", "bus",          "address",
                     "port",         "serial",       "result",
                     "reason",       "error",        "bytes_sent",
                     "duration_ms",  "exit_status",  "serial_confirmed_before"};
    keys.sort();
    QCOMPARE(record.keys(), keys);
    QCOMPARE(record[QStringLiteral("host")].toString(), QStringLiteral("host-7"));
    QCOMPARE(record[QStringLiteral("station")].toString(), QStringLiteral("bay 3"));
    // The record was given a bare file name. It is written as an absolute path taken from the
    // current directory, so the line still names the file when read from somewhere else.
    QCOMPARE(record[QStringLiteral("image")].toString(),
             QDir::current().absoluteFilePath(QStringLiteral("firmware.bin")));
    QCOMPARE(record[QStringLiteral("serial")].toString(), QString::fromUtf8(kForgedPass));
    // An invalid QVariant in the row stands for JSON null. isNull is checked by itself because
    // toString() would give an empty string for null and for a wrong type alike.
    if (named.isValid())
        QCOMPARE(record[QStringLiteral("reason")].toString(), named.toString());
    else
        QVERIFY(record[QStringLiteral("reason")].isNull());

    const RecordOrigin here = this_origin();
    QCOMPARE(here.host, QSysInfo::machineHostName());
    // Without a station name the host name stands in for it, so the field is filled either way.
    QCOMPARE(here.station, here.host);
    QCOMPARE(this_origin(QStringLiteral("bay 3")).station, QStringLiteral("bay 3"));
}

// Every reason's name in the records and its text for people, and the name read back; no name
// reads back as none, which a record never names.
void DeviceRecordsTest::reason_words_data() {
    QTest::addColumn<FailureReason>("reason");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<FailureReason>("read_back");
    // For rows where the name reads back as the reason it came from. The row for `none` is written
    // out because it does not: its name is empty, and an empty name reads back as `other`.
    const auto row = [](const char* tag, FailureReason reason, const char* name, const char* text) {
        QTest::newRow(tag) << reason << QString::fromLatin1(name) << QString::fromLatin1(text)
                           << reason;
    };
    QTest::newRow("none") << FailureReason::none << QString() << QString() << FailureReason::other;
    row("no_answer", FailureReason::no_answer, "no_answer", "no answer from the unit");
    row("rejected", FailureReason::rejected, "rejected", "the unit rejected the image");
    row("left_bus", FailureReason::left_bus, "left_bus", "the unit left the bus");
    row("usb_error", FailureReason::usb_error, "usb_error", "a USB request failed");
    row("not_found", FailureReason::not_found, "not_found", "the unit was not found");
    row("host_access", FailureReason::host_access, "host_access", "the host cannot open the unit");
    row("image", FailureReason::image, "image", "the image was refused");
    row("stopped", FailureReason::stopped, "stopped", "stopped");
    row("no_outcome", FailureReason::no_outcome, "no_outcome",
        "the run's process ended without saying how the run ended");
    row("restarted", FailureReason::restarted, "restarted",
        "confirmed earlier in this session; not flashed again");
    row("other", FailureReason::other, "other", "the run failed");
}

void DeviceRecordsTest::reason_words() {
    QFETCH(FailureReason, reason);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(FailureReason, read_back);
    QCOMPARE(reason_name(reason), name);
    QCOMPARE(reason_text(reason), text);
    QCOMPARE(reason_named(name), read_back);
}

void DeviceRecordsTest::result_names_read_back() {
    const std::pair<UnitResult, QString> results[] = {{UnitResult::confirmed, "confirmed"},
                                                      {UnitResult::failed, "failed"},
                                                      {UnitResult::stopped, "stopped"},
                                                      {UnitResult::skipped, "skipped"}};
    for (const auto& [result, name] : results) {
        QCOMPARE(result_name(result), name);
        QCOMPARE(result_named(name), std::optional(result));
    }
    // Names are matched exactly: a trailing space is enough for no result, and nothing is trimmed.
    QCOMPARE(result_named(QStringLiteral("confirmed ")), std::nullopt);
    QCOMPARE(result_named(QString()), std::nullopt);
    // Case counts too. Unlike result_named, which returns nothing for an unknown name,
    // reason_named falls back to `other`, so an unfamiliar reason does not make a record
    // unreadable.
    QCOMPARE(reason_named(QStringLiteral("No_answer")), FailureReason::other);
}

// The file size limit cuts the second line part-way, as a full disk would: the file keeps its
// first line alone, the failure is told, and the next line starts a line of its own.
void DeviceRecordsTest::failed_append_leaves_the_file_as_it_was() {
    const QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.jsonl"));
    const UnitRecord record = record_of(UnitResult::confirmed, FailureReason::none);
    QString error;
    {
        // The report lives only in this block, so it is closed before the file is read below and
        // before the child opens it again.
        const auto report = ReportFile::open(path, error);
        QVERIFY2(report, qPrintable(error));
        QVERIFY2(report->append(record, error), qPrintable(error));
    }
    // A file that cannot be opened gives an empty array, which the check after the lambda catches.
    // Otherwise the size limit below would be worked out from zero.
    const QByteArray first = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!first.isEmpty());

    const int status = in_child([&] {
        // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the
        // write fail with an error instead, which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        // The second record starts at first.size() and is as long as the first, far more than 40
        // bytes with its 64 hash digits. So 40 bytes are written before the limit stops the rest,
        // and there is a part to take back.
        const rlimit limit{rlim_t(first.size() + 40), rlim_t(first.size() + 40)};
        // The body answers by exit status, since a QVERIFY that failed in the child would not
        // reach the parent: 3 the limit was not set, 2 the report did not open, 1 the append
        // claimed success, 4 the error lacks the promise that the file is unchanged.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        QString failure;
        const auto report = ReportFile::open(path, failure);
        if (!report)
            return 2;
        if (report->append(record, failure))
            return 1;
        return failure.contains(QLatin1String("the file is left as it was")) ? 0 : 4;
    });
    QCOMPARE(status, 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte for byte: neither the 40 bytes that fitted nor a stray line break may remain.
    QCOMPARE(file.readAll(), first);
    file.close();

    // The limit died with the child, so this append has room. It shows that the failed one left
    // nothing that would spoil the next line.
    const auto report = ReportFile::open(path, error);
    QVERIFY2(report && report->append(record, error), qPrintable(error));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two lines and what follows the last line break
    for (const QByteArray& line : lines.first(2))
        QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
}

// A line cut short by something else (a crash, another program) stays as it is; the next record
// starts a line of its own.
void DeviceRecordsTest::append_after_a_line_cut_short() {
    const QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.jsonl"));
    // A record is much longer than 40 bytes, so the cut takes away the end of the JSON and the
    // line break.
    const QByteArray cut =
        report_line(record_of(UnitResult::confirmed, FailureReason::none)).left(40);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(cut) == cut.size());
    }
    QString error;
    const auto report = ReportFile::open(path, error);
    QVERIFY2(report, qPrintable(error));
    const UnitRecord record = record_of(UnitResult::failed, FailureReason::rejected);
    QVERIFY2(report->append(record, error), qPrintable(error));
    // The second append shows that the extra line break is added once, after the broken line, and
    // not before every record.
    QVERIFY2(report->append(record, error), qPrintable(error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), cut + '\n' + report_line(record) + report_line(record));
}

namespace {

// A fixed clock, passed to read_confirmations in place of the real time, so that the age of each
// line is exact whenever the tests run.
const QDateTime kNow(QDate(2026, 12, 15), QTime(18, 30, 0), Qt::UTC);
const RecordOrigin kOrigin{QStringLiteral("host-7"), QStringLiteral("bay 3")};
const CheckedImage kImage{QStringLiteral("firmware.bin"), 3000, QString(64, QLatin1Char('a'))};
constexpr std::chrono::seconds kWindow{30};

// The report line of a run of 1 s of the unit `serial` on `port` whose result came `ago_s`
// seconds before kNow, as kOrigin writes it for kImage, then changed by `change`.
QByteArray run_line(const char* serial, const char* port, UnitResult result, int ago_s,
                    const std::function<void(QJsonObject&)>& change = {}) {
    // Every result but confirmed gets the reason `rejected`, skipped and stopped included; the
    // rows using them turn on the result.
    UnitRecord record = record_of(
        result, result == UnitResult::confirmed ? FailureReason::none : FailureReason::rejected);
    record.device = {{1, 9}, "VK35R", serial, port, true};
    record.duration_ms = 1000;
    // A record stores its start and duration, not its end. Starting 1000 ms earlier puts the end
    // at kNow - ago_s: for 5, the run starts at 18:29:54 and ends at 18:29:55.
    record.started = kNow.addSecs(-ago_s).addMSecs(-1000);
    const QByteArray line = report_line(record, kOrigin);
    // Without a change the line is returned just as report_line wrote it. With one it is parsed,
    // altered and written again, which may lay out the text differently but leaves the other
    // fields as they were.
    if (!change)
        return line;
    QJsonObject object = QJsonDocument::fromJson(line).object();
    change(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

const auto kConfirmed = UnitResult::confirmed;

} // namespace

void DeviceRecordsTest::report_says_which_units_confirmed_data() {
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QStringList>("confirmed"); // "SERIAL PORT"
    // Counts the lines that could not be believed; the next column is the number of the first of
    // them, counted from 1, or 0 when there are none. Sound records that merely do not apply are
    // not counted.
    QTest::addColumn<qint64>("untrusted");
    QTest::addColumn<qint64>("first_untrusted");
    const QByteArray good = run_line("S1", "1-1", kConfirmed, 5);
    const QStringList s1{QStringLiteral("S1 1-1")};

    QTest::newRow("within the window") << good << s1 << qint64(0) << qint64(0);
    // 31 seconds is one more than kWindow. The record is sound but too old, so it confirms nothing
    // and is not untrusted either.
    QTest::newRow("after the window")
        << run_line("S1", "1-1", kConfirmed, 31) << QStringList{} << qint64(0) << qint64(0);
    // S1 was confirmed and then failed, so it drops out; S2 was stopped and then confirmed, so it
    // stays. An earlier confirmation does not outlive a later run.
    QTest::newRow("the last run of each unit decides")
        << run_line("S1", "1-1", kConfirmed, 10) + run_line("S1", "1-1", UnitResult::failed, 5) +
               run_line("S2", "1-2", UnitResult::stopped, 10) + run_line("S2", "1-2", kConfirmed, 5)
        << QStringList{QStringLiteral("S2 1-2")} << qint64(0) << qint64(0);
    QTest::newRow("a skip says nothing new")
        << good + run_line("S1", "1-1", UnitResult::skipped, 2) << s1 << qint64(0) << qint64(0);
    // A unit is known by serial and port together, so a run on one port says nothing about the
    // same serial on another.
    QTest::newRow("one serial on two ports")
        << good + run_line("S1", "1-2", kConfirmed, 5)
        << QStringList{QStringLiteral("S1 1-1"), QStringLiteral("S1 1-2")} << qint64(0)
        << qint64(0);
    // Each line differs in one field only, so each of the three has to be compared for the list to
    // stay empty.
    QTest::newRow("another station, host or image")
        << run_line(
               "S1", "1-1", kConfirmed, 5,
               [](QJsonObject& o) { o[QStringLiteral("station")] = QStringLiteral("bay 4"); }) +
               run_line(
                   "S1", "1-1", kConfirmed, 5,
                   [](QJsonObject& o) { o[QStringLiteral("host")] = QStringLiteral("host-8"); }) +
               run_line("S1", "1-1", kConfirmed, 5,
                        [](QJsonObject& o) {
                            o[QStringLiteral("image_sha256")] = QString(64, QLatin1Char('b'));
                        })
        << QStringList{} << qint64(0) << qint64(0);
    QTest::newRow("a unit without a serial")
        << run_line("", "1-1", kConfirmed, 5) << QStringList{} << qint64(0) << qint64(0);
    QTest::newRow("text that is not a record")
        << QByteArray(
               "not JSON\n[1,2]\n{}\n\n{\"time\":\"yesterday\",\"result\":\"confirmed\"}\n") +
               good
        << s1 << qint64(5) << qint64(1);
    QTest::newRow("a record that contradicts itself")
        << good +
               run_line("S2", "1-2", kConfirmed, 5,
                        [](QJsonObject& o) { o[QStringLiteral("port")] = 12; }) +
               run_line("S3", "1-3", kConfirmed, 5,
                        [](QJsonObject& o) { o[QStringLiteral("duration_ms")] = -1; }) +
               run_line("S4", "1-4", kConfirmed, 5,
                        [](QJsonObject& o) { o[QStringLiteral("image_bytes")] = 2999; }) +
               run_line("S5", "1-5", kConfirmed, 5,
                        [](QJsonObject& o) { o[QStringLiteral("serial")] = 5; })
        << s1 << qint64(4) << qint64(2);
    // A negative age puts the end an hour after kNow. Without this check such a record would look
    // recent for as long as the clock had not caught up.
    QTest::newRow("a result in the future")
        << good + run_line("S2", "1-2", kConfirmed, -3600) << s1 << qint64(1) << qint64(2);
    // The long line is valid JSON and is refused for its length alone. Reading must pick up again
    // at the next line, or the good record would be lost.
    QTest::newRow("a line longer than any record")
        << run_line("S2", "1-2", kConfirmed, 5,
                    [](QJsonObject& o) {
                        o[QStringLiteral("error")] = QString(100000, QLatin1Char('x'));
                    }) +
               good
        << s1 << qint64(1) << qint64(1);
    QTest::newRow("the last line cut short")
        << good + run_line("S2", "1-2", kConfirmed, 5).chopped(30) << s1 << qint64(1) << qint64(2);
    // Only the line break is missing and the JSON is whole, but a line that was never ended may
    // not have been written to its end, so it is not believed.
    QTest::newRow("a whole record without its line break")
        << run_line("S2", "1-2", kConfirmed, 5).chopped(1) << QStringList{} << qint64(1)
        << qint64(1);
}

void DeviceRecordsTest::report_says_which_units_confirmed() {
    QFETCH(QByteArray, report);
    QFETCH(QStringList, confirmed);
    QFETCH(qint64, untrusted);
    QFETCH(qint64, first_untrusted);
    const QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.jsonl"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(report) == report.size());
    }
    const ReportedConfirmations found = read_confirmations(path, kImage, kOrigin, kWindow, kNow);
    QStringList units;
    for (const ReportedConfirmation& unit : found.confirmed) {
        units.append(QStringLiteral("%1 %2").arg(QString::fromStdString(unit.serial),
                                                 QString::fromStdString(unit.port)));
        // Every row that expects a confirmation must make it with an age of 5 seconds, or this
        // fails. It also shows that the end is worked out as start plus duration.
        QCOMPARE(unit.ended, kNow.addSecs(-5));
    }
    // The order in which units are returned is left open; the lists in the rows have to be in
    // sorted order.
    units.sort();
    QCOMPARE(units, confirmed);
    QCOMPARE(found.untrusted, untrusted);
    QCOMPARE(found.first_untrusted_line, first_untrusted);
    // Lines that cannot be believed are counted and are not an error: the error stays empty as
    // long as the file itself could be read.
    QCOMPARE(found.error, QString());
}

void DeviceRecordsTest::checksum_argument_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("expected"); // the hash, or the start of the error
    // One upper-case digit among 64, to show that upper case is accepted and that the hash is
    // returned in lower case, ready for comparison.
    const QString hash = QString(63, QLatin1Char('a')) + QLatin1Char('B');
    const QString lower = hash.toLower();
    QTest::newRow("digits alone") << hash << "firmware.bin" << lower;
    QTest::newRow("sha256sum line") << hash + "  firmware.bin"
                                    << "firmware.bin" << lower;
    QTest::newRow("sha256sum binary line") << hash + " *firmware.bin"
                                           << "firmware.bin" << lower;
    // Only the last part of each path is compared, so a checksum line made in another directory
    // still fits the image.
    QTest::newRow("line made elsewhere") << hash + "  dist/firmware.bin"
                                         << "/srv/images/firmware.bin" << lower;
    // The name runs to the end of the line; splitting at spaces would leave "my".
    QTest::newRow("name with spaces") << hash + "  my firmware.bin"
                                      << "my firmware.bin" << lower;
    QTest::newRow("line of another file")
        << hash + "  other.bin"
        << "firmware.bin"
        << "error: --sha256 gives the SHA-256 of other.bin, not of firmware.bin.";
    // sha256sum puts two characters between hash and name, a space and then a space or "*". With
    // just one the line is not in its format and is refused, not guessed at.
    QTest::newRow("one space") << hash + " firmware.bin"
                               << "firmware.bin"
                               << "error: --sha256 takes the 64 hexadecimal digits";
    QTest::newRow("too short") << hash.left(63) << "firmware.bin"
                               << "error: --sha256 takes the 64 hexadecimal digits";
    QTest::newRow("not hex") << QString(64, QLatin1Char('g')) << "firmware.bin"
                             << "error: --sha256 takes the 64 hexadecimal digits";
    // What was given is quoted escaped: it cannot drive the terminal the error goes to.
    QTest::newRow("escape sequence quoted escaped")
        << QStringLiteral("\x1b]0;owned\x07") << "firmware.bin"
        << "error: --sha256 takes the 64 hexadecimal digits of the image's SHA-256, or the line "
           "sha256sum writes for it, not '\\x1b]0;owned\\x07'.";
    QTest::newRow("line of a file named with a line break")
        << hash + "  other\x0d.bin"
        << "firmware\x1b.bin"
        << "error: --sha256 gives the SHA-256 of other\\x0d.bin, not of firmware\\x1b.bin.";
}

void DeviceRecordsTest::checksum_argument() {
    QFETCH(QString, value);
    QFETCH(QString, image);
    QFETCH(QString, expected);
    QString error;
    const std::optional<QString> hash = expected_sha256(value, image, error);
    // The start of `expected` tells which outcome a row wants. mid(7) removes the seven characters
    // of "error: ", and since only the beginning is compared, a row may give just the first part
    // of a message.
    if (expected.startsWith(QLatin1String("error: "))) {
        QVERIFY(!hash);
        QVERIFY2(error.startsWith(expected.mid(7)), qPrintable(error));
    } else {
        QVERIFY2(hash, qPrintable(error));
        QCOMPARE(*hash, expected);
    }
}

void DeviceRecordsTest::closed_standard_streams_are_not_reused_data() {
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("output") << QList<int>{STDOUT_FILENO};
    QTest::newRow("all three") << QList<int>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    QTest::newRow("input and error") << QList<int>{STDIN_FILENO, STDERR_FILENO};
}

// With the guards, a report opened after start-up never takes a standard stream's descriptor,
// and what is printed goes nowhere instead of into it.
void DeviceRecordsTest::closed_standard_streams_are_not_reused() {
    QFETCH(QList<int>, closed);
    const QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.jsonl"));
    // Run in a child because it closes the standard streams, which the test program itself needs
    // for its output.
    const int status = in_child([&] {
        for (const int fd : closed)
            ::close(fd);
        // Called after the streams are closed and before any file is opened. Were the report
        // opened first, it would get the lowest free descriptor, for instance 1, and everything
        // printed would end up in it.
        apply_process_guards();
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            if (::fcntl(fd, F_GETFD) == -1)
                return 1;
        QString error;
        const auto report = ReportFile::open(path, error);
        if (!report)
            return 2;
        // open returns the lowest free descriptor, so a number above 2 shows that all three
        // standard ones are still taken.
        const int opened = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        if (opened <= STDERR_FILENO)
            return 3;
        // Writing to the streams that had been closed must work, as the program will print to them
        // unawares. Input is let off because a descriptor opened for reading only refuses a write.
        for (const int fd : closed)
            if (::write(fd, "log line\n", 9) < 0 && fd != STDIN_FILENO)
                return 4;
        return 0;
    });
    QCOMPARE(status, 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Opening the report created the file but put nothing in it, and none of the "log line" text
    // reached it.
    QCOMPARE(file.readAll(), QByteArray());
}

// Supplies a main with a QCoreApplication and no GUI, so the tests run without a display. The
// class is declared in this source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(DeviceRecordsTest)
#include "test_device_records.moc"
