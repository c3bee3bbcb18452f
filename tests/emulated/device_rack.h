#pragma once

#include "device_script.h"
#include "emulated_bus.h"
#include "emulated_device.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vk35r::emulated {

// The devices a launcher plugs into its bus over a run, in the order they were plugged. An
// unplugged device stays in the rack so that its wire can still be saved.
class DeviceRack {
public:
    explicit DeviceRack(EmulatedBus& bus)
        : bus_(bus) {}

    // Plugs in a new device at the next address; returns its node.
    std::string plug(const DeviceScript& script);
    // Unplugs the device at "BUS:ADDR" (e.g. "001:003" or "1:3"); false when no device was
    // plugged in there.
    bool unplug(const std::string& bus_address);
    // Waits up to `timeout` until the host has closed the node of the device at "BUS:ADDR"
    // after opening it, as a program that has read its strings has; nothing when no device was
    // plugged in there, else whether it has.
    std::optional<bool> wait_closed(const std::string& bus_address,
                                    std::chrono::milliseconds timeout);
    // Writes the bytes the nth device received to `path`, and those of the later ones to
    // `path`.2, `path`.3, ...; false when a file cannot be written.
    bool save_wires(const std::string& path) const;

private:
    EmulatedBus& bus_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<EmulatedDevice>> devices_; // guarded by mutex_
};

// Reads commands for the rack from a file or a FIFO while it lives, one a line, as they come:
//   plug [KNOB...]      a new device, with the launcher's knobs (e.g. --serial=SN --wrong-reply=3)
//   unplug BUS:ADDR     takes that device off the bus
//   sleep MS            waits before the next command
//   await-closed BUS:ADDR  waits until the host has opened and closed that device's node, so
//                       that the next commands strike right after a program read its strings
// A FIFO is opened for reading and writing, so that it never reaches its end; a file ends the
// commands at its end. A bad command is reported on standard error and skipped.
class RackControl {
public:
    RackControl(DeviceRack& rack, const std::string& path);
    ~RackControl();
    RackControl(const RackControl&) = delete;
    RackControl& operator=(const RackControl&) = delete;

    // False when the file cannot be opened.
    bool ok() const { return descriptor_ >= 0; }

private:
    void read_commands();
    void run(const std::string& line);

    DeviceRack& rack_;
    int descriptor_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vk35r::emulated
