#pragma once

// A scripted stand-in for the USB layer: devices present or absent, a failing search, and per
// bulk call a scripted answer (bytes, a short count, a time-out, an error, a stall that halts
// the endpoint, or a hold that waits for the test), with every call recorded.

#include "usb_link/usb_layer.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vk35r::testing {

struct Answer {
    enum class Kind {
        Complete, // moves everything asked for (a write), or `bytes` (a read)
        Partial,  // moves `count` bytes of a write and reports success
        Timeout,  // moves `count` bytes (a write) or `bytes` (a read), then times out
        Error,    // moves `count` bytes (a write) or `bytes` (a read), then fails
        Halt,     // moves like Error, then fails with a stall; the endpoint stays halted, and
                  // every later call on it fails the same way without taking an answer, until
                  // the host clears the halt
        Stall,    // waits until the test calls FakeDevice::release_stall(), then times out
    };
    Kind kind = Kind::Complete;
    QByteArray bytes;
    std::size_t count = 0;

    static Answer reply(QByteArray bytes) { return {Kind::Complete, std::move(bytes), 0}; }
    static Answer accept() { return {Kind::Complete, {}, 0}; }
    static Answer partial(std::size_t count) { return {Kind::Partial, {}, count}; }
    static Answer timeout(std::size_t count = 0, QByteArray bytes = {}) {
        return {Kind::Timeout, std::move(bytes), count};
    }
    static Answer error(std::size_t count = 0, QByteArray bytes = {}) {
        return {Kind::Error, std::move(bytes), count};
    }
    static Answer halt(std::size_t count = 0, QByteArray bytes = {}) {
        return {Kind::Halt, std::move(bytes), count};
    }
    static Answer stall() { return {Kind::Stall, {}, 0}; }
};

// One physical device. Writes without a scripted answer complete; reads without one time out.
class FakeDevice {
public:
    // Scripted answers, consumed in order by the bulk calls.
    void script_write(Answer answer) {
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(answer));
    }
    void script_read(Answer answer) {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(answer));
    }
    // The three replies a healthy device gives for an image.
    void script_protocol_replies(const QByteArray& image) {
        script_read(Answer::reply(image.first(4)));
        script_read(Answer::reply(image.sliced(4, 4)));
        script_read(Answer::reply(image.last(4)));
    }

    // Where the device sits and the strings it gives; the layer numbers devices as it attaches
    // them.
    BusAddress where;
    std::string product = "VK35R";
    std::string serial;
    // The port it is plugged into; empty for "BUS-(ADDRESS - 1)".
    std::string port;

    bool driver_active = false;
    // Fails every open, the check of a search as well as the first use of a handle.
    std::optional<std::string> open_error;
    std::optional<std::string> driver_query_error;
    std::optional<std::string> detach_error;
    std::optional<std::string> set_configuration_error;
    std::optional<std::string> endpoints_error;
    std::optional<std::string> clear_halt_error;
    std::vector<EndpointDescriptor> endpoints{{0x81, 0x02}, {0x01, 0x02}};
    // Runs on the calling thread before every call other than a bulk transfer ("open",
    // "driver?", ..., "close"), outside the device's lock, so that a test can hold the caller
    // there. Set it while no call can run.
    std::function<void(const std::string& call)> before_call;
    // The same before every bulk transfer ("write 1024", "read 4"), once the transfer is on its
    // way.
    std::function<void(const std::string& call)> before_bulk;
    // Runs on the calling thread when a write is asked for, before it is on its way.
    std::function<void()> write_asked;

    // Every byte the host wrote, in order.
    QByteArray received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // One entry per call: "open", "driver?", "detach", "configure", "endpoints", "write 12",
    // "read 4", "clear 0x81", "close". A search that finds the device opens and closes it; its
    // handle opens it again at its first call and closes it at release.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int opens() const { return count("open"); }
    int closes() const { return count("close"); }

    // Blocks until a bulk call is stalled, then lets it go on (it times out).
    void wait_until_stalled() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stalled_; });
    }
    // Whether a bulk call is stalled now; lets a test wait for the stall while it keeps its
    // own event loop running.
    bool is_stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    void release_stall() {
        std::lock_guard lock(mutex_);
        stall_released_ = true;
        changed_.notify_all();
    }

