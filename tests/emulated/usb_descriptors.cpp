#include "usb_descriptors.h"

namespace vk35r::emulated {
namespace {

constexpr std::uint8_t kDeviceDescriptorType = 1;
constexpr std::uint8_t kConfigDescriptorType = 2;
constexpr std::uint8_t kInterfaceDescriptorType = 4;
constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kEndpointDescriptorType = 5;
constexpr std::uint16_t kUsEnglish = 0x0409;
constexpr std::uint8_t kVendorSpecificClass = 0xff;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kBusPowered = 0x80;
constexpr std::uint8_t kHundredMilliamps = 50; // bMaxPower counts 2 mA units

std::uint8_t low(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xff);
}

std::uint8_t high(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

void append_endpoint(std::vector<std::uint8_t>& bytes, std::uint8_t address,
                     std::uint16_t packet_size) {
    bytes.insert(bytes.end(), {7, kEndpointDescriptorType, address, kBulk, low(packet_size),
                               high(packet_size), 0});
}

} // namespace

std::uint16_t max_packet_size(BusSpeed speed) {
    return speed == BusSpeed::high ? 512 : 64;
}

std::vector<std::uint8_t> descriptors(BusSpeed speed) {
    constexpr std::uint16_t kUsb20 = 0x0200;
    constexpr std::uint16_t kDeviceRelease = 0x0100;
    constexpr std::uint16_t kConfigTotalLength = 9 + 9 + 7 + 7;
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
        low(kConfigTotalLength),
        high(kConfigTotalLength),
        1,
        kConfigurationValue,
        0,
        kBusPowered,
        kHundredMilliamps,
        9,
        kInterfaceDescriptorType,
        0,
        0,
        2,
        kVendorSpecificClass,
        0,
        0,
        0,
    };
    append_endpoint(bytes, kInEndpoint, max_packet_size(speed));
    append_endpoint(bytes, kOutEndpoint, max_packet_size(speed));
    return bytes;
}

std::vector<std::uint8_t> string_descriptor(std::uint8_t index, const std::string& serial) {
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
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

} // namespace vk35r::emulated
