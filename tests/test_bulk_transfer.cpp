/*
 * Drives the tool's bulk read, bulk write and endpoint search, and a chunked write loop on its
 * own, against a fake USB device that answers from a script. TransferFixture attaches the device,
 * sets a run's fields by hand and notes how long the log and the call record already are, so that
 * a test sees just what its own transfer added. Table rows pair scripted answers with the expected
 * bytes, log lines and device calls; the failure tables add the error text. Answers have to be
 * scripted before the transfer starts, because it runs to its end within the one call.
 * BrokenHandle and a null handle cover errors that do not come from the USB layer.
 */
#include "usb_link/chunked_write.h"
#include "view_fixture.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vk35r;
using namespace vk35r::testing;

using Answers = std::vector<Answer>;
using Endpoints = std::vector<EndpointDescriptor>;
// Both vector types are columns of the data tables below. The macro has to stand at global scope,
// so it cannot move into the unnamed namespace.
Q_DECLARE_METATYPE(Answers)
Q_DECLARE_METATYPE(Endpoints)

namespace {

// Transfer types as the low two bits of bmAttributes in a USB endpoint descriptor encode them.
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kIsochronous = 0x01;

// "\nRetrying ..." is one log message whose text starts on the line after the stamp.
QStringList retry_line(const QString& text) {
    // Gives two entries for one message: the stamped line is empty, and the text follows without a
    // stamp. Being a list, it can be joined with + to what the other helpers return.
    return {QString(), QStringLiteral("<unstamped>") + text};
}

// `received` is the running total of the reply, not the size of one transfer: 2 bytes and then 2
// more log 2 and then 4. The text has to match the tool's log letter for letter.
QStringList read_line(int received) {
    return {QStringLiteral("Read Data: lenth=%1 bytes").arg(received)};
}

// Closes a read that gives up without an exception and hands back what it has, possibly nothing.
QStringList warning_line(int received, int expected) {
    return {QStringLiteral("Warning: Maximum retry attempts reached, received %1/%2 bytes")
                .arg(received)
                .arg(expected)};
}

QStringList progress_line(const QString& text) {
    return {QStringLiteral("Write Progress: ") + text};
}

// Makes bytes that give away a chunk sent twice, left out or out of order. 13 is odd, so i * 13
// runs through 256 different values before it repeats, and i / 256 shifts each further block by
// one: bytes 0, 256 and 1024 are 0, 1 and 4.
QByteArray pattern(qsizetype size) {
    // Left unfilled, since the loop sets each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + i / 256) % 256);
    return bytes;
}

// Converts the fake's call record so that QCOMPARE can compare it with a table column and show the
// entry that differs.
QStringList as_strings(const std::vector<std::string>& calls) {
    QStringList strings;
    for (const std::string& call : calls)
        strings.append(QString::fromStdString(call));
    return strings;
}

// The tool with a device attached and a run's fields set up as the upgrade run sets them, so
// that the transfers can be called directly on the UI thread.
struct TransferFixture {
    // The default total is that of a run with a 1024-byte image: two 12-byte frames and the image,
    // 12 + 12 + 1024 = 1048.
    explicit TransferFixture(qint64 total_size = 1048, qint64 total_sent = 0) {
        tool->run_device = tool->current_device();
        // Opened as by the first call of a run, so that the transfers' calls stand alone.
        tool->run_device->kernel_driver_active(0);
        // Set by hand, so no endpoint search shows up among the calls. Bit 7 marks the IN
        // direction, which is why a halt is cleared on 0x81 after a read and on 0x01 after a
        // write.
        tool->in_ep = 0x81;
        tool->out_ep = 0x01;
        tool->total_size = total_size;
        tool->total_sent = total_sent;
        fixture.view.progress_total = static_cast<int>(total_size);
        // Both marks are taken last. Taken before the handle is opened above, they would let the
        // opening show up in new_calls() and break each row's exact list.
        log_before = static_cast<int>(fixture.log_lines().size());
        calls_before = fixture.device().calls().size();
    }

    // Each answer serves one bulk read, in order. A read beyond the end of the script times out,
    // which the rows that end in silence rely on.
    void script_reads(const Answers& answers) {
        for (const Answer& answer : answers)
            device().script_read(answer);
    }
    // Each answer serves one bulk write, in order. Unlike a read, a write beyond the end of the
    // script is accepted whole, so a row without answers describes a device that takes everything.
    void script_writes(const Answers& answers) {
        for (const Answer& answer : answers)
            device().script_write(answer);
    }

    // What the transfers added to the log and to the device's calls.
    QStringList new_log() const { return fixture.log_lines().mid(log_before); }
    // An entry names the operation and then the size asked for, not the size moved, or the
    // endpoint: a read of 4 that brings 2 bytes is still "read 4".
    QStringList new_calls() const {
        return as_strings(fixture.usb.attached.front()->calls())
            .mid(static_cast<qsizetype>(calls_before));
    }
    // No single bulk call may move more than one packet.
    bool calls_fit_a_packet() const {
        // Takes what follows the first space as a decimal number. "read 1024" gives 1024 and
        // passes; "clear 0x81" is not decimal, gives 0 and passes too, so halts need no case of
        // their own.
        for (const QString& call : new_calls())
            if (call.section(QLatin1Char(' '), 1).toInt() > 1024)
                return false;
        return true;
    }

