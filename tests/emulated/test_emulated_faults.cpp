#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "host_session.h"
#include "qtest_printing.h"
#include "usb_link/libusb_layer.h"

#include <QString>

#include <memory>

using namespace vk35r;
using namespace vk35r::emulated;
using namespace vk35r::emulated::testing;

// Every fault knob of the emulated device, as the LibusbLayer reports it to the host.
class EmulatedFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void wrong_reply_at_one_step_data();
    void wrong_reply_at_one_step();
    void no_reply_times_out_and_the_device_carries_on_data();
    void no_reply_times_out_and_the_device_carries_on();
    void replies_in_pieces();
    void failing_write_data();
    void failing_write();
    void stall_halts_the_endpoint_until_cleared_data();
    void stall_halts_the_endpoint_until_cleared();
    void partial_write_reports_the_accepted_part();
    void device_gone_from_a_transfer_on_data();
    void device_gone_from_a_transfer_on();
    void kernel_driver_blocks_until_detached();

private:
    std::unique_ptr<EmulatedBus> bus;
};

namespace {

void add_step_rows() {
    QTest::addColumn<int>("faulty_step");
    for (int step = 1; step <= kSteps; ++step)
        QTest::addRow("step %d", step) << step;
}

// The OUT bytes of frames 1 and 2, then the first 1024-byte chunk of frame 3.
Bytes first_writes(const Bytes& image) {
    Bytes wire = frame(1, image);
    const Bytes second = frame(2, image);
    const Bytes third = frame(3, image);
    wire.insert(wire.end(), second.begin(), second.end());
    wire.insert(wire.end(), third.begin(), third.begin() + kChunkSize);
    return wire;
}

} // namespace

void EmulatedFaultsTest::wrong_reply_at_one_step_data() {
    add_step_rows();
}

void EmulatedFaultsTest::wrong_reply_at_one_step() {
    QFETCH(int, faulty_step);
    const Bytes image = test_image(3000);
    EmulatedDevice device(*bus, {.wrong_reply_step = faulty_step});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    for (int step = 1; step <= kSteps; ++step) {
        write_frame(*handle, frame(step, image));
        const Bytes reply = read_reply(*handle);
        QCOMPARE(reply.size(), kReplySize);
        QCOMPARE(reply == expected_reply(step, image), step != faulty_step);
    }
}

void EmulatedFaultsTest::no_reply_times_out_and_the_device_carries_on_data() {
    add_step_rows();
}

void EmulatedFaultsTest::no_reply_times_out_and_the_device_carries_on() {
    QFETCH(int, faulty_step);
    const Bytes image = test_image(3000);
    EmulatedDevice device(*bus, {.silent_step = faulty_step});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    for (int step = 1; step <= kSteps; ++step) {
        write_frame(*handle, frame(step, image));
        if (step != faulty_step) {
            QCOMPARE(read_reply(*handle), expected_reply(step, image));
            continue;
        }
        try {
            read_reply(*handle, kReplySize, kShortTimeoutMs);
            QFAIL("the read of the unanswered step returned");
        } catch (const UsbTimeout& timeout) {
            QCOMPARE(timeout.transferred(), 0u);
        }
    }

    // The host's time-out discarded the read; the device saw it cancelled, not answered.
    std::vector<TransferEnd> reads;
    for (const TransferRecord& transfer : device.recorder().transfers())
        if (transfer.endpoint == kInEndpoint)
            reads.push_back(transfer.end);
    std::vector<TransferEnd> expected(kSteps, TransferEnd::completed);
    expected[static_cast<std::size_t>(faulty_step - 1)] = TransferEnd::cancelled;
    QCOMPARE(reads, expected);
}

void EmulatedFaultsTest::replies_in_pieces() {
    const Bytes image = test_image(3000);
    EmulatedDevice device(*bus, {.split_replies = true});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    for (int step = 1; step <= kSteps; ++step) {
        write_frame(*handle, frame(step, image));
        Bytes reply = read_reply(*handle);
        QCOMPARE(reply.size(), 2u);
        const Bytes rest = read_reply(*handle, kReplySize - reply.size());
        reply.insert(reply.end(), rest.begin(), rest.end());
        QCOMPARE(reply, expected_reply(step, image));
    }
}

