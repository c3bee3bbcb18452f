#pragma once

#include "device_script.h"
#include "gobject_ptr.h"
#include "protocol_device.h"
#include "wire_recorder.h"

#include <umockdev.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vk35r::emulated {

// The kernel's usbfs side of one emulated device node: it answers the ioctls that libusb issues
// on /dev/bus/usb/BBB/DDD and runs the bulk transfers against a ProtocolDevice.
//
// umockdev calls it on the testbed's worker thread, one ioctl at a time; everything but the
// recorder, `disconnect` and `settle` stays on that thread.
class UsbfsDevice : public std::enable_shared_from_this<UsbfsDevice> {
public:
    // `leave_bus` takes the device off the bus when the script makes it disappear; `serial` is
    // the device's serial number string.
    UsbfsDevice(const DeviceScript& script, std::string serial, std::function<void()> leave_bus);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // Serves the ioctls of every node `handler` is attached to; the handler keeps the device
    // alive for as long as it exists.
    static void serve(const std::shared_ptr<UsbfsDevice>& device, UMockdevIoctlBase* handler);

    const WireRecorder& recorder() const { return recorder_; }

    // Every later ioctl fails with ENODEV, as on a device that was unplugged. After it returns,
    // the device no longer calls `leave_bus`.
    void disconnect();

    // Brings the recorder up to date with clients that have closed the node: umockdev does not
    // report a closed node, so the worker thread looks for them now.
    void settle();

private:
    using Clock = std::chrono::steady_clock;

    struct Urb {
        GObjectPtr<UMockdevIoctlData> urb_data;
        GObjectPtr<UMockdevIoctlData> buffer_data;
        std::uint8_t endpoint = 0;
        std::size_t length = 0;
        std::size_t actual = 0;
        int status = 0;
        bool done = false;
        Clock::time_point ready_at;
        std::size_t record_index = 0;
    };

    struct Client {
        GObjectPtr<UMockdevIoctlClient> client;
        bool claimed = false;
        std::deque<Urb> urbs;
    };

    struct Result {
        long value = 0;
        int error = 0;
    };

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

    void connect(UMockdevIoctlClient* client);
    Client& client_of(UMockdevIoctlClient* client);
    void sweep_closed_clients();
    Result dispatch(Client& client, unsigned long request, UMockdevIoctlData* arg);

    Result set_configuration(UMockdevIoctlData* arg);
    Result claim(Client& client, UMockdevIoctlData* arg);
    Result release(Client& client, UMockdevIoctlData* arg);
    Result driver_name(UMockdevIoctlData* arg);
    Result driver_control(UMockdevIoctlData* arg);
    Result submit(Client& client, UMockdevIoctlData* arg);
    Result submit_control(Client& client, GObjectPtr<UMockdevIoctlData> urb_data);
    Result discard(Client& client, UMockdevIoctlData* arg);
    Result reap(Client& client, UMockdevIoctlData* arg);
    Result reap_after_disconnect(Client& client, UMockdevIoctlData* arg);
    Result clear_halt(UMockdevIoctlData* arg);

    void disappear();
    // The number of the device's one interface.
    unsigned interface_number() const { return static_cast<unsigned>(script_.interface_number); }
    bool interface_claimed() const;
    bool claim_for(Client& client);
    void write(Urb& urb);
    void read(Urb& urb);
    void serve_reply(Urb& urb);
    void serve_pending_read(Client& client);
    void accept(Urb& urb, std::size_t count);
    // Faults of the script placed on the wire and on the replies; true when one struck `urb`.
    bool strike_wire_fault(Urb& urb);
    bool strike_reply_fault(Urb& urb);
    // Fails `urb` with a stall; its endpoint stays halted until the host clears the halt.
    void stall(Urb& urb);
    void finish(Urb& urb, std::size_t actual, int status, TransferEnd end);
    Clock::time_point wire_time(std::size_t bytes);
    Result hand_over(Client& client, std::deque<Urb>::iterator urb, UMockdevIoctlData* arg);

    const DeviceScript script_;
    const std::string serial_;
    const std::function<void()> leave_bus_;
    WireRecorder recorder_;
    ProtocolDevice protocol_;

    std::atomic<bool> gone_{false};
    std::mutex leave_mutex_;
    bool left_ = false; // guarded by leave_mutex_
    std::mutex context_mutex_;
    GMainContext* worker_context_ = nullptr; // guarded by context_mutex_

    std::vector<Client> clients_;
    bool driver_bound_;
    int transfers_ = 0;
    int writes_ = 0;
    int reads_ = 0;
    std::set<std::uint8_t> halted_; // endpoints that stalled and wait for the host to clear them
    std::size_t accepted_ = 0;      // bytes taken on the OUT endpoint
    std::vector<WireFault> wire_faults_;      // those still to strike
    std::array<ReplyFaults, 3> reply_faults_; // counted down as they strike
    Clock::time_point bus_free_at_;
};

} // namespace vk35r::emulated
