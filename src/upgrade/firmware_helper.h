#pragma once

#include <QByteArray>

namespace vk35r {

// Derives the upgrade protocol's three command frames, and the replies the device must give to
// them, from a firmware image. One instance serves the whole process.
class FirmwareHelper {
public:
    // The fewest bytes an image can have: its first 8 give the header's flag and length fields.
    static constexpr qsizetype kMinimumImageSize = 8;

    static FirmwareHelper& get_instance();

    // Replaces every field with those derived from `data`; fails with "Firmware file is too
    // short." for an image of fewer than kMinimumImageSize bytes, leaving no frames behind.
    void init(const QByteArray& data);
    // Gives back the image and every frame, as after a failed `init`.
    void clear();

    QByteArray get_cmd_head_flag() const { return cmd_head_flag; }
    QByteArray get_cmd_head_length() const { return cmd_head_length; }
    // The returned array is the caller's own: changing it detaches it from the instance's frame.
    QByteArray get_cmd_data_crc() const { return cmd_data_crc; }
    QByteArray get_cmd_upgrade_head_response() const { return firmware_upgrade_head_response; }
    QByteArray get_cmd_upgrade_length_response() const { return firmware_upgrade_length_response; }
    QByteArray get_cmd_upgrade_datacrc_response() const { return file_check_sum; }

    FirmwareHelper(const FirmwareHelper&) = delete;
    FirmwareHelper& operator=(const FirmwareHelper&) = delete;

private:
    FirmwareHelper() = default;

    QByteArray fw_file;
    QByteArray cmd_head_flag;
    QByteArray cmd_head_length;
    QByteArray cmd_head_data_crc;
    QByteArray cmd_data_crc;
    QByteArray firmware_upgrade_head_response;
    QByteArray firmware_upgrade_length_response;
    QByteArray file_check_sum;
};

} // namespace vk35r
