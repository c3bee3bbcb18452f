#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "usb_descriptors.h"
#include "usb_link/libusb_layer.h"

#include <memory>

using namespace vk35r;
using namespace vk35r::emulated;

class EmulatedDetectionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void finds_and_checks_the_attached_device_data();
    void finds_and_checks_the_attached_device();
    void finds_nothing_without_a_device();
    void finds_nothing_after_the_device_left();
    void finds_a_device_beyond_the_first_bus_number();

private:
    std::unique_ptr<EmulatedBus> bus;
};

void EmulatedDetectionTest::finds_and_checks_the_attached_device_data() {
    QTest::addColumn<BusSpeed>("speed");
    QTest::newRow("full speed") << BusSpeed::full;
    QTest::newRow("high speed") << BusSpeed::high;
}

// The search opens the device to check that it can, and closes it again: the handle holds no
// node until its first use, and release() closes the one it opened then.
void EmulatedDetectionTest::finds_and_checks_the_attached_device() {
    QFETCH(BusSpeed, speed);
    EmulatedDevice device(*bus, {.speed = speed});

    const std::shared_ptr<DeviceHandle> handle = LibusbLayer().open_first(kVendorId, kProductId);

    QVERIFY(handle);
    QVERIFY(device.wait_for(DeviceEvent::closed));
    QCOMPARE(device.recorder().events(), (std::vector{DeviceEvent::opened, DeviceEvent::closed}));

    QVERIFY(!handle->kernel_driver_active(0));
    QCOMPARE(device.recorder().count(DeviceEvent::opened), 2);
    handle->release();
    QVERIFY(device.wait_for(DeviceEvent::closed, 2));
    QCOMPARE(device.recorder().events(), (std::vector{DeviceEvent::opened, DeviceEvent::closed,
                                                      DeviceEvent::opened, DeviceEvent::closed}));
    QVERIFY_THROWS_EXCEPTION(UsbError, handle->kernel_driver_active(0));
}

void EmulatedDetectionTest::finds_nothing_without_a_device() {
    QVERIFY(!LibusbLayer().open_first(kVendorId, kProductId));
}

void EmulatedDetectionTest::finds_nothing_after_the_device_left() {
    EmulatedDevice device(*bus);
    QVERIFY(LibusbLayer().open_first(kVendorId, kProductId));
    device.unplug();
    QVERIFY(!LibusbLayer().open_first(kVendorId, kProductId));
}

void EmulatedDetectionTest::finds_a_device_beyond_the_first_bus_number() {
    // Devices come and go, each found in turn, until one is given an address past the last one
    // of bus 1, which has at most 126 for devices.
    constexpr int kMoreThanABus = 300;
    std::unique_ptr<EmulatedDevice> device;
    for (int plugged = 0;
         plugged < kMoreThanABus && (!device || device->node().starts_with("/dev/bus/usb/001/"));
         ++plugged) {
        device.reset();
        device = std::make_unique<EmulatedDevice>(*bus);
        QVERIFY2(LibusbLayer().open_first(kVendorId, kProductId), device->node().c_str());
    }
    QCOMPARE(device->node(), std::string("/dev/bus/usb/002/002"));
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedDetectionTest>(argc, argv);
}

#include "test_emulated_detection.moc"