    FakeDevice& device() { return fixture.device(); }

    // Has to stay declared before `tool`, which is initialised from it: members are built in the
    // order of their declaration.
    ViewFixture fixture;
    USBUpdaterTool* const tool = fixture.tool.get();
    int log_before = 0;
    std::size_t calls_before = 0;
};

// A device whose handle fails with an error that is not one of the USB layer's.
class BrokenHandle final : public DeviceHandle {
public:
    // This call, the two below and release() succeed, so a failure comes from the operation under
    // test and not from preparing the device.
    bool kernel_driver_active(int) override { return false; }
    void detach_kernel_driver(int) override {}
    void set_configuration() override {}
    std::vector<EndpointDescriptor> interface0_endpoints() override { fail(); }
    std::size_t bulk_write(std::uint8_t, std::span<const std::byte>, unsigned,
                           const std::function<void()>&) override {
        fail();
    }
    std::size_t bulk_read(std::uint8_t, std::span<std::byte>, unsigned) override { fail(); }
    void clear_halt(std::uint8_t) override { fail(); }
    void release() override {}

    // Counts failing calls only, as fail() alone raises it. One more per operation proves that the
    // operation was not tried again.
    int calls = 0;

private:
    // std::logic_error is not a std::runtime_error, so a handler for the latter lets it pass.
    // [[noreturn]] is what allows the overrides that return a value to end in this call without a
    // return statement.
    [[noreturn]] void fail() {
        ++calls;
        throw std::logic_error("handle broke");
    }
};

} // namespace

// Qt Test runs the private slots as tests and calls a slot once for each row of the slot with the
// same name and "_data" at its end. The tests build their own fixture or device, so nothing
// carries over from one row to the next.
class BulkTransferTest : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void read_failure_data();
    void read_failure();
    void write_data();
    void write();
    void write_failure_data();
    void write_failure();
    void progress_follows_the_run_total();
    void chunk_loop_needs_no_controller();
    void errors_from_outside_the_usb_layer_pass_unchanged();
    void endpoints_data();
    void endpoints();
    void endpoints_read_error_passes_unchanged();
};

