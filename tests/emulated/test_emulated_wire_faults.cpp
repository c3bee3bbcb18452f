// The faults that the emulated device's script places on the OUT wire and on the replies, as the
// LibusbLayer reports them to the host, and when the device counts its data as confirmed.

#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "host_session.h"
#include "qtest_printing.h"
#include "usb_link/libusb_layer.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <memory>

using namespace vk35r;
using namespace vk35r::emulated;
using namespace vk35r::emulated::testing;
using namespace std::chrono_literals;

// Drives the three-frame exchange by hand over a DeviceHandle, with no retry logic in between, so
// that the outcome of each single transfer can be checked. A test scripts an EmulatedDevice on the
// shared bus, opens it, then writes each frame and reads its reply before the next frame goes out.
// It compares what the host's call returned or threw with what the device's recorder holds: the
// bytes taken, the faults struck, the transfers and the confirmation. A stall leaves its endpoint
// halted, so clear_halt has to come before that endpoint can move data again. The metatype
// declarations let these types serve as columns of the data-driven tests.
Q_DECLARE_METATYPE(WireFaultKind)
Q_DECLARE_METATYPE(StruckFault)
Q_DECLARE_METATYPE(ReplyFaults)
Q_DECLARE_METATYPE(DeviceScript)

class EmulatedWireFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so one bus serves every test and data row.
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    // The devices are locals of the tests and are gone by now, so none outlives the bus it was
    // built on.
    void cleanupTestCase() { bus.reset(); }

    void wire_fault_strikes_the_write_that_carries_its_byte_data();
    void wire_fault_strikes_the_write_that_carries_its_byte();
    void first_wire_fault_of_a_write_strikes_first();
    void reply_faults_strike_before_the_reply_data();
    void reply_faults_strike_before_the_reply();
    void reply_with_a_stall_halts_the_endpoint();
    void delayed_reply_reaches_a_read_already_waiting();
    void data_confirmed_once_the_true_reply_was_read_data();
    void data_confirmed_once_the_true_reply_was_read();

private:
    std::unique_ptr<EmulatedBus> bus;
};

namespace {

// The data frame must run more than 101 bytes past its first chunk, or kFaultAt would not fall
// inside a second chunk with bytes left to send after it.
constexpr std::size_t kImageSize = 3000;
// 100 bytes into the second chunk of the data frame, which follows the two 12-byte frames.
constexpr std::size_t kSecondDataChunk = 24 + kChunkSize;
// Wire offsets count from 0 across all the frames. A fault that strikes before this byte can leave
// 100 bytes of the chunk taken; one that strikes after it leaves 101.
constexpr std::size_t kFaultAt = kSecondDataChunk + 100;

// `count` must not exceed the size of `wire`, as the end iterator is not clamped.
Bytes first_bytes(const Bytes& wire, std::size_t count) {
    return Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(count));
}

// Reads until the reply is whole, as a device may give it in pieces.
Bytes read_whole_reply(DeviceHandle& handle) {
    Bytes reply;
    // Each read asks only for what is still missing, so the reply cannot grow past kReplySize. A
    // read of 0 bytes just goes round again, while a failure leaves through its exception.
    while (reply.size() < kReplySize) {
        const Bytes piece = read_reply(handle, kReplySize - reply.size());
        reply.insert(reply.end(), piece.begin(), piece.end());
    }
    return reply;
}

// Writes frames 1 and 2 and reads their replies.
void exchange_first_two_frames(DeviceHandle& handle, const Bytes& image) {
    // Stops short of kSteps, the data frame, which the callers send themselves. The wire then
    // stands at byte 24, the base of the offsets used in the fault scripts.
    for (int step = 1; step < kSteps; ++step) {
        write_frame(handle, frame(step, image));
        QCOMPARE(read_whole_reply(handle), expected_reply(step, image));
    }
}

// The libusb error name within a failure's text.
QString libusb_error_of(const UsbFailure& failure) {
    // Matches on the name alone, so the wording around it may change freely. Text without such a
    // name gives an empty string, which equals none of the expected entries.
    static const QRegularExpression name(QStringLiteral("LIBUSB_ERROR_[A-Z_]+"));
    return name.match(QString::fromUtf8(failure.what())).captured();
}

} // namespace

