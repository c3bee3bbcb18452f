/*
 * Keeps a running log of what a host does to an emulated USB device and answers queries about it.
 * The recording calls append to vectors, bump fault counters or set a flag, and the queries return
 * copies or totals, so a caller can keep a result while recording goes on. One mutex guards all of
 * this state. A transfer is logged in two steps: begin_transfer adds a pending entry, and
 * end_transfer completes it through the returned index.
 */
#include "wire_recorder.h"

#include <algorithm>
#include <fstream>

namespace vk35r::emulated {

const char* name_of(DeviceEvent event) {
    switch (event) {
    case DeviceEvent::opened:
        return "opened";
    case DeviceEvent::closed:
        return "closed";
    case DeviceEvent::driver_detached:
        return "driver_detached";
    case DeviceEvent::configured:
        return "configured";
    case DeviceEvent::claimed:
        return "claimed";
    case DeviceEvent::released:
        return "released";
    case DeviceEvent::halt_cleared:
        return "halt_cleared";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "unknown";
}

const char* name_of(StruckFault fault) {
    switch (fault) {
    case StruckFault::write_error:
        return "write_error";
    case StruckFault::write_stall:
        return "write_stall";
    case StruckFault::short_write:
        return "short_write";
    case StruckFault::partial_write:
        return "partial_write";
    case StruckFault::read_error:
        return "read_error";
    case StruckFault::read_stall:
        return "read_stall";
    case StruckFault::empty_read:
        return "empty_read";
    case StruckFault::delayed_reply:
        return "delayed_reply";
    case StruckFault::wrong_reply:
        return "wrong_reply";
    case StruckFault::missing_reply:
        return "missing_reply";
    case StruckFault::gone:
        return "gone";
    }
    return "unknown";
}

void WireRecorder::accept(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    out_wire_.insert(out_wire_.end(), bytes.begin(), bytes.end());
}

void WireRecorder::record(DeviceEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::size_t WireRecorder::begin_transfer(std::uint8_t endpoint, std::size_t requested) {
    std::lock_guard lock(mutex_);
    transfers_.push_back({endpoint, requested, 0, TransferEnd::pending});
    // Read under the same lock as the push, so another begin_transfer cannot shift it. Entries are
    // never removed, so the index stays valid: the first transfer gets 0, the second 1.
    return transfers_.size() - 1;
}

void WireRecorder::end_transfer(std::size_t index, std::size_t actual, TransferEnd end) {
    std::lock_guard lock(mutex_);
    // Transfers may end in any order, yet entries stay in the order they began. An index past the
    // end throws std::out_of_range.
    transfers_.at(index).actual = actual;
    transfers_.at(index).end = end;
}

void WireRecorder::record(StruckFault fault) {
    std::lock_guard lock(mutex_);
    // The enumerator's value is the slot: write_error is 0 and gone is 10, in an array of 11. The
    // array is sized from gone, so gone must stay the last enumerator.
    ++faults_[static_cast<std::size_t>(fault)];
}

void WireRecorder::confirm_data() {
    std::lock_guard lock(mutex_);
    data_confirmed_ = true;
}

std::vector<std::uint8_t> WireRecorder::out_wire() const {
    std::lock_guard lock(mutex_);
    return out_wire_;
}

std::vector<DeviceEvent> WireRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<TransferRecord> WireRecorder::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

int WireRecorder::count(DeviceEvent event) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
}

int WireRecorder::count(StruckFault fault) const {
    std::lock_guard lock(mutex_);
    return faults_[static_cast<std::size_t>(fault)];
}

bool WireRecorder::data_confirmed() const {
    std::lock_guard lock(mutex_);
    return data_confirmed_;
}

// Must not lock mutex_ itself: out_wire() locks it, and std::mutex is not recursive. Working on
// that copy also keeps recording from waiting on the disk.
bool WireRecorder::save_out_wire(const std::string& path) const {
    const std::vector<std::uint8_t> bytes = out_wire();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

} // namespace vk35r::emulated
