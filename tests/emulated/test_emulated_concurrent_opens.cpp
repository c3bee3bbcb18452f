/*
 * Checks that device nodes of the emulated bus answer usbfs requests when many threads open them
 * at once. One bus serves both data rows; each row plugs its own devices and starts its threads,
 * which repeat open, capability query and close on one node apiece. Threads share only an atomic
 * count of good rounds and a list of failures behind a mutex, and the verdict is read after all
 * are joined.
 */
#include "emulated_bus.h"
#include "emulated_device.h"
#include "emulated_test_main.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vk35r::emulated;

// Several threads of one process open, use and close the nodes of several devices at once, as
// the station does when it reads the strings of units that arrive together: each node so opened
// must be served as a usbfs device, whichever thread opened it and whatever the others do.
class EmulatedConcurrentOpensTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { bus = std::make_unique<EmulatedBus>(); }
    void cleanupTestCase() { bus.reset(); }

    void every_node_opened_at_once_is_served_data();
    void every_node_opened_at_once_is_served();

private:
    std::unique_ptr<EmulatedBus> bus;
};

void EmulatedConcurrentOpensTest::every_node_opened_at_once_is_served_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("threads");
    QTest::newRow("two devices, a thread each") << 2 << 2;
    // Threads are dealt out by worker % devices, so here workers 0 and 3 share the first node, 1
    // and 4 the second, 2 and 5 the third.
    QTest::newRow("three devices, two threads each") << 3 << 6;
}

void EmulatedConcurrentOpensTest::every_node_opened_at_once_is_served() {
    QFETCH(int, devices);
    QFETCH(int, threads);
    constexpr int kRounds = 1000;

    std::vector<std::unique_ptr<EmulatedDevice>> plugged;
    for (int index = 0; index < devices; ++index)
        plugged.push_back(std::make_unique<EmulatedDevice>(*bus));

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::atomic<int> served{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        const std::string node = plugged[static_cast<std::size_t>(worker % devices)]->node();
        // The node path is copied because it is local to one pass of the loop; the rest is
        // captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, node] {
            for (int round = 0; round < kRounds; ++round) {
                const int descriptor = open(node.c_str(), O_RDWR | O_CLOEXEC);
                if (descriptor < 0) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back("open " + node + ": " + std::strerror(errno));
                    continue;
                }
                // Starts at zero so that a call which succeeds without filling in the capabilities
                // counts as a failure.
                std::uint32_t capabilities = 0;
                if (ioctl(descriptor, USBDEVFS_GET_CAPABILITIES, &capabilities) == 0 &&
                    capabilities != 0) {
                    ++served;
                } else {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back("capabilities of " + node + ": " + std::strerror(errno));
                }
                close(descriptor);
            }
        });
    }
    // Once all are joined, the failures can be read without the mutex.
    for (std::thread& worker : workers)
        worker.join();

    QVERIFY2(failures.empty(), (std::to_string(failures.size()) + " failed, the first: " +
                                (failures.empty() ? std::string() : failures.front()))
                                   .c_str());
    // Each round must have counted once: 2000 for the first row, 6000 for the second.
    QCOMPARE(served.load(), threads * kRounds);
}

int main(int argc, char** argv) {
    return run_emulated_test<EmulatedConcurrentOpensTest>(argc, argv);
}

#include "test_emulated_concurrent_opens.moc"
