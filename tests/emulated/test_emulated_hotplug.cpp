// Devices that come and go on the emulated bus while a watch runs: libusb's hotplug notification
// sees the uevents the bus sends, and so does a watch that polls the device list.

#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"
#include "usb_descriptors.h"
#include "usb_link/device_watch.h"
#include "usb_link/libusb_layer.h"

#include <QElapsedTimer>

#include <cstdio>
#include <memory>

using namespace vk35r;
using namespace vk35r::emulated;

Q_DECLARE_METATYPE(DeviceWatch::Method)

class EmulatedHotplugTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void sees_devices_come_and_go_data();
    void sees_devices_come_and_go();

private:
    std::unique_ptr<EmulatedBus> bus;
};

namespace {

constexpr std::chrono::seconds kLimit{5};

// "arrived 001:002" for a change, "001:002" for a device.
QString text_of(const DeviceChange& change) {
    return QStringLiteral("%1 %2:%3")
        .arg(change.kind == DeviceChange::Kind::arrived ? QStringLiteral("arrived")
                                                        : QStringLiteral("left"))
        .arg(change.where.bus, 3, 10, QLatin1Char('0'))
        .arg(change.where.address, 3, 10, QLatin1Char('0'));
}

QString bus_address_of(const EmulatedDevice& device) {
    // "/dev/bus/usb/001/002"
    const QString node = QString::fromStdString(device.node());
    return node.section(QLatin1Char('/'), 4, 4) + QLatin1Char(':') +
           node.section(QLatin1Char('/'), 5, 5);
}

// The changes the watch reports until there are `count`, or the limit has passed.
QStringList changes(DeviceWatch& watch, int count) {
    QStringList seen;
    QElapsedTimer waited;
    waited.start();
    while (seen.size() < count && waited.elapsed() < std::chrono::milliseconds(kLimit).count())
        for (const DeviceChange& change : watch.wait(std::chrono::milliseconds(100)))
            seen.append(text_of(change));
    qInfo("%lld ms for %d changes", waited.elapsed(), count);
    return seen;
}

QStringList listed() {
    QStringList addresses;
    for (const ListedDevice& device : LibusbLayer().list(kVendorId, kProductId))
        addresses.append(QStringLiteral("%1:%2")
                             .arg(device.where.bus, 3, 10, QLatin1Char('0'))
                             .arg(device.where.address, 3, 10, QLatin1Char('0')) +
                         QLatin1Char(' ') + QString::fromStdString(device.serial));
    addresses.sort();
    return addresses;
}

} // namespace

void EmulatedHotplugTest::sees_devices_come_and_go_data() {
    QTest::addColumn<DeviceWatch::Method>("method");
    QTest::newRow("hotplug") << DeviceWatch::Method::hotplug;
    QTest::newRow("polling") << DeviceWatch::Method::polling;
}

void EmulatedHotplugTest::sees_devices_come_and_go() {
    QFETCH(DeviceWatch::Method, method);
    auto first = std::make_unique<EmulatedDevice>(*bus);
    DeviceWatch watch(kVendorId, kProductId, method);
    QCOMPARE(watch.uses_hotplug(), method == DeviceWatch::Method::hotplug);

    // The device attached before the watch started arrives first.
    QCOMPARE(changes(watch, 1), QStringList{QStringLiteral("arrived ") + bus_address_of(*first)});

    // Two at once, then the first leaves.
    EmulatedDevice second(*bus);
    EmulatedDevice third(*bus, {.serial = "RETURNED"});
    QStringList arrived = changes(watch, 2);
    arrived.sort();
    QCOMPARE(arrived, (QStringList{QStringLiteral("arrived ") + bus_address_of(second),
                                   QStringLiteral("arrived ") + bus_address_of(third)}));
    const QString second_listed = bus_address_of(second) + QStringLiteral(" EMU") +
                                  bus_address_of(second).remove(QLatin1Char(':'));
    const QString third_listed = bus_address_of(third) + QStringLiteral(" RETURNED");
    QCOMPARE(listed(), (QStringList{bus_address_of(*first) + QStringLiteral(" EMU") +
                                        bus_address_of(*first).remove(QLatin1Char(':')),
                                    second_listed, third_listed}));
    const QString first_address = bus_address_of(*first);
    first.reset();
    QCOMPARE(changes(watch, 1), QStringList{QStringLiteral("left ") + first_address});
    QCOMPARE(listed(), (QStringList{second_listed, third_listed}));

    // Nothing else happened.
    QCOMPARE(watch.wait(std::chrono::milliseconds(300)).size(), std::size_t{0});
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedHotplugTest>(argc, argv);
}

#include "test_emulated_hotplug.moc"