// The rows fix these rules of a read: it has two attempts, a reply costs none of them, each call
// asks for what is still missing up to 1024 bytes, and three empty replies in a row end it. Giving
// up yields the bytes so far and a warning; the errors that throw are in read_failure_data().
void BulkTransferTest::read_data() {
    QTest::addColumn<int>("expected_size");
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("calls");

    // Asking for 0 bytes must not touch the device or the log.
    QTest::newRow("nothing asked")
        << 0 << Answers{} << QByteArray() << QStringList() << QStringList();
    QTest::newRow("whole reply at once")
        << 4 << Answers{Answer::reply("abcd")} << QByteArray("abcd") << read_line(4)
        << QStringList{"read 4"};
    // Both reads time out. The first time-out is retried without a log line, and the second ends
    // the read with a warning and an empty result instead of an exception.
    QTest::newRow("never answers")
        << 4 << Answers{} << QByteArray() << warning_line(0, 4) << QStringList{"read 4", "read 4"};
    // The second call asks for the 2 missing bytes only, 4 - 2, while its log line gives the total
    // of 4.
    QTest::newRow("2 then 2 bytes")
        << 4 << Answers{Answer::reply("ab"), Answer::reply("cd")} << QByteArray("abcd")
        << read_line(2) + read_line(4) << QStringList{"read 4", "read 2"};
    QTest::newRow("time-out then reply")
        << 4 << Answers{Answer::timeout(), Answer::reply("abcd")} << QByteArray("abcd")
        << read_line(4) << QStringList{"read 4", "read 4"};
    // Unlike a time-out, an error announces its retry in the log.
    QTest::newRow("error then reply")
        << 4 << Answers{Answer::error(), Answer::reply("abcd")} << QByteArray("abcd")
        << retry_line("Retrying 1/1...") + read_line(4) << QStringList{"read 4", "read 4"};
    // The last attempt decides the outcome: a time-out there gives a warning. The same two answers
    // in reverse order make the read throw, see "time-out then error".
    QTest::newRow("error then time-out")
        << 4 << Answers{Answer::error(), Answer::timeout()} << QByteArray()
        << retry_line("Retrying 1/1...") + warning_line(0, 4) << QStringList{"read 4", "read 4"};
    // The 2 bytes cost no attempt, so two more reads follow before the read gives up: three calls
    // in all.
    QTest::newRow("short reply, then silence")
        << 4 << Answers{Answer::reply("ab")} << QByteArray("ab")
        << read_line(2) + warning_line(2, 4) << QStringList{"read 4", "read 2", "read 2"};
    // Bytes that came in before a time-out are part of the reply.
    QTest::newRow("time-out after 2 bytes, then the rest")
        << 4 << Answers{Answer::timeout(0, "ab"), Answer::reply("cd")} << QByteArray("abcd")
        << read_line(4) << QStringList{"read 4", "read 2"};
    // Bytes that come with a time-out are kept but buy no further attempt. The second read asks
    // for 4 - 1 = 3, and the read ends at 2 of 4 bytes.
    QTest::newRow("time-outs after 1 byte each")
        << 4 << Answers{Answer::timeout(0, "a"), Answer::timeout(0, "b")} << QByteArray("ab")
        << warning_line(2, 4) << QStringList{"read 4", "read 3"};
    // With all 4 bytes in, the time-out no longer matters: no retry and no warning.
    QTest::newRow("time-out after the whole reply")
        << 4 << Answers{Answer::timeout(0, "abcd")} << QByteArray("abcd") << read_line(4)
        << QStringList{"read 4"};
    // The 2 bytes that came with the error get no log line of their own. They show in the size of
    // the next call, 4 - 2, and in the total of 4.
    QTest::newRow("error after 2 bytes, then the rest")
        << 4 << Answers{Answer::error(0, "ab"), Answer::reply("cd")} << QByteArray("abcd")
        << retry_line("Retrying 1/1...") + read_line(4) << QStringList{"read 4", "read 2"};
    // An error that brings the rest of the reply completes it: no retry, no read of 0 bytes.
    QTest::newRow("error with the whole reply")
        << 4 << Answers{Answer::error(0, "abcd")} << QByteArray("abcd") << read_line(4)
        << QStringList{"read 4"};
    QTest::newRow("2 bytes, then an error with the rest")
        << 4 << Answers{Answer::reply("ab"), Answer::error(0, "cd")} << QByteArray("abcd")
        << read_line(2) + read_line(4) << QStringList{"read 4", "read 2"};
    // An error on the last attempt is no failure when it completes the reply.
    QTest::newRow("error, then an error with the whole reply")
        << 4 << Answers{Answer::error(), Answer::error(0, "abcd")} << QByteArray("abcd")
        << retry_line("Retrying 1/1...") + read_line(4) << QStringList{"read 4", "read 4"};
    // A stalled endpoint stays halted until the host clears it before the next read.
    QTest::newRow("stall, cleared, then the reply")
        << 4 << Answers{Answer::halt(), Answer::reply("abcd")} << QByteArray("abcd")
        << retry_line("Retrying 1/1...") + read_line(4)
        << QStringList{"read 4", "clear 0x81", "read 4"};
    // Clearing the halt does not discard the bytes from before it, so the read after it asks for
    // 2.
    QTest::newRow("stall after 2 bytes, cleared, then the rest")
        << 4 << Answers{Answer::halt(0, "ab"), Answer::reply("cd")} << QByteArray("abcd")
        << retry_line("Retrying 1/1...") + read_line(4)
        << QStringList{"read 4", "clear 0x81", "read 2"};
    // A device answering with no bytes for ever must not hold the run in the read.
    QTest::newRow("three empty reads")
        << 4 << Answers{Answer::reply({}), Answer::reply({}), Answer::reply({})} << QByteArray()
        << read_line(0) + read_line(0) + read_line(0) + warning_line(0, 4)
        << QStringList{"read 4", "read 4", "read 4"};
    // Two empty replies stay below the limit of three, and neither uses up an attempt.
    QTest::newRow("two empty reads are no end")
        << 4 << Answers{Answer::reply({}), Answer::reply({}), Answer::reply("abcd")}
        << QByteArray("abcd") << read_line(0) + read_line(0) + read_line(4)
        << QStringList{"read 4", "read 4", "read 4"};
    // Four empty replies in all, but never more than two in a row, because the 2 bytes between
    // them start the count again. An empty reply logs the unchanged total, hence the repeated 2.
    QTest::newRow("empty reads counted in a row only")
        << 4 << Answers{Answer::reply({}), Answer::reply({}), Answer::reply("ab"),
                        Answer::reply({}), Answer::reply({}), Answer::reply("cd")}
        << QByteArray("abcd")
        << read_line(0) + read_line(0) + read_line(2) + read_line(2) + read_line(2) + read_line(4)
        << QStringList{"read 4", "read 4", "read 4", "read 2", "read 2", "read 2"};
    // Having part of the reply does not raise the limit: the third empty reply ends the read, and
    // the 2 bytes are handed back with the warning.
    QTest::newRow("empty reads after part of the reply")
        << 4
        << Answers{Answer::reply("ab"), Answer::reply({}), Answer::reply({}), Answer::reply({})}
        << QByteArray("ab")
        << read_line(2) + read_line(2) + read_line(2) + read_line(2) + warning_line(2, 4)
        << QStringList{"read 4", "read 2", "read 2", "read 2"};
    // Two full packets and a rest: 1024 + 1024 + 2.
    const QByteArray large = pattern(2050);
    QTest::newRow("more than one packet")
        << 2050
        << Answers{Answer::reply(large.first(1024)), Answer::reply(large.sliced(1024, 1024)),
                   Answer::reply(large.last(2))}
        << large << read_line(1024) + read_line(2048) + read_line(2050)
        << QStringList{"read 1024", "read 1024", "read 2"};
    // The sizes asked for follow from what has arrived, not from fixed offsets. After 1000 bytes
    // 1050 are missing, so a full 1024 is asked for, and then the last 26.
    QTest::newRow("a short packet moves the chunk boundary")
        << 2050
        << Answers{Answer::reply(large.first(1000)), Answer::reply(large.sliced(1000, 1024)),
                   Answer::reply(large.last(26))}
        << large << read_line(1000) + read_line(2024) + read_line(2050)
        << QStringList{"read 1024", "read 1024", "read 26"};
}

