#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk35r {

// Every failure of the USB layer carries the text the user sees and the number of bytes that
// moved before it (libusb reports a partial count with a failed bulk transfer).
class UsbFailure : public std::runtime_error {
public:
    UsbFailure(const std::string& what, std::size_t transferred)
        : std::runtime_error(what)
        , transferred_(transferred) {}
    std::size_t transferred() const { return transferred_; }

private:
    std::size_t transferred_;
};

// The transfer did not complete within its time-out.
class UsbTimeout : public UsbFailure {
public:
    using UsbFailure::UsbFailure;
};

// Any other failure reported by the USB stack.
class UsbError : public UsbFailure {
public:
    using UsbFailure::UsbFailure;
};

// The endpoint answered with a stall: it stays halted, and fails every transfer, until the
// host clears the halt.
class UsbStall : public UsbError {
public:
    using UsbError::UsbError;
};

// The device is no longer there: unplugged, or reset, during the request.
class UsbNoDevice : public UsbError {
public:
    using UsbError::UsbError;
};

struct EndpointDescriptor {
    std::uint8_t address = 0;    // bEndpointAddress: bit 7 set means IN
    std::uint8_t attributes = 0; // bmAttributes: bits 1..0 give the transfer type
};

// One device, opened at the first call that needs it and closed by release(). Shared between the
// controller and a running upgrade so that a detection during the run can let go of its
// reference without closing the run's handle.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;

    virtual bool kernel_driver_active(int interface_number) = 0;
    virtual void detach_kernel_driver(int interface_number) = 0;
    // Selects the device's first configuration.
    virtual void set_configuration() = 0;
    // Endpoints of interface 0, alternate setting 0, of the active configuration, in
    // descriptor order.
    virtual std::vector<EndpointDescriptor> interface0_endpoints() = 0;
    // Both return the number of bytes moved; a failure throws UsbTimeout or UsbError (UsbStall
    // when the endpoint stalled). A write calls `started`, when given, on the calling thread
    // once its bytes are on their way and before it waits for them to arrive, so that the caller
    // can use the wire's time; not when the write could not be started. An exception from
    // `started` ends the write and passes on.
    virtual std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::byte> data,
                                   unsigned timeout_ms,
                                   const std::function<void()>& started = {}) = 0;
    virtual std::size_t bulk_read(std::uint8_t endpoint, std::span<std::byte> buffer,
                                  unsigned timeout_ms) = 0;
    // Clears the halt of an endpoint that stalled, so that it takes transfers again.
    virtual void clear_halt(std::uint8_t endpoint) = 0;
    // Closes the device and gives back everything held for the handle; the handle is not used
    // afterwards. Safe to call more than once, and before the device was ever opened.
    virtual void release() = 0;
};

// Where a device sits: the number of its bus and its address on that bus.
struct BusAddress {
    int bus = 0;
    int address = 0;
    friend bool operator==(const BusAddress&, const BusAddress&) = default;
};

// An attached device as a listing shows it; a string stays empty when the device has none or
// cannot be opened to read it.
struct ListedDevice {
    BusAddress where;
    std::string product;
    std::string serial;
    // The physical port it is plugged into, as Linux names it ("1-1.4": the bus, then the port
    // numbers from the root hub down); it stays the same when another unit takes the socket.
    std::string port;
    // Whether the device could be opened.
    bool access = false;
};

class UsbLayer {
public:
    virtual ~UsbLayer() = default;
    // The first attached device with these ids, nullptr when none is attached. The device is
    // opened and closed again to check that it can be; the handle opens it at its first use
    // and closes it at release().
    virtual std::shared_ptr<DeviceHandle> open_first(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) = 0;
    // Every attached device with these ids, in the order the bus reports them.
    virtual std::vector<ListedDevice> list(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    // The device with these ids at `where`, as list() names it, reading the strings of that
    // device alone, so that another device slow to answer costs nothing; nothing when no such
    // device is there.
    virtual std::optional<ListedDevice> describe(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 BusAddress where) {
        for (ListedDevice& device : list(vendor_id, product_id))
            if (device.where == where)
                return device;
        return std::nullopt;
    }
    // The port of the device with these ids at `where`, as list() names it, read without
    // opening the device; nothing when no such device is there.
    virtual std::optional<std::string> port_of(std::uint16_t vendor_id, std::uint16_t product_id,
                                               BusAddress where) {
        for (ListedDevice& device : list(vendor_id, product_id))
            if (device.where == where)
                return device.port;
        return std::nullopt;
    }
    // The device with these ids at `where`, checked and opened as by open_first; nullptr when
    // no such device is there.
    virtual std::shared_ptr<DeviceHandle> open_at(std::uint16_t vendor_id, std::uint16_t product_id,
                                                  BusAddress where) = 0;
};

} // namespace vk35r
