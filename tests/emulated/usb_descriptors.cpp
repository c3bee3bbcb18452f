#include "usb_descriptors.h"

#include <algorithm>

namespace vk35r::emulated {
namespace {

constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigDescriptorType = 2;
constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kEndpointDescriptorType = 5;
constexpr std::uint16_t kUsEnglish = 0x0409;
constexpr std::uint8_t kVendorSpecificClass = 0xff;
constexpr std::uint8_t kBusPowered = 0x80;
constexpr std::uint8_t kHundredMilliamps = 50; // bMaxPower counts 2 mA units

std::uint8_t low(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xff);
}

std::uint8_t high(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

void append_endpoint(std::vector<std::uint8_t>& bytes, std::uint8_t address, std::uint8_t type,
                     std::uint16_t packet_size) {
    bytes.insert(bytes.end(), {7, kEndpointDescriptorType, address, type, low(packet_size),
                               high(packet_size), 0});
}

} // namespace

std::uint16_t max_packet_size(BusSpeed speed) {
    return speed == BusSpeed::high ? 512 : 64;
}

std::vector<std::uint8_t> descriptors(const DeviceScript& script) {
    constexpr std::uint16_t kUsb20 = 0x0200;
    constexpr std::uint16_t kDeviceRelease = 0x0100;
    const std::uint8_t endpoint_count =
        script.endpoints == EndpointSet::both ? std::uint8_t{2} : std::uint8_t{1};
    const int settings = std::max(script.alternate_settings, 1);
    const auto total_length = static_cast<std::uint16_t>(9 + settings * (9 + 7 * endpoint_count));
    std::vector<std::uint8_t> bytes{
        18,
        kDeviceDescriptorType,
        low(kUsb20),
        high(kUsb20),
        0,
        0,
        0,
        64, // class from the interface; control endpoint packets of 64 bytes
        low(kVendorId),
        high(kVendorId),
        low(kProductId),
        high(kProductId),
        low(kDeviceRelease),
        high(kDeviceRelease),
        0, // no manufacturer string
        kProductString,
        kSerialString,
        1, // one configuration
        9,
        kConfigDescriptorType,
        low(total_length),
        high(total_length),
        1,
        kConfigurationValue,
        0,
        kBusPowered,
        kHundredMilliamps,
    };
    const std::uint16_t packet_size = script.max_packet >= 0
                                          ? static_cast<std::uint16_t>(script.max_packet)
                                          : max_packet_size(script.speed);
    const auto type = static_cast<std::uint8_t>(script.endpoint_type);
    for (int setting = settings - 1; setting >= 0; --setting) {
        bytes.insert(bytes.end(), {9, kInterfaceDescriptorType,
                                   static_cast<std::uint8_t>(script.interface_number),
                                   static_cast<std::uint8_t>(setting), endpoint_count,
                                   kVendorSpecificClass, 0, 0, 0});
        if (script.endpoints != EndpointSet::out_only)
            append_endpoint(bytes, kInEndpoint, type, packet_size);
        if (script.endpoints != EndpointSet::in_only)
            append_endpoint(bytes, kOutEndpoint, type, packet_size);
    }
    return bytes;
}

std::vector<std::uint8_t> string_descriptor(std::uint8_t index, const std::string& serial,
                                            bool odd_length) {
    constexpr std::size_t kLongestDescriptor = 255;
    std::vector<std::uint8_t> bytes{0, kStringDescriptorType};
    const auto append = [&bytes](std::uint16_t unit) {
        bytes.insert(bytes.end(), {low(unit), high(unit)});
    };
    if (index == 0)
        append(kUsEnglish);
    else if (index == kProductString || index == kSerialString)
        for (const char letter : index == kProductString ? std::string(kProduct) : serial)
            append(static_cast<std::uint8_t>(letter));
    else
        return {};
    if (odd_length)
        bytes.push_back('X');
    bytes[0] = static_cast<std::uint8_t>(std::min(bytes.size(), kLongestDescriptor));
    return bytes;
}

} // namespace vk35r::emulated
