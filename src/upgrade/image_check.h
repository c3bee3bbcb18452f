#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vk35r {

// The image a production run sends, as checked once before any device is touched.
struct CheckedImage {
    QString path;
    qint64 bytes = 0;
    QString sha256; // lower-case hex
};

// The SHA-256 that --sha256 gives for the image at `image`, in lower-case hex: either the 64
// hexadecimal digits alone, or a line as sha256sum writes it ("HEX  NAME", or "HEX *NAME" for
// binary mode) whose file name is the image's. Nothing, and `error` says why, for anything else.
std::optional<QString> expected_sha256(const QString& value, const QString& image, QString& error);

// The SHA-256 of `data` in lower-case hex.
QString sha256_hex(const QByteArray& data);

// Why an image of `data` read from `path` must not be sent: it is empty, or its SHA-256 is not
// `expected` (when given, in lower-case hex); empty when it may be sent.
QString image_refusal(const QString& path, const QByteArray& data, const QString& expected);

// Reads the image at `path` and checks it as image_refusal() does; nothing, and `error` says
// why, when it cannot be read or must not be sent.
std::optional<CheckedImage> check_image(const QString& path, const QString& expected_sha256,
                                        QString& error);

} // namespace vk35r