void EmulatedWireFaultsTest::wire_fault_strikes_the_write_that_carries_its_byte_data() {
    QTest::addColumn<WireFaultKind>("kind");
    QTest::addColumn<StruckFault>("struck");
    QTest::addColumn<QString>("libusb_error"); // empty when the write reports success
    QTest::addColumn<int>("taken");
    // The 100 bytes ahead of the marked one are lost to this write too: an error or a stall that
    // strikes once refuses the whole transfer, and the host has to send the chunk again from its
    // start.
    QTest::newRow("error once") << WireFaultKind::error_once << StruckFault::write_error
                                << "LIBUSB_ERROR_IO" << 0;
    QTest::newRow("stall once") << WireFaultKind::stall_once << StruckFault::write_stall
                                << "LIBUSB_ERROR_PIPE" << 0;
    // The write succeeds with a smaller count, so only the returned number tells the host that
    // bytes are left over.
    QTest::newRow("short write") << WireFaultKind::short_write << StruckFault::short_write << ""
                                 << 100;
    // Takes the same 100 bytes as the short write, but ends in a time-out, so the count has to
    // come from the exception.
    QTest::newRow("partial write") << WireFaultKind::partial_write << StruckFault::partial_write
                                   << "LIBUSB_ERROR_TIMEOUT" << 100;
    // The marked byte itself is taken before the stall, hence 101. Sending the chunk again from
    // its start would put those bytes on the wire twice.
    QTest::newRow("stall after the byte")
        << WireFaultKind::stall_after << StruckFault::write_stall << "LIBUSB_ERROR_PIPE" << 101;
}

void EmulatedWireFaultsTest::wire_fault_strikes_the_write_that_carries_its_byte() {
    QFETCH(WireFaultKind, kind);
    QFETCH(StruckFault, struck);
    QFETCH(QString, libusb_error);
    QFETCH(int, taken);
    const Bytes image = test_image(kImageSize);
    const Bytes wire = all_frames(image);
    const Bytes data = frame(3, image);
    EmulatedDevice device(*bus, {.wire_faults = {{kFaultAt, kind}}});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);
    exchange_first_two_frames(*handle, image);
    // Clips the chunk at the end of the frame. `from` may be any offset within the frame, not just
    // a multiple of kChunkSize, which lets the sending resume right after a fault.
    const auto data_chunk = [&](std::size_t from) {
        return as_bytes(data).subspan(from, std::min(kChunkSize, data.size() - from));
    };
    // The first chunk ends before kFaultAt and must pass untouched, which shows that the fault is
    // tied to its byte and not to the first write of the frame.
    QCOMPARE(handle->bulk_write(kOutEndpoint, data_chunk(0), kTimeoutMs), kChunkSize);

    std::size_t reported = 0;
    try {
        // The partial write ends only when its time runs out, so the short time-out keeps that row
        // quick.
        reported = handle->bulk_write(kOutEndpoint, data_chunk(kChunkSize), kShortTimeoutMs);
        QVERIFY2(libusb_error.isEmpty(), "the struck write reported success");
    } catch (const UsbFailure& failure) {
        QVERIFY2(QString::fromUtf8(failure.what()).contains(libusb_error), failure.what());
        // Both ways out fill `reported`, so the checks below hold for a success and a failure
        // alike.
        reported = failure.transferred();
    }
    QCOMPARE(reported, static_cast<std::size_t>(taken));
    if (libusb_error == QStringLiteral("LIBUSB_ERROR_PIPE")) {
        // The endpoint stays halted, taking nothing, until the host clears the halt.
        QVERIFY_THROWS_EXCEPTION(
            UsbStall,
            handle->bulk_write(kOutEndpoint, data_chunk(kChunkSize + reported), kTimeoutMs));
        handle->clear_halt(kOutEndpoint);
    }
    // The device's own record must agree with the count given to the host. With 100 reported it
    // ends at 24 + kChunkSize + 100; with 0 it ends with the first chunk.
    QCOMPARE(device.recorder().out_wire(), first_bytes(wire, kSecondDataChunk + reported));
    // The write refused by the halted endpoint is not counted as a second strike, since it follows
    // from the halt and not from the script.
    QCOMPARE(device.recorder().count(struck), 1);

    // The fault struck once: the host sends the rest of the frame and the device answers it.
    for (std::size_t from = kChunkSize + reported; from < data.size(); from += kChunkSize)
        QCOMPARE(handle->bulk_write(kOutEndpoint, data_chunk(from), kTimeoutMs),
                 data_chunk(from).size());
    QCOMPARE(read_reply(*handle), expected_reply(3, image));
    // Equality with the whole wire shows that no byte was lost or sent twice around the fault.
    QCOMPARE(device.recorder().out_wire(), wire);
    QCOMPARE(device.recorder().count(struck), 1);
}