private:
    friend class FakeHandle;

    int count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& c : calls_)
            n += c == call;
        return n;
    }
    void record(std::string call) {
        if (before_call)
            before_call(call);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::size_t write(std::uint8_t endpoint, std::span<const std::byte> data);
    std::size_t read(std::uint8_t endpoint, std::span<std::byte> buffer);
    void clear_halt(std::uint8_t endpoint);
    Answer next(std::deque<Answer>& answers, Answer fallback, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> writes_;
    std::deque<Answer> reads_;
    QByteArray received_;
    std::vector<std::string> calls_;
    std::set<std::uint8_t> halted_;
    bool stalled_ = false;
    bool stall_released_ = false;
};

class FakeHandle final : public DeviceHandle {
public:
    explicit FakeHandle(std::shared_ptr<FakeDevice> device)
        : device_(std::move(device)) {}
    ~FakeHandle() override { release(); }

    // A handle for `device` once it has been opened and closed again, as a search checks it.
    static std::shared_ptr<FakeHandle> checked(const std::shared_ptr<FakeDevice>& device) {
        device->record("open");
        fail_if(device->open_error);
        device->record("close");
        return std::make_shared<FakeHandle>(device);
    }

    bool kernel_driver_active(int) override {
        open();
        device_->record("driver?");
        fail_if(device_->driver_query_error);
        return device_->driver_active;
    }
    void detach_kernel_driver(int) override {
        open();
        device_->record("detach");
        fail_if(device_->detach_error);
        device_->driver_active = false;
    }
    void set_configuration() override {
        open();
        device_->record("configure");
        fail_if(device_->set_configuration_error);
    }
    std::vector<EndpointDescriptor> interface0_endpoints() override {
        open();
        device_->record("endpoints");
        fail_if(device_->endpoints_error);
        return device_->endpoints;
    }
    std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::byte> data, unsigned,
                           const std::function<void()>& started) override {
        open();
        if (device_->write_asked)
            device_->write_asked();
        // The write is on its way at once: whatever it scripts happens after.
        if (started)
            started();
        return device_->write(endpoint, data);
    }
    std::size_t bulk_read(std::uint8_t endpoint, std::span<std::byte> buffer, unsigned) override {
        open();
        return device_->read(endpoint, buffer);
    }
    void clear_halt(std::uint8_t endpoint) override {
        open();
        device_->clear_halt(endpoint);
    }
    void release() override {
        std::unique_lock lock(mutex_);
        released_ = true;
        if (!std::exchange(open_, false))
            return;
        lock.unlock();
        device_->record("close");
    }

private:
    void open() {
        std::unique_lock lock(mutex_);
        if (released_)
            throw UsbError("The fake handle has already been released", 0);
        if (open_)
            return;
        lock.unlock();
        device_->record("open");
        fail_if(device_->open_error);
        lock.lock();
        open_ = true;
    }

    static void fail_if(const std::optional<std::string>& error) {
        if (error)
            throw UsbError(*error, 0);
    }

    std::shared_ptr<FakeDevice> device_;
    std::mutex mutex_;
    bool open_ = false;     // guarded by mutex_
    bool released_ = false; // guarded by mutex_
};

// The USB layer: `attached` in the order the bus reports them.
class FakeUsbLayer final : public UsbLayer {
public:
    std::shared_ptr<DeviceHandle> open_first(std::uint16_t vendor_id,
                                             std::uint16_t product_id) override {
        if (before_search)
            before_search();
        std::lock_guard lock(mutex_);
        search(vendor_id, product_id);
        if (attached.empty())
            return nullptr;
        return FakeHandle::checked(attached.front());
    }

    std::vector<ListedDevice> list(std::uint16_t vendor_id, std::uint16_t product_id) override {
        std::lock_guard lock(mutex_);
        search(vendor_id, product_id);
        std::vector<ListedDevice> listed;
        for (const std::shared_ptr<FakeDevice>& device : attached)
            listed.push_back({device->where, device->product, device->serial,
                              device->port.empty() ? std::to_string(device->where.bus) + "-" +
                                                         std::to_string(device->where.address - 1)
                                                   : device->port,
                              true});
        return listed;
    }

    std::shared_ptr<DeviceHandle> open_at(std::uint16_t vendor_id, std::uint16_t product_id,
                                          BusAddress where) override {
        if (before_search)
            before_search();
        std::lock_guard lock(mutex_);
        search(vendor_id, product_id);
        for (const std::shared_ptr<FakeDevice>& device : attached)
            if (device->where == where)
                return FakeHandle::checked(device);
        return nullptr;
    }

