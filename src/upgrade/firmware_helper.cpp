#include "upgrade/firmware_helper.h"

#include <stdexcept>

namespace vk35r {
namespace {

constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kFieldSize = 4;

// The command header: six fixed bytes, F0, then the step byte.
QByteArray command_header(char step) {
    return QByteArray("\x1F\x1B\x1F\x00\x00\x01\xF0", 7) + step;
}

} // namespace

FirmwareHelper& FirmwareHelper::get_instance() {
    static FirmwareHelper instance;
    return instance;
}

void FirmwareHelper::clear() {
    for (QByteArray* field :
         {&fw_file, &cmd_head_flag, &cmd_head_length, &cmd_head_data_crc, &cmd_data_crc,
          &firmware_upgrade_head_response, &firmware_upgrade_length_response, &file_check_sum})
        field->clear();
}

void FirmwareHelper::init(const QByteArray& data) {
    clear();
    fw_file = data;
    if (fw_file.size() < kMinimumImageSize)
        throw std::runtime_error("Firmware file is too short.");

    firmware_upgrade_head_response = fw_file.first(kFieldSize);
    firmware_upgrade_length_response = fw_file.sliced(kFieldSize, kFieldSize);
    cmd_head_flag = command_header('\x00') + firmware_upgrade_head_response;
    cmd_head_length = command_header('\x01') + firmware_upgrade_length_response;
    cmd_head_data_crc = command_header('\x02');
    file_check_sum = fw_file.last(kFieldSize);

    // The one full copy of the image the helper makes: the data frame.
    cmd_data_crc = fw_file;
    cmd_data_crc.replace(0, kHeaderSize, cmd_head_data_crc);
}

} // namespace vk35r