// Scripts the row's answers, reads once and compares the result. Only then are the log and the
// calls looked at, as they hold nothing new before the read.
void BulkTransferTest::read() {
    QFETCH(int, expected_size);
    QFETCH(Answers, answers);
    QFETCH(QByteArray, result);
    QFETCH(QStringList, log);
    QFETCH(QStringList, calls);
    TransferFixture transfer;
    transfer.script_reads(answers);

    QCOMPARE(transfer.tool->read_large_data(expected_size), result);
    QCOMPARE(transfer.new_log(), log);
    QCOMPARE(transfer.new_calls(), calls);
    QVERIFY(transfer.calls_fit_a_packet());
}

// Each row asks for 4 bytes and ends in an exception. Its text is the prefix "Read failed.: " and
// the text of the USB error that ended the read.
void BulkTransferTest::read_failure_data() {
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QString>("clear_error"); // how clearing a halt fails; empty: it works
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("calls");

    // A time-out is retried silently; only another error on the last attempt is a failure.
    QTest::newRow("time-out then error")
        << Answers{Answer::timeout(), Answer::error()} << QString()
        << "Read failed.: fake read failed" << QStringList() << QStringList{"read 4", "read 4"};
    // Only the first error is logged, as a retry. The second is told by the exception alone.
    QTest::newRow("error twice") << Answers{Answer::error(), Answer::error()} << QString()
                                 << "Read failed.: fake read failed"
                                 << retry_line("Retrying 1/1...")
                                 << QStringList{"read 4", "read 4"};
    // The last error brings 1 of the 2 missing bytes, which makes 3 of 4, so the read still fails.
    // The exception takes the place of the result, so the bytes gathered so far are not returned.
    QTest::newRow("bytes, then errors")
        << Answers{Answer::reply("ab"), Answer::error(), Answer::error(0, "c")} << QString()
        << "Read failed.: fake read failed" << read_line(2) + retry_line("Retrying 1/1...")
        << QStringList{"read 4", "read 2", "read 2"};
    // The halt is cleared once, ahead of the retry. After the second stall no attempt is left, and
    // the read ends without clearing again.
    QTest::newRow("stall twice") << Answers{Answer::halt(), Answer::halt()} << QString()
                                 << "Read failed.: fake read stalled"
                                 << retry_line("Retrying 1/1...")
                                 << QStringList{"read 4", "clear 0x81", "read 4"};
    // The retry is logged before the halt is cleared, so its line appears although no second read
    // follows. The exception carries the text of the failed clearing, not that of the stall.
    QTest::newRow("the halt cannot be cleared")
        << Answers{Answer::halt()} << "fake clear failed"
        << "Read failed.: fake clear failed" << retry_line("Retrying 1/1...")
        << QStringList{"read 4", "clear 0x81"};
}

void BulkTransferTest::read_failure() {
    QFETCH(Answers, answers);
    QFETCH(QString, clear_error);
    QFETCH(QString, error);
    QFETCH(QStringList, log);
    QFETCH(QStringList, calls);
    TransferFixture transfer;
    transfer.script_reads(answers);
    if (!clear_error.isEmpty())
        transfer.device().clear_halt_error = clear_error.toStdString();

    try {
        transfer.tool->read_large_data(4);
        // QFAIL leaves the function, so the comparisons after the handlers are reached only when
        // the expected exception came.
        QFAIL("the read did not fail");
    } catch (const UsbFailure&) {
        // This handler stands before the one for std::runtime_error because handlers are tried in
        // order, so a raw USB error is recognised here first.
        QFAIL("a USB error escaped the read unwrapped");
    } catch (const std::runtime_error& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), error);
    }
    QCOMPARE(transfer.new_log(), log);
    QCOMPARE(transfer.new_calls(), calls);
}

