/*
 * Plays frames and replies through a DeviceHandle and checks each call against what the emulated
 * device recorded. All tests share one bus, but each plugs in its own device and gets its handle
 * from open(). The search inside open() leaves an opened and closed pair in the record, so the
 * expected event lists begin with that pair and the waits for the final close ask for the second
 * one. Transfers come after set_configuration(), and a reply is read before the next frame goes
 * out.
 */
#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "host_session.h"
#include "qtest_printing.h"
#include "usb_link/libusb_layer.h"

#include <memory>

using namespace vk35r;
using namespace vk35r::emulated;
using namespace vk35r::emulated::testing;

// The upgrade protocol played directly on the LibusbLayer's DeviceHandle against a healthy
// emulated device.
class EmulatedExchangeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void interface0_has_the_bulk_endpoints_data();
    void interface0_has_the_bulk_endpoints();
    void every_frame_gets_its_reply_data();
    void every_frame_gets_its_reply();
    void write_says_started_once_the_device_has_it();
    void failure_in_started_ends_the_write();
    void write_that_cannot_start_never_says_started();
    void release_gives_back_interface_and_node();
    void closing_without_release_gives_back_the_node();

private:
    // A handle for `device`, once the search has opened the node to check it and closed it.
    static std::shared_ptr<DeviceHandle> open(EmulatedDevice& device) {
        // The wait lets the close of the search reach the record, so that a test's own events come
        // after a complete pair. Null means that no device was found or that the close was not
        // seen in time.
        std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(kVendorId, kProductId);
        return handle && device.wait_for(DeviceEvent::closed) ? handle : nullptr;
    }

    // Created before the first device and reset after the last; the devices are local to the tests
    // and so never outlive it.
    std::unique_ptr<EmulatedBus> bus;
};

void EmulatedExchangeTest::interface0_has_the_bulk_endpoints_data() {
    QTest::addColumn<BusSpeed>("speed");
    QTest::newRow("full speed") << BusSpeed::full;
    QTest::newRow("high speed") << BusSpeed::high;
}

void EmulatedExchangeTest::interface0_has_the_bulk_endpoints() {
    QFETCH(BusSpeed, speed);
    EmulatedDevice device(*bus, {.speed = speed});
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);

    handle->set_configuration();
    const std::vector<EndpointDescriptor> endpoints = handle->interface0_endpoints();

    constexpr std::uint8_t kBulk = 0x02;
    QCOMPARE(endpoints.size(), 2u);
    QCOMPARE(endpoints[0].address, kInEndpoint);
    QCOMPARE(endpoints[0].attributes, kBulk);
    QCOMPARE(endpoints[1].address, kOutEndpoint);
    QCOMPARE(endpoints[1].attributes, kBulk);
    // Opening the node again is left to the first use of the handle. No claim appears, as reading
    // the descriptors does not need the interface.
    QCOMPARE(device.recorder().events(),
             (std::vector{DeviceEvent::opened, DeviceEvent::closed, DeviceEvent::opened,
                          DeviceEvent::configured}));
}

void EmulatedExchangeTest::every_frame_gets_its_reply_data() {
    QTest::addColumn<BusSpeed>("speed");
    QTest::addColumn<std::size_t>("image_size");
    QTest::addColumn<bool>("paced");
    QTest::newRow("bare header as data frame") << BusSpeed::full << std::size_t{8} << false;
    QTest::newRow("one chunk") << BusSpeed::full << std::size_t{1000} << false;
    QTest::newRow("exactly two chunks") << BusSpeed::full << std::size_t{2048} << false;
    // With 1024 bytes to a chunk, 5000 bytes make four full chunks and a last one of 904.
    QTest::newRow("several chunks, short last one") << BusSpeed::full << std::size_t{5000} << false;
    QTest::newRow("high speed") << BusSpeed::high << std::size_t{5000} << false;
    QTest::newRow("paced like full speed") << BusSpeed::full << std::size_t{5000} << true;
}

void EmulatedExchangeTest::every_frame_gets_its_reply() {
    QFETCH(BusSpeed, speed);
    QFETCH(std::size_t, image_size);
    QFETCH(bool, paced);
    const Bytes image = test_image(image_size);
    EmulatedDevice device(
        *bus, {.speed = speed,
               .pace_per_byte = paced ? kFullSpeedPacePerByte : std::chrono::nanoseconds{0}});
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();

    for (int step = 1; step <= kSteps; ++step) {
        write_frame(*handle, frame(step, image));
        QCOMPARE(read_reply(*handle), expected_reply(step, image));
    }

    QCOMPARE(device.recorder().out_wire(), all_frames(image));
    std::vector<std::size_t> written;
    // Replies travel on the other endpoint, and a transfer that did not complete carried no full
    // chunk, so both are left out.
    for (const TransferRecord& transfer : device.recorder().transfers())
        if (transfer.endpoint == kOutEndpoint && transfer.end == TransferEnd::completed)
            written.push_back(transfer.actual);
    // The first two frames go out as one transfer of 12 bytes each. The loop then cuts up the
    // image and stops at zero, so 2048 bytes give 12, 12, 1024, 1024 with no empty transfer at the
    // end.
    std::vector<std::size_t> chunks{12, 12};
    for (std::size_t left = image_size; left > 0; left -= std::min(left, kChunkSize))
        chunks.push_back(std::min(left, kChunkSize));
    QCOMPARE(written, chunks);
}