void EmulatedFaultsTest::failing_write_data() {
    QTest::addColumn<WriteFault>("fault");
    QTest::addColumn<bool>("repeats");
    QTest::addColumn<QString>("libusb_error");
    QTest::newRow("I/O error once") << WriteFault::io_error << false << "LIBUSB_ERROR_IO";
    QTest::newRow("I/O error from then on") << WriteFault::io_error << true << "LIBUSB_ERROR_IO";
}

void EmulatedFaultsTest::failing_write() {
    QFETCH(WriteFault, fault);
    QFETCH(bool, repeats);
    QFETCH(QString, libusb_error);
    constexpr int kFailingWrite = 2;
    const Bytes image = test_image(3000);
    EmulatedDevice device(
        *bus,
        {.failing_write = kFailingWrite, .write_fault_repeats = repeats, .write_fault = fault});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);
    const Bytes first = frame(1, image);
    const Bytes second = frame(2, image);

    QCOMPARE(handle->bulk_write(kOutEndpoint, as_bytes(first), kTimeoutMs), first.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fails = attempt == 0 || repeats;
        try {
            QCOMPARE(handle->bulk_write(kOutEndpoint, as_bytes(second), kTimeoutMs), second.size());
            QVERIFY2(!fails, "the write was meant to fail");
        } catch (const UsbError& error) {
            QVERIFY2(fails, error.what());
            QVERIFY2(QString::fromUtf8(error.what()).contains(libusb_error), error.what());
            QCOMPARE(error.transferred(), 0u);
        }
    }

    Bytes wire = first;
    if (!repeats)
        wire.insert(wire.end(), second.begin(), second.end());
    QCOMPARE(device.recorder().out_wire(), wire);
}

void EmulatedFaultsTest::stall_halts_the_endpoint_until_cleared_data() {
    QTest::addColumn<DeviceScript>("script");
    QTest::addColumn<bool>("by_configuring"); // a new handle sets the configuration instead
    const DeviceScript write_stalls{.failing_write = 2, .write_fault = WriteFault::stall};
    QTest::newRow("write, halt cleared") << write_stalls << false;
    QTest::newRow("write, configuration set") << write_stalls << true;
    QTest::newRow("read, halt cleared") << DeviceScript{.stalling_read = 1} << false;
    QTest::newRow("read, configuration set") << DeviceScript{.stalling_read = 1} << true;
}

void EmulatedFaultsTest::stall_halts_the_endpoint_until_cleared() {
    QFETCH(DeviceScript, script);
    QFETCH(bool, by_configuring);
    const bool write_stalls = script.failing_write > 0;
    const Bytes image = test_image(3000);
    EmulatedDevice device(*bus, script);
    std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    // The stalling transfer is the write of frame 2, or the read of reply 1.
    write_frame(*handle, frame(1, image));
    const int step = write_stalls ? 2 : 1;
    if (write_stalls)
        QCOMPARE(read_reply(*handle), expected_reply(1, image));
    const auto exchange = [&] {
        if (write_stalls)
            write_frame(*handle, frame(2, image));
        return read_reply(*handle);
    };
    // However often it is tried, the halted endpoint stalls, and the device takes nothing.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            exchange();
            QFAIL("a transfer on the halted endpoint went through");
        } catch (const UsbStall& stall) {
            QVERIFY2(QString::fromUtf8(stall.what()).contains("LIBUSB_ERROR_PIPE"), stall.what());
            QCOMPARE(stall.transferred(), 0u);
        }
    }
    QCOMPARE(device.recorder().out_wire(), frames_up_to(1, image));

    if (by_configuring) {
        handle->release();
        handle = open_configured();
    } else {
        handle->clear_halt(write_stalls ? kOutEndpoint : kInEndpoint);
    }
    QCOMPARE(exchange(), expected_reply(step, image));
    QCOMPARE(device.recorder().out_wire(), frames_up_to(step, image));
    QCOMPARE(device.recorder().count(DeviceEvent::halt_cleared), by_configuring ? 0 : 1);
}