// total_size is the base of the percentages and total_sent is what earlier frames of the run have
// sent. Here a short write costs no attempt, while each failed transfer that leaves a chunk
// unfinished uses up its retry and logs it, a time-out included.
void BulkTransferTest::write_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<qint64>("total_size");
    QTest::addColumn<qint64>("total_sent");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("calls");

    const QByteArray frame = pattern(12);
    // 12 / 1048 is 1.145 %, logged with one decimal as 1.1.
    QTest::newRow("12-byte frame") << frame << Answers{} << qint64(1048) << qint64(0)
                                   << progress_line("12/1048 (1.1%)") << QStringList{"write 12"};
    // 1048 / 16000 × 100 is 6.55 in double precision only when the quotient is taken first.
    QTest::newRow("percent from the quotient")
        << frame << Answers{} << qint64(16000) << qint64(1036) << progress_line("1048/16000 (6.6%)")
        << QStringList{"write 12"};
    // The total is the data and two 12-byte frames, 2049 + 24 = 2073. The data splits into chunks
    // of 1024, 1024 and 1; the last byte moves the share from 98.79 % to 98.84 %, so both lines
    // read 98.8.
    QTest::newRow("2049 bytes") << pattern(2049) << Answers{} << qint64(2073) << qint64(0)
                                << progress_line("1024/2073 (49.4%)") +
                                       progress_line("2048/2073 (98.8%)") +
                                       progress_line("2049/2073 (98.8%)")
                                << QStringList{"write 1024", "write 1024", "write 1"};
    // No data means no call and no progress line, and the run's count stays at 100.
    QTest::newRow("empty data") << QByteArray() << Answers{} << qint64(1048) << qint64(100)
                                << QStringList() << QStringList();
    // No byte went out, so there is no progress line before the retry and the chunk is sent again
    // in full.
    QTest::newRow("error, then the chunk again")
        << frame << Answers{Answer::error()} << qint64(1048) << qint64(0)
        << retry_line("Block 1 Retrying 1/1...") + progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "write 12"};
    // Blocks are numbered from 1. The 1030 bytes are chunks of 1024 and 6, and only the 6 go out
    // again.
    QTest::newRow("time-out on the second chunk")
        << pattern(1030) << Answers{Answer::accept(), Answer::timeout()} << qint64(1054)
        << qint64(0)
        << progress_line("1024/1054 (97.2%)") + retry_line("Block 2 Retrying 1/1...") +
               progress_line("1030/1054 (97.7%)")
        << QStringList{"write 1024", "write 6", "write 6"};
    // What already went out before a failure is counted once and not sent again.
    QTest::newRow("time-out after 5 bytes")
        << frame << Answers{Answer::timeout(5)} << qint64(1048) << qint64(0)
        << progress_line("5/1048 (0.5%)") + retry_line("Block 1 Retrying 1/1...") +
               progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "write 7"};
    // The 5 bytes are reported before the retry is announced, and the retry sends 12 - 5 = 7.
    QTest::newRow("error after 5 bytes")
        << frame << Answers{Answer::error(5)} << qint64(1048) << qint64(0)
        << progress_line("5/1048 (0.5%)") + retry_line("Block 1 Retrying 1/1...") +
               progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "write 7"};
    // A stalled endpoint stays halted until the host clears it before the next write.
    QTest::newRow("stall, cleared, then the chunk again")
        << frame << Answers{Answer::halt()} << qint64(1048) << qint64(0)
        << retry_line("Block 1 Retrying 1/1...") + progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "clear 0x01", "write 12"};
    QTest::newRow("stall after 5 bytes, cleared, then the rest")
        << frame << Answers{Answer::halt(5)} << qint64(1048) << qint64(0)
        << progress_line("5/1048 (0.5%)") + retry_line("Block 1 Retrying 1/1...") +
               progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "clear 0x01", "write 7"};
    // The stalled transfer took the whole chunk, so there is nothing to retry and no retry line.
    // The halt has to be remembered all the same, or the next chunk would meet an endpoint that is
    // still halted.
    QTest::newRow("stall after the whole chunk, cleared before the next")
        << pattern(1030) << Answers{Answer::halt(1024)} << qint64(1054) << qint64(0)
        << progress_line("1024/1054 (97.2%)") + progress_line("1030/1054 (97.7%)")
        << QStringList{"write 1024", "clear 0x01", "write 6"};
    // A time-out that took all 12 bytes counts as done. Sending them again would give the device
    // the frame twice.
    QTest::newRow("time-out after the whole chunk")
        << frame << Answers{Answer::timeout(12)} << qint64(1048) << qint64(0)
        << progress_line("12/1048 (1.1%)") << QStringList{"write 12"};
    // The rest of the chunk, 12 - 5 = 7, goes out at once, without a retry line.
    QTest::newRow("short write") << frame << Answers{Answer::partial(5)} << qint64(1048)
                                 << qint64(0)
                                 << progress_line("5/1048 (0.5%)") + progress_line("12/1048 (1.1%)")
                                 << QStringList{"write 12", "write 7"};
    // Unlike a read, a write keeps its chunk boundaries. The second chunk goes out as 1000 + 20 +
    // 4 bytes, in calls for 1024, 24 and 4, before the third chunk's single byte starts.
    QTest::newRow("short writes in a large chunk")
        << pattern(2049) << Answers{Answer::accept(), Answer::partial(1000), Answer::partial(20)}
        << qint64(2073) << qint64(0)
        << progress_line("1024/2073 (49.4%)") + progress_line("2024/2073 (97.6%)") +
               progress_line("2044/2073 (98.6%)") + progress_line("2048/2073 (98.8%)") +
               progress_line("2049/2073 (98.8%)")
        << QStringList{"write 1024", "write 1024", "write 24", "write 4", "write 1"};
    // Both kinds of partial transfer add up: 3 bytes leave 9, the time-out takes 4 of those, and
    // the retry sends the last 5.
    QTest::newRow("short write, then a time-out with the rest")
        << frame << Answers{Answer::partial(3), Answer::timeout(4)} << qint64(1048) << qint64(0)
        << progress_line("3/1048 (0.3%)") + progress_line("7/1048 (0.7%)") +
               retry_line("Block 1 Retrying 1/1...") + progress_line("12/1048 (1.1%)")
        << QStringList{"write 12", "write 9", "write 5"};
}

