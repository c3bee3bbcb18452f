#pragma once

#include "device_script.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vk35r::emulated {

inline constexpr std::uint16_t kVendorId = 0x0483;
inline constexpr std::uint16_t kProductId = 0x2025;
inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr std::uint8_t kInEndpoint = 0x81;
inline constexpr std::uint8_t kOutEndpoint = 0x01;
inline constexpr std::uint8_t kProductString = 1;
inline constexpr std::uint8_t kSerialString = 2;
inline constexpr char kProduct[] = "VK35R";
// What a device that replies with more than was asked for sends beyond the reply.
inline constexpr std::size_t kLongReplyExtra = 8;

// Bulk endpoints carry packets of at most this size at the given speed.
std::uint16_t max_packet_size(BusSpeed speed);

// The device descriptor followed by the one configuration descriptor with its interface and
// endpoints, as the kernel exposes them in the sysfs attribute `descriptors` (little-endian): a
// healthy unit's, or the hostile ones that the script's descriptor knobs ask for.
std::vector<std::uint8_t> descriptors(const DeviceScript& script);

// String descriptor `index` in US English (index 0: the list of languages, which holds only it);
// empty when the device has no such string. A string longer than a descriptor can say is sent
// whole, its bLength the most there is (255); with `odd_length` a stray byte ends it.
std::vector<std::uint8_t> string_descriptor(std::uint8_t index, const std::string& serial,
                                            bool odd_length = false);

} // namespace vk35r::emulated