void EmulatedFaultsTest::partial_write_reports_the_accepted_part() {
    constexpr std::size_t kAccepted = 300;
    const Bytes image = test_image(3000);
    // Writes 1 and 2 are frames 1 and 2; write 3 is the first chunk of the data frame.
    EmulatedDevice device(*bus, {.partial_write = 3, .partial_write_accepted = kAccepted});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);
    write_frame(*handle, frame(1, image));
    QCOMPARE(read_reply(*handle), expected_reply(1, image));
    write_frame(*handle, frame(2, image));
    QCOMPARE(read_reply(*handle), expected_reply(2, image));
    const Bytes data = frame(3, image);

    try {
        handle->bulk_write(kOutEndpoint, as_bytes(data).first(kChunkSize), kShortTimeoutMs);
        QFAIL("the partial write did not time out");
    } catch (const UsbTimeout& timeout) {
        QCOMPARE(timeout.transferred(), kAccepted);
    }
    Bytes accepted = first_writes(image);
    accepted.resize(accepted.size() - (kChunkSize - kAccepted));
    QCOMPARE(device.recorder().out_wire(), accepted);

    // The host sends the rest; the device has every byte exactly once and answers the frame.
    const auto rest = as_bytes(data).subspan(kAccepted, kChunkSize - kAccepted);
    QCOMPARE(handle->bulk_write(kOutEndpoint, rest, kTimeoutMs), rest.size());
    for (std::size_t offset = kChunkSize; offset < data.size(); offset += kChunkSize) {
        const std::size_t size = std::min(kChunkSize, data.size() - offset);
        handle->bulk_write(kOutEndpoint, as_bytes(data).subspan(offset, size), kTimeoutMs);
    }
    QCOMPARE(read_reply(*handle), expected_reply(3, image));
    QCOMPARE(device.recorder().out_wire(), all_frames(image));
}

void EmulatedFaultsTest::device_gone_from_a_transfer_on_data() {
    QTest::addColumn<int>("gone_at");
    QTest::newRow("first write") << 1;
    QTest::newRow("first read") << 2;
    QTest::newRow("in the data frame") << 6;
}

void EmulatedFaultsTest::device_gone_from_a_transfer_on() {
    QFETCH(int, gone_at);
    const Bytes image = test_image(3000);
    EmulatedDevice device(*bus, {.gone_at_transfer = gone_at});
    const std::shared_ptr<DeviceHandle> handle = open_configured();
    QVERIFY(handle);

    // Transfers in order: write, read, write, read, then the data frame's chunks.
    int transfers = 0;
    bool failed = false;
    try {
        for (int step = 1; step <= kSteps; ++step) {
            const Bytes bytes = frame(step, image);
            for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkSize) {
                ++transfers;
                const std::size_t size = std::min(kChunkSize, bytes.size() - offset);
                handle->bulk_write(kOutEndpoint, as_bytes(bytes).subspan(offset, size), kTimeoutMs);
            }
            ++transfers;
            read_reply(*handle);
        }
    } catch (const UsbError& error) {
        failed = true;
        QVERIFY2(QString::fromUtf8(error.what()).contains("LIBUSB_ERROR_NO_DEVICE"), error.what());
    }
    QVERIFY(failed);
    QCOMPARE(transfers, gone_at);

    QVERIFY_THROWS_EXCEPTION(UsbError, read_reply(*handle));
    handle->release();
    QVERIFY(!LibusbLayer().open_first(kVendorId, kProductId));
}

void EmulatedFaultsTest::kernel_driver_blocks_until_detached() {
    EmulatedDevice device(*bus, {.kernel_driver_bound = true});
    const std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(kVendorId, kProductId);
    QVERIFY(handle);
    QVERIFY(device.wait_for(DeviceEvent::closed)); // the search's check
    const Bytes first = frame(1, test_image(8));

    QVERIFY(handle->kernel_driver_active(0));
    QVERIFY_THROWS_EXCEPTION(UsbError, handle->set_configuration());
    QVERIFY_THROWS_EXCEPTION(UsbError,
                             handle->bulk_write(kOutEndpoint, as_bytes(first), kTimeoutMs));

    handle->detach_kernel_driver(0);

    QVERIFY(!handle->kernel_driver_active(0));
    handle->set_configuration();
    QCOMPARE(handle->bulk_write(kOutEndpoint, as_bytes(first), kTimeoutMs), first.size());
    QCOMPARE(
        device.recorder().events(),
        (std::vector{DeviceEvent::opened, DeviceEvent::closed, DeviceEvent::opened,
                     DeviceEvent::driver_detached, DeviceEvent::configured, DeviceEvent::claimed}));
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedFaultsTest>(argc, argv);
}

#include "test_emulated_faults.moc"