void BulkTransferTest::write() {
    QFETCH(QByteArray, data);
    QFETCH(Answers, answers);
    QFETCH(qint64, total_size);
    QFETCH(qint64, total_sent);
    QFETCH(QStringList, log);
    QFETCH(QStringList, calls);
    TransferFixture transfer(total_size, total_sent);
    transfer.script_writes(answers);

    // The return value is the count for the whole run, not for this piece: with 1036 bytes sent
    // before, a 12-byte frame returns 1048.
    QCOMPARE(transfer.tool->write_large_data(data), total_sent + data.size());
    QCOMPARE(transfer.tool->total_sent, total_sent + data.size());
    // Comparing the bytes the device holds shows a lost or repeated part, which a matching count
    // alone could hide.
    QCOMPARE(transfer.device().received(), data);
    QCOMPARE(transfer.new_log(), log);
    QCOMPARE(transfer.new_calls(), calls);
    QVERIFY(transfer.calls_fit_a_packet());
    // Empty data reports no progress, so the view's figure says nothing about such a row.
    if (!data.isEmpty())
        QCOMPARE(transfer.fixture.view.progress_sent, static_cast<int>(total_sent + data.size()));
}

// `delivered` is what the device has accepted when the write throws. The exception's text ends
// with the number of the failed block and the number of blocks.
void BulkTransferTest::write_failure_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QString>("clear_error"); // how clearing a halt fails; empty: it works
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("calls");

    // The two finished chunks stay counted, 2 * 1024 = 2048, and only the third block's single
    // byte is tried twice.
    QTest::newRow("third chunk fails twice")
        << pattern(2049)
        << Answers{Answer::accept(), Answer::accept(), Answer::error(), Answer::error()}
        << QString() << "Write failed: fake write failed (Block 3/3)" << qint64(2048)
        << progress_line("1024/2073 (49.4%)") + progress_line("2048/2073 (98.8%)") +
               retry_line("Block 3 Retrying 1/1...")
        << QStringList{"write 1024", "write 1024", "write 1", "write 1"};
    // Two time-outs make a write throw, whereas a read ends in a warning after them.
    QTest::newRow("time-out twice")
        << pattern(12) << Answers{Answer::timeout(), Answer::timeout()} << QString()
        << "Write failed: fake write timed out (Block 1/1)" << qint64(0)
        << retry_line("Block 1 Retrying 1/1...") << QStringList{"write 12", "write 12"};
    // Bytes taken by the last, failing transfer count as well: 4 + 3 = 7. The total is 12 + 24 =
    // 36, so the lines show 11.1 % and 19.4 %.
    QTest::newRow("part of the chunk, then failures")
        << pattern(12) << Answers{Answer::timeout(4), Answer::error(3)} << QString()
        << "Write failed: fake write failed (Block 1/1)" << qint64(7)
        << progress_line("4/36 (11.1%)") + retry_line("Block 1 Retrying 1/1...") +
               progress_line("7/36 (19.4%)")
        << QStringList{"write 12", "write 8"};
    QTest::newRow("stall twice") << pattern(12) << Answers{Answer::halt(), Answer::halt()}
                                 << QString() << "Write failed: fake write stalled (Block 1/1)"
                                 << qint64(0) << retry_line("Block 1 Retrying 1/1...")
                                 << QStringList{"write 12", "clear 0x01", "write 12"};
    // As with a read, the retry line comes before the clearing, whose failure ends the write
    // without a second transfer.
    QTest::newRow("the halt cannot be cleared")
        << pattern(12) << Answers{Answer::halt()} << "fake clear failed"
        << "Write failed: fake clear failed (Block 1/1)" << qint64(0)
        << retry_line("Block 1 Retrying 1/1...") << QStringList{"write 12", "clear 0x01"};
}

void BulkTransferTest::write_failure() {
    QFETCH(QByteArray, data);
    QFETCH(Answers, answers);
    QFETCH(QString, clear_error);
    QFETCH(QString, error);
    QFETCH(qint64, delivered);
    QFETCH(QStringList, log);
    QFETCH(QStringList, calls);
    // The percentages in the table rest on this total: 12 bytes of data give 36 and 2049 give
    // 2073.
    TransferFixture transfer(data.size() + 24);
    transfer.script_writes(answers);
    if (!clear_error.isEmpty())
        transfer.device().clear_halt_error = clear_error.toStdString();

    try {
        transfer.tool->write_large_data(data);
        QFAIL("the write did not fail");
    } catch (const UsbFailure&) {
        QFAIL("a USB error escaped the write unwrapped");
    } catch (const std::runtime_error& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), error);
    }
    QCOMPARE(transfer.new_log(), log);
    // After a failure the run's count still has to equal what the device got, which the next
    // comparison checks byte for byte.
    QCOMPARE(transfer.tool->total_sent, delivered);
    QCOMPARE(transfer.device().received(), data.first(delivered));
    QCOMPARE(transfer.new_calls(), calls);
}

