#include "upgrade/image_check.h"

#include "base/user_text.h"
#include "upgrade/firmware_file.h"
#include "upgrade/firmware_helper.h"
#include "usb_link/device_text.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>

namespace vk35r {

std::optional<QString> expected_sha256(const QString& value, const QString& image, QString& error) {
    static const QRegularExpression form(QStringLiteral("^([0-9A-Fa-f]{64})(?:(?:  | \\*)(.+))?$"));
    const QRegularExpressionMatch match = form.match(value);
    if (!match.hasMatch()) {
        error = QStringLiteral("--sha256 takes the 64 hexadecimal digits of the image's SHA-256, "
                               "or the line sha256sum writes for it, not '%1'.")
                    .arg(shown_text(value));
        return std::nullopt;
    }
    const QString named = match.captured(2);
    if (!named.isEmpty() && QFileInfo(named).fileName() != QFileInfo(image).fileName()) {
        error = QStringLiteral("--sha256 gives the SHA-256 of %1, not of %2.")
                    .arg(shown_text(named), shown_text(image));
        return std::nullopt;
    }
    return match.captured(1).toLower();
}

QString sha256_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString image_refusal(const QString& path, const QByteArray& data, const QString& expected) {
    if (data.isEmpty())
        return QStringLiteral("%1 is empty; there is nothing to send.").arg(path);
    if (expected.isEmpty())
        return {};
    const QString actual = sha256_hex(data);
    if (actual == expected)
        return {};
    return QStringLiteral("%1 has the SHA-256 %2, not the %3 given with --sha256; nothing was "
                          "sent.")
        .arg(path, actual, expected);
}

std::optional<CheckedImage> check_image(const QString& path, const QString& expected_sha256,
                                        QString& error) {
    QByteArray data;
    try {
        data = read_whole_file(path);
    } catch (const std::exception& failure) {
        error = QStringLiteral("cannot read %1: %2").arg(path, text_of(failure));
        return std::nullopt;
    }
    // A unit's run would send nothing of such an image; the units are spared the attempt.
    if (!data.isEmpty() && data.size() < FirmwareHelper::kMinimumImageSize) {
        error = QStringLiteral("%1: Firmware file is too short. Nothing was sent.").arg(path);
        return std::nullopt;
    }
    error = image_refusal(path, data, expected_sha256);
    if (!error.isEmpty())
        return std::nullopt;
    return CheckedImage{path, data.size(), sha256_hex(data)};
}

} // namespace vk35r
