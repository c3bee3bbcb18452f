// The firmware image, a file from outside: the frames and the replies derived from it. An image
// too short is refused with no frame left behind; any other gives three frames of the protocol's
// layout, whose data frame carries the image after its header.

#include "fuzz_checks.h"
#include "upgrade/firmware_helper.h"

#include <stdexcept>

using namespace vk35r;
using vk35r::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray image(reinterpret_cast<const char*>(data), qsizetype(size));
    FirmwareHelper& frames = FirmwareHelper::get_instance();
    try {
        frames.init(image);
    } catch (const std::runtime_error&) {
        require(image.size() < FirmwareHelper::kMinimumImageSize, "only a short image is refused");
        require(frames.get_cmd_data_crc().isEmpty() && frames.get_cmd_head_flag().isEmpty(),
                "a refused image leaves no frame behind");
        return 0;
    }
    require(image.size() >= FirmwareHelper::kMinimumImageSize, "a short image is refused");
    const QByteArray header("\x1F\x1B\x1F\x00\x00\x01\xF0", 7);
    require(frames.get_cmd_head_flag() == header + '\x00' + image.first(4), "the flag frame");
    require(frames.get_cmd_head_length() == header + '\x01' + image.sliced(4, 4),
            "the length frame");
    require(frames.get_cmd_upgrade_head_response() == image.first(4) &&
                frames.get_cmd_upgrade_length_response() == image.sliced(4, 4) &&
                frames.get_cmd_upgrade_datacrc_response() == image.last(4),
            "the replies are the image's fields");
    const QByteArray data_frame = frames.get_cmd_data_crc();
    require(data_frame.size() == image.size() && data_frame.first(8) == header + '\x02' &&
                data_frame.sliced(8) == image.sliced(8),
            "the data frame is the image under its header");
    frames.clear();
    return 0;
}