// The caller hears that a write started once the device holds it, while it is on the wire.
void EmulatedExchangeTest::write_says_started_once_the_device_has_it() {
    // Small enough for the data frame to go out in a single bulk_write, without being cut into
    // chunks.
    const Bytes image = test_image(1000);
    // The pace stretches the transfer, so that the callback runs while the bytes are still on
    // their way.
    EmulatedDevice device(*bus, {.pace_per_byte = kFullSpeedPacePerByte});
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();

    for (int step = 1; step <= kSteps; ++step) {
        const Bytes bytes = frame(step, image);
        int calls = 0;
        std::vector<TransferRecord> seen;
        const std::size_t written =
            handle->bulk_write(kOutEndpoint, as_bytes(bytes), kTimeoutMs, [&] {
                ++calls;
                // The record is copied inside the callback, as by the time bulk_write returns it
                // would show the transfer in any case. Its last entry has to be this very write.
                seen = device.recorder().transfers();
            });
        QCOMPARE(written, bytes.size());
        QCOMPARE(calls, 1);
        QVERIFY(!seen.empty());
        QCOMPARE(seen.back().endpoint, kOutEndpoint);
        QCOMPARE(seen.back().requested, bytes.size());
        QCOMPARE(read_reply(*handle), expected_reply(step, image));
    }
    QCOMPARE(device.recorder().out_wire(), all_frames(image));
}

// What the caller throws when it hears that a write started ends the write and reaches the
// caller; the handle is left fit for the next transfer.
void EmulatedExchangeTest::failure_in_started_ends_the_write() {
    // A type of its own, unrelated to UsbError, so the check passes only if the callback's
    // exception comes through unchanged.
    struct Refused {};
    const Bytes image = test_image(1000);
    EmulatedDevice device(*bus, {.pace_per_byte = kFullSpeedPacePerByte});
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();

    const Bytes first = frame(1, image);
    QVERIFY_THROWS_EXCEPTION(Refused, handle->bulk_write(kOutEndpoint, as_bytes(first), kTimeoutMs,
                                                         [] { throw Refused{}; }));
    const std::vector<TransferRecord> transfers = device.recorder().transfers();
    QCOMPARE(transfers.size(), 1u);
    // The write must not hand the exception on while its transfer is still in flight, since the
    // transfer works on the caller's bytes.
    QVERIFY(transfers.front().end != TransferEnd::pending);

    // The device may have taken the refused frame before it was cancelled; a fresh exchange
    // still works.
    const std::size_t taken = device.recorder().out_wire().size();
    QVERIFY(taken == 0 || taken == first.size());
    // A frame that was taken has left a reply waiting. Unless it is read here, the next exchange
    // would read it in place of its own and leave one behind.
    if (taken == first.size())
        QCOMPARE(read_reply(*handle), expected_reply(1, image));
    write_frame(*handle, first);
    QCOMPARE(read_reply(*handle), expected_reply(1, image));
}

void EmulatedExchangeTest::write_that_cannot_start_never_says_started() {
    EmulatedDevice device(*bus);
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();
    // This write claims the interface while the device is still there, so the later one fails on
    // starting its transfer and not on the claim.
    write_frame(*handle, frame(1, test_image(8)));
    device.unplug();

    bool started = false;
    QVERIFY_THROWS_EXCEPTION(UsbError,
                             handle->bulk_write(kOutEndpoint, as_bytes(frame(2, test_image(8))),
                                                kTimeoutMs, [&] { started = true; }));
    QVERIFY(!started);
}

void EmulatedExchangeTest::release_gives_back_interface_and_node() {
    EmulatedDevice device(*bus);
    const std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();
    write_frame(*handle, frame(1, test_image(8)));

    handle->release();
    // The second call must do nothing: the list below has one release of the interface and one
    // close after it.
    handle->release();

    QVERIFY(device.wait_for(DeviceEvent::closed, 2));
    QCOMPARE(device.recorder().events(),
             (std::vector{DeviceEvent::opened, DeviceEvent::closed, DeviceEvent::opened,
                          DeviceEvent::configured, DeviceEvent::claimed, DeviceEvent::released,
                          DeviceEvent::closed}));
}

void EmulatedExchangeTest::closing_without_release_gives_back_the_node() {
    EmulatedDevice device(*bus);
    std::shared_ptr<DeviceHandle> handle = open(device);
    QVERIFY(handle);
    handle->set_configuration();

    // Dropping the last reference closes the node. Nothing was written, so no interface was
    // claimed and the list shows neither a claim nor a release.
    handle.reset();

    QVERIFY(device.wait_for(DeviceEvent::closed, 2));
    QCOMPARE(device.recorder().events(),
             (std::vector{DeviceEvent::opened, DeviceEvent::closed, DeviceEvent::opened,
                          DeviceEvent::configured, DeviceEvent::closed}));
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedExchangeTest>(argc, argv);
}

#include "test_emulated_exchange.moc"