void EmulatedWireFaultsTest::first_wire_fault_of_a_write_strikes_first() {
    const Bytes image = test_image(kImageSize);
    const Bytes data = frame(3, image);
    // Listed out of wire order; both lie within the data frame's first chunk.
    EmulatedDevice device(*bus, {.wire_faults = {{24 + 500, WireFaultKind::short_write},
                                                 {24 + 200, WireFaultKind::short_write}}});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);
    exchange_first_two_frames(*handle, image);
    const auto chunk = as_bytes(data).first(kChunkSize);

    // The fault at wire byte 224 strikes first though it is listed second. The next write starts
    // there and meets the one at 524 after 300 bytes; the third write has no fault left and takes
    // the rest of the chunk.
    QCOMPARE(handle->bulk_write(kOutEndpoint, chunk, kTimeoutMs), 200u);
    QCOMPARE(handle->bulk_write(kOutEndpoint, chunk.subspan(200), kTimeoutMs), 300u);
    QCOMPARE(handle->bulk_write(kOutEndpoint, chunk.subspan(500), kTimeoutMs), kChunkSize - 500);
    QCOMPARE(device.recorder().count(StruckFault::short_write), 2);
    QCOMPARE(device.recorder().out_wire(), first_bytes(all_frames(image), 24 + kChunkSize));
}

void EmulatedWireFaultsTest::reply_faults_strike_before_the_reply_data() {
    QTest::addColumn<int>("step");
    QTest::addColumn<ReplyFaults>("faults");
    QTest::addColumn<QStringList>("reads"); // what each read before the reply reports
    QTest::newRow("error once, step 1")
        << 1 << ReplyFaults{.error_once = true} << QStringList{"LIBUSB_ERROR_IO"};
    QTest::newRow("stall once, step 2")
        << 2 << ReplyFaults{.stall_once = true} << QStringList{"LIBUSB_ERROR_PIPE"};
    QTest::newRow("two empty reads, step 3")
        << 3 << ReplyFaults{.empty_reads = 2} << QStringList{"0 bytes", "0 bytes"};
    // With several faults set, the order is fixed: the error, then the stall, then the empty
    // reads, one for each read.
    QTest::newRow("error, stall and an empty read, step 3")
        << 3 << ReplyFaults{.error_once = true, .stall_once = true, .empty_reads = 1}
        << QStringList{"LIBUSB_ERROR_IO", "LIBUSB_ERROR_PIPE", "0 bytes"};
    QTest::newRow("delayed beyond the read's time-out, step 2")
        << 2 << ReplyFaults{.delay = 800ms} << QStringList{"LIBUSB_ERROR_TIMEOUT"};
}

void EmulatedWireFaultsTest::reply_faults_strike_before_the_reply() {
    QFETCH(int, step);
    QFETCH(ReplyFaults, faults);
    QFETCH(QStringList, reads);
    const Bytes image = test_image(kImageSize);
    DeviceScript script;
    // Steps count from 1 and the script's array from 0, so step 3 sets entry 2.
    script.reply_faults[static_cast<std::size_t>(step - 1)] = faults;
    EmulatedDevice device(*bus, script);
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    for (int exchange = 1; exchange <= kSteps; ++exchange) {
        write_frame(*handle, frame(exchange, image));
        QStringList reported;
        // Only the faulty step makes early reads. In the other exchanges the loop does not run and
        // `reported` stays empty, so their replies must come at the first read.
        for (qsizetype attempt = 0; exchange == step && attempt < reads.size(); ++attempt) {
            try {
                const Bytes early = read_reply(*handle, kReplySize, kShortTimeoutMs);
                // An empty read is a success with no data, not a failure, so it is noted here and
                // not in the handler.
                reported.append(QStringLiteral("%1 bytes").arg(early.size()));
            } catch (const UsbFailure& failure) {
                // None of these faults may use up part of the reply, as the read after the loop
                // expects it whole.
                QCOMPARE(failure.transferred(), 0u);
                reported.append(libusb_error_of(failure));
                if (reported.back() == QStringLiteral("LIBUSB_ERROR_PIPE"))
                    handle->clear_halt(kInEndpoint);
            }
        }
        QCOMPARE(reported, exchange == step ? reads : QStringList{});
        QCOMPARE(read_reply(*handle), expected_reply(exchange, image));
    }
    QCOMPARE(device.recorder().out_wire(), all_frames(image));
    // Each count must match the script exactly, so a fault that struck again in another exchange
    // would show here.
    QCOMPARE(device.recorder().count(StruckFault::read_error), faults.error_once ? 1 : 0);
    QCOMPARE(device.recorder().count(StruckFault::read_stall), faults.stall_once ? 1 : 0);
    QCOMPARE(device.recorder().count(StruckFault::empty_read), faults.empty_reads);
    QCOMPARE(device.recorder().count(StruckFault::delayed_reply), faults.delay > 0ms ? 1 : 0);
}

