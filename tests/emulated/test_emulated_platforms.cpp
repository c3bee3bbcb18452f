// The libusb layer's rules for a device as macOS shows it, played here against the emulated
// device: the layer takes the system whose rules it follows as a value.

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

Q_DECLARE_METATYPE(vk35r::HostPlatform)

class EmulatedPlatformsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void configuration_request_data();
    void configuration_request();
    void unconfigured_device_data();
    void unconfigured_device();

private:
    static std::shared_ptr<DeviceHandle> open(EmulatedDevice& device, HostPlatform platform) {
        std::shared_ptr<DeviceHandle> handle =
            LibusbLayer(platform).open_first(kVendorId, kProductId);
        return handle && device.wait_for(DeviceEvent::closed) ? handle : nullptr;
    }

    static int configured(const EmulatedDevice& device) {
        return device.recorder().count(DeviceEvent::configured);
    }

    std::unique_ptr<EmulatedBus> bus;
};

// On macOS the configuration is read first, and requested only when it differs; elsewhere it is
// always requested, as before.
void EmulatedPlatformsTest::configuration_request_data() {
    QTest::addColumn<HostPlatform>("platform");
    QTest::addColumn<bool>("unconfigured");
    QTest::addColumn<int>("requests");
    QTest::newRow("macOS, configured already: no request") << HostPlatform::macos << false << 0;
    QTest::newRow("macOS, not configured") << HostPlatform::macos << true << 1;
    QTest::newRow("elsewhere, configured already") << HostPlatform::other << false << 1;
    QTest::newRow("elsewhere, not configured") << HostPlatform::other << true << 1;
}

void EmulatedPlatformsTest::configuration_request() {
    QFETCH(HostPlatform, platform);
    QFETCH(bool, unconfigured);
    QFETCH(int, requests);
    EmulatedDevice device(*bus, {.unconfigured = unconfigured});
    const std::shared_ptr<DeviceHandle> handle = open(device, platform);
    QVERIFY(handle);

    handle->set_configuration();

    QCOMPARE(configured(device), requests);
    // The device works the same either way.
    const Bytes image = test_image(100);
    write_frame(*handle, frame(1, image));
    QCOMPARE(read_reply(*handle), expected_reply(1, image));
}

// A device not configured yet has no active configuration: no kernel driver holds its
// interface, and its endpoints are those of its first configuration, which the run then sets.
void EmulatedPlatformsTest::unconfigured_device_data() {
    QTest::addColumn<HostPlatform>("platform");
    QTest::newRow("macOS") << HostPlatform::macos;
    QTest::newRow("elsewhere") << HostPlatform::other;
}

void EmulatedPlatformsTest::unconfigured_device() {
    QFETCH(HostPlatform, platform);
    EmulatedDevice device(*bus, {.unconfigured = true});
    const std::shared_ptr<DeviceHandle> handle = open(device, platform);
    QVERIFY(handle);

    QVERIFY(!handle->kernel_driver_active(0));
    const std::vector<EndpointDescriptor> endpoints = handle->interface0_endpoints();
    QCOMPARE(endpoints.size(), 2u);
    QCOMPARE(endpoints[0].address, kInEndpoint);
    QCOMPARE(endpoints[1].address, kOutEndpoint);
    handle->set_configuration();
    QCOMPARE(configured(device), 1);

    const Bytes image = test_image(3000);
    for (int step = 1; step <= kSteps; ++step) {
        write_frame(*handle, frame(step, image));
        QCOMPARE(read_reply(*handle), expected_reply(step, image));
    }
    QCOMPARE(device.recorder().out_wire(), all_frames(image));
}

int main(int argc, char** argv) {
    return vk35r::emulated::run_emulated_test<EmulatedPlatformsTest>(argc, argv);
}

#include "test_emulated_platforms.moc"