    // Attaches a device at the next free address of bus 1.
    std::shared_ptr<FakeDevice> attach() {
        std::lock_guard lock(mutex_);
        auto device = std::make_shared<FakeDevice>();
        device->where = {1, next_address_++};
        device->serial = "FAKE" + std::to_string(device->where.address);
        return attached.emplace_back(std::move(device));
    }
    // Plugs a device in at the address that the host gave it, on `port`.
    std::shared_ptr<FakeDevice> attach_at(BusAddress where, std::string serial, std::string port) {
        std::lock_guard lock(mutex_);
        auto device = std::make_shared<FakeDevice>();
        device->where = where;
        device->serial = std::move(serial);
        device->port = std::move(port);
        return attached.emplace_back(std::move(device));
    }
    void unplug(BusAddress where) {
        std::lock_guard lock(mutex_);
        std::erase_if(attached, [&](const std::shared_ptr<FakeDevice>& device) {
            return device->where == where;
        });
    }
    void unplug_all() {
        std::lock_guard lock(mutex_);
        attached.clear();
    }

    std::vector<std::shared_ptr<FakeDevice>> attached;
    std::optional<std::string> search_error;
    // Runs on the searching thread at the start of every search, outside the layer's lock, so
    // that a test can hold a search at that point. Set it while no search can run.
    std::function<void()> before_search;
    std::pair<std::uint16_t, std::uint16_t> last_ids{};
    int searches = 0;

private:
    // Counts a search and fails it as scripted; under mutex_.
    void search(std::uint16_t vendor_id, std::uint16_t product_id) {
        last_ids = {vendor_id, product_id};
        ++searches;
        if (search_error)
            throw UsbError(*search_error, 0);
    }

    std::mutex mutex_;
    int next_address_ = 2; // address 1 belongs to the root hub
};

inline Answer FakeDevice::next(std::deque<Answer>& answers, Answer fallback,
                               std::unique_lock<std::mutex>& lock) {
    Answer answer = answers.empty() ? std::move(fallback) : std::move(answers.front());
    if (!answers.empty())
        answers.pop_front();
    if (answer.kind == Answer::Kind::Stall) {
        stalled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stall_released_; });
        stalled_ = false;
        stall_released_ = false;
        answer = Answer::timeout();
    }
    return answer;
}

inline std::size_t FakeDevice::write(std::uint8_t endpoint, std::span<const std::byte> data) {
    if (before_bulk)
        before_bulk("write " + std::to_string(data.size()));
    std::unique_lock lock(mutex_);
    calls_.push_back("write " + std::to_string(data.size()));
    if (halted_.contains(endpoint))
        throw UsbStall("fake write stalled", 0);
    const Answer answer = next(writes_, Answer::accept(), lock);
    if (answer.kind == Answer::Kind::Halt)
        halted_.insert(endpoint);
    const std::size_t moved =
        answer.kind == Answer::Kind::Complete ? data.size() : std::min(answer.count, data.size());
    received_.append(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(moved));
    switch (answer.kind) {
    case Answer::Kind::Timeout:
    case Answer::Kind::Stall:
        throw UsbTimeout("fake write timed out", moved);
    case Answer::Kind::Error:
        throw UsbError("fake write failed", moved);
    case Answer::Kind::Halt:
        throw UsbStall("fake write stalled", moved);
    default:
        return moved;
    }
}

inline std::size_t FakeDevice::read(std::uint8_t endpoint, std::span<std::byte> buffer) {
    if (before_bulk)
        before_bulk("read " + std::to_string(buffer.size()));
    std::unique_lock lock(mutex_);
    calls_.push_back("read " + std::to_string(buffer.size()));
    if (halted_.contains(endpoint))
        throw UsbStall("fake read stalled", 0);
    const Answer answer = next(reads_, Answer::timeout(), lock);
    if (answer.kind == Answer::Kind::Halt)
        halted_.insert(endpoint);
    const std::size_t moved =
        std::min(static_cast<std::size_t>(answer.bytes.size()), buffer.size());
    std::copy_n(reinterpret_cast<const std::byte*>(answer.bytes.constData()), moved, buffer.data());
    switch (answer.kind) {
    case Answer::Kind::Timeout:
    case Answer::Kind::Stall:
        throw UsbTimeout("fake read timed out", moved);
    case Answer::Kind::Error:
        throw UsbError("fake read failed", moved);
    case Answer::Kind::Halt:
        throw UsbStall("fake read stalled", moved);
    default:
        return moved;
    }
}

inline void FakeDevice::clear_halt(std::uint8_t endpoint) {
    char call[16];
    std::snprintf(call, sizeof call, "clear 0x%02x", endpoint);
    record(call);
    std::lock_guard lock(mutex_);
    if (clear_halt_error)
        throw UsbError(*clear_halt_error, 0);
    halted_.erase(endpoint);
}

} // namespace vk35r::testing