void BulkTransferTest::progress_follows_the_run_total() {
    // The three frames of a 20-byte image, as a run sends them, with a short write and a
    // time-out on the way: the count ends exactly at the total and the device got every byte.
    const QByteArray image = pattern(20);
    const QByteArray head = pattern(12);
    // One repeated byte, so that this frame cannot be mistaken for the patterned ones around it.
    const QByteArray length(12, '\x5A');
    TransferFixture transfer(image.size() + 24);
    // The head takes the first answer. The second frame takes two: 7 bytes, then the other 5. The
    // image's first transfer times out after 9 bytes, and its last 11 go out past the end of the
    // script.
    transfer.script_writes(
        {Answer::accept(), Answer::partial(7), Answer::accept(), Answer::timeout(9)});

    transfer.tool->write_large_data(head);
    transfer.tool->write_large_data(length);
    // 12 + 12 + 20 = 44: the count runs on across the three calls.
    QCOMPARE(transfer.tool->write_large_data(image), qint64(44));

    QCOMPARE(transfer.device().received(), head + length + image);
    QCOMPARE(transfer.fixture.view.progress_sent, 44);
    QCOMPARE(transfer.new_log().last(), QStringLiteral("Write Progress: 44/44 (100.0%)"));
}

// The chunk loop on a handle alone, told of each step: a short write's rest goes out, a stall
// is cleared before the chunk is tried again, and a step that throws ends the write before the
// next transfer.
void BulkTransferTest::chunk_loop_needs_no_controller() {
    FakeUsbLayer usb;
    FakeDevice& device = *usb.attach();
    // The first chunk of 1024 goes out as 1000 + 24. The second, of 6 bytes, stalls after 3, and
    // its last 3 meet no scripted answer and are accepted.
    device.script_write(Answer::partial(1000));
    device.script_write(Answer::accept());
    device.script_write(Answer::halt(3));
    const std::shared_ptr<DeviceHandle> handle = usb.open_first(USB_VID, USB_PID);
    // Belongs to the caller and is handed to the write. It has to be empty afterwards, since the
    // one halt was cleared.
    std::set<std::uint8_t> halted;
    QStringList steps;
    // Captured by reference, so setting it later changes what the same set of steps does.
    bool stop = false;
    // `started` comes once for each transfer, retries included. `accepted` gets the bytes of that
    // one transfer, also when it failed part of the way, and `retrying` gets the log text with its
    // leading line break.
    const ChunkedWrite::Steps told{
        .before_transfer =
            [&] {
                if (stop)
                    throw RunStopped{};
            },
        .started = [&] { steps << QStringLiteral("started"); },
        .accepted = [&](std::size_t count) { steps << QStringLiteral("accepted %1").arg(count); },
        .retrying = [&](const QString& line) { steps << line; },
    };
    const QByteArray data = pattern(1030);

    ChunkedWrite(*handle, 0x01, halted, 1024, 1000, 1).write(data, told);

    QCOMPARE(device.received(), data);
    QCOMPARE(steps,
             (QStringList{"started", "accepted 1000", "started", "accepted 24", "started",
                          "accepted 3", "\nBlock 2 Retrying 1/1...", "started", "accepted 3"}));
    QVERIFY(halted.empty());
    // This is the device's whole record, so it begins with the opening. The halt is cleared
    // between the failed "write 6" and the retry of the remaining 3 bytes.
    QCOMPARE(as_strings(device.calls()),
             (QStringList{"open", "close", "open", "write 1024", "write 24", "write 6",
                          "clear 0x01", "write 3"}));

    // From here on the step before a transfer throws. The exception has to come out as it is, and
    // the unchanged number of calls shows that nothing was sent.
    stop = true;
    const auto calls = device.calls().size();
    QVERIFY_THROWS_EXCEPTION(RunStopped,
                             ChunkedWrite(*handle, 0x01, halted, 1024, 1000, 1).write(data, told));
    QCOMPARE(device.calls().size(), calls);
}