// The read brings the reply with a stall; the endpoint stays halted for the next reply until the
// host clears the halt.
void EmulatedWireFaultsTest::reply_with_a_stall_halts_the_endpoint() {
    const Bytes image = test_image(kImageSize);
    DeviceScript script;
    script.reply_faults[0].stall_with_reply = true;
    EmulatedDevice device(*bus, script);
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    write_frame(*handle, frame(1, image));
    // The test reads into its own buffer because the call throws: the bytes that came with the
    // stall stay here, where a returned value would be lost.
    std::array<std::byte, kReplySize> reply{};
    try {
        handle->bulk_read(kInEndpoint, reply, kTimeoutMs);
        QFAIL("the read reported success");
    } catch (const UsbStall& stall) {
        QCOMPARE(stall.transferred(), kReplySize);
    }
    QCOMPARE(to_bytes(reply, kReplySize), expected_reply(1, image));

    // Only the IN endpoint is halted, so the next frame still goes out.
    write_frame(*handle, frame(2, image));
    QVERIFY_THROWS_EXCEPTION(UsbStall, read_reply(*handle));
    handle->clear_halt(kInEndpoint);
    QCOMPARE(read_reply(*handle), expected_reply(2, image));
    // The refused second read adds no strike, and it did not use up the second reply, which was
    // read whole after the halt was cleared.
    QCOMPARE(device.recorder().count(StruckFault::read_stall), 1);
}

void EmulatedWireFaultsTest::delayed_reply_reaches_a_read_already_waiting() {
    const Bytes image = test_image(kImageSize);
    DeviceScript script;
    script.reply_faults[0].delay = 100ms;
    EmulatedDevice device(*bus, script);
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    write_frame(*handle, frame(1, image));
    // The read is submitted before the reply is ready, and ends when it is.
    QCOMPARE(read_reply(*handle), expected_reply(1, image));
    const std::vector<TransferRecord> transfers = device.recorder().transfers();
    // The last transfer on record is that read, filled to kReplySize and completed, not timed out.
    QCOMPARE(transfers.back(),
             (TransferRecord{kInEndpoint, kReplySize, kReplySize, TransferEnd::completed}));
}

void EmulatedWireFaultsTest::data_confirmed_once_the_true_reply_was_read_data() {
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("healthy") << DeviceScript{} << true;
    QTest::newRow("replies in pieces") << DeviceScript{.split_replies = true} << true;
    // This reply is read in full and still confirms nothing, while the silent device in the next
    // row lets the read time out.
    QTest::newRow("wrong data reply") << DeviceScript{.wrong_reply_step = 3} << false;
    QTest::newRow("no data reply") << DeviceScript{.silent_step = 3} << false;
}

void EmulatedWireFaultsTest::data_confirmed_once_the_true_reply_was_read() {
    QFETCH(DeviceScript, script);
    QFETCH(bool, confirmed);
    const Bytes image = test_image(kImageSize);
    EmulatedDevice device(*bus, script);
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);
    exchange_first_two_frames(*handle, image);
    write_frame(*handle, frame(3, image));
    // Having taken all the data is not enough: the device confirms nothing until the host has read
    // the reply.
    QVERIFY(!device.recorder().data_confirmed());

    Bytes reply;
    try {
        while (reply.size() < kReplySize) {
            const Bytes piece = read_reply(*handle, kReplySize - reply.size(), kShortTimeoutMs);
            reply.insert(reply.end(), piece.begin(), piece.end());
            // Checked after each piece: with a split reply it must still be false after the first
            // piece and turn true only with the last.
            QCOMPARE(device.recorder().data_confirmed(), confirmed && reply.size() == kReplySize);
        }
    } catch (const UsbTimeout&) {
        QVERIFY(!confirmed);
    }
    // Covers the row without a reply too, where the check inside the loop is never reached.
    QCOMPARE(device.recorder().data_confirmed(), confirmed);
}

int main(int argc, char** argv) {
    // Names no application type, since nothing here needs widgets.
    return run_emulated_test<EmulatedWireFaultsTest>(argc, argv);
}

#include "test_emulated_wire_faults.moc"