void BulkTransferTest::errors_from_outside_the_usb_layer_pass_unchanged() {
    TransferFixture transfer;
    // Kept in a variable of its own type, because the calls are counted on BrokenHandle and not on
    // the interface the tool holds.
    const auto handle = std::make_shared<BrokenHandle>();
    transfer.tool->run_device = handle;

    // Not wrapped in the transfer's own failure text, and not retried either.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, transfer.tool->read_large_data(4));
    QCOMPARE(handle->calls, 1);
    QVERIFY_THROWS_EXCEPTION(std::logic_error, transfer.tool->write_large_data(pattern(12)));
    QCOMPARE(handle->calls, 2);
    QVERIFY_THROWS_EXCEPTION(std::logic_error, transfer.tool->_auto_detect_endpoints());
    QCOMPARE(handle->calls, 3);
    // A transfer that threw must not leave bytes counted as sent.
    QCOMPARE(transfer.tool->total_sent, qint64(0));

    // Without a handle each operation still has to throw a std::runtime_error. Its wording is left
    // open, except that it must not carry the prefix of a failed transfer.
    transfer.tool->run_device = nullptr;
    for (const auto& operation :
         std::vector<std::function<void()>>{[&] { transfer.tool->read_large_data(4); },
                                            [&] { transfer.tool->write_large_data(pattern(12)); },
                                            [&] { transfer.tool->_auto_detect_endpoints(); }}) {
        try {
            operation();
            QFAIL("an operation without a handle did not fail");
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromUtf8(error.what());
            QVERIFY2(!text.startsWith(QStringLiteral("Read failed")) &&
                         !text.startsWith(QStringLiteral("Write failed")),
                     qPrintable(text));
        }
    }
    // Covers both halves of the test: neither the broken nor the null handle may lead to a retry
    // line.
    QVERIFY(transfer.new_log().isEmpty());
}

// Bit 7 of an address gives the direction: 0x82 is IN and 0x02 is OUT, both with number 2.
void BulkTransferTest::endpoints_data() {
    QTest::addColumn<Endpoints>("endpoints");
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");

    // 0 for both: no pair, "Bulk endpoints not found".
    QTest::newRow("IN then OUT") << Endpoints{{0x81, kBulk}, {0x01, kBulk}} << 0x81 << 0x01;
    QTest::newRow("OUT then IN") << Endpoints{{0x02, kBulk}, {0x82, kBulk}} << 0x82 << 0x02;
    // Endpoints of other types stand before, between and after the bulk pair, and none of them may
    // replace it.
    QTest::newRow("other types mixed in")
        << Endpoints{{0x83, kInterrupt}, {0x81, kBulk},        {0x04, kInterrupt}, {0x01, kBulk},
                     {0x85, kInterrupt}, {0x05, kIsochronous}, {0x06, kInterrupt}}
        << 0x81 << 0x01;
    // Of two bulk endpoints in one direction the later one counts, so 0x82 replaces 0x81 and 0x03
    // replaces 0x01. The interrupt endpoint 0x04 comes later still but is passed over.
    QTest::newRow("last of each direction wins")
        << Endpoints{{0x81, kBulk}, {0x01, kBulk}, {0x83, kInterrupt},
                     {0x82, kBulk}, {0x03, kBulk}, {0x04, kInterrupt}}
        << 0x82 << 0x03;
    QTest::newRow("no endpoints") << Endpoints{} << 0 << 0;
    // A bulk endpoint in one direction alone is not enough; the search fails as it does with none.
    QTest::newRow("no bulk OUT") << Endpoints{{0x81, kBulk}, {0x01, kInterrupt}} << 0 << 0;
    QTest::newRow("no bulk IN") << Endpoints{{0x81, kInterrupt}, {0x01, kBulk}} << 0 << 0;
    QTest::newRow("interrupt only") << Endpoints{{0x81, kInterrupt}, {0x01, kInterrupt}} << 0 << 0;
    // Address 0 is the control endpoint in USB, and a pair that contains it is reported as not
    // found.
    QTest::newRow("bulk OUT at address 0") << Endpoints{{0x81, kBulk}, {0x00, kBulk}} << 0 << 0;
}

void BulkTransferTest::endpoints() {
    QFETCH(Endpoints, endpoints);
    QFETCH(int, in);
    QFETCH(int, out);
    TransferFixture transfer;
    transfer.device().endpoints = endpoints;

    // The 0 in the table marks the rows in which the search has to throw.
    if (in == 0) {
        try {
            transfer.tool->_auto_detect_endpoints();
            QFAIL("endpoints were found");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Bulk endpoints not found"));
        }
    } else {
        const auto [found_in, found_out] = transfer.tool->_auto_detect_endpoints();
        // Converted to int to match the type of the column, as QCOMPARE wants both sides alike.
        QCOMPARE(int(found_in), in);
        QCOMPARE(int(found_out), out);
    }
    // Found or not, the search reads the descriptors once, moves no data and logs nothing.
    QCOMPARE(transfer.new_calls(), QStringList{"endpoints"});
    QVERIFY(transfer.new_log().isEmpty());
}

// A descriptor error keeps its type and its text, unlike a USB error during a transfer, which
// comes out as a std::runtime_error with a prefix.
void BulkTransferTest::endpoints_read_error_passes_unchanged() {
    TransferFixture transfer;
    transfer.device().endpoints_error = "fake descriptor error";

    try {
        transfer.tool->_auto_detect_endpoints();
        QFAIL("the endpoint read did not fail");
    } catch (const UsbError& error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("fake descriptor error"));
    }
}

// Supplies main(), which creates the application object and runs the tests. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(BulkTransferTest)
#include "test_bulk_transfer.moc"
