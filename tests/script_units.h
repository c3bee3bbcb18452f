#pragma once

// What the tests of several units' runs stand on without a device: an image file, and a unit's
// run played by a shell script.

#include "production_line/unit_runs.h"

#include <QFile>
#include <QTemporaryDir>

namespace vk35r::testing {

// A unit's run as a shell script: it gets "--upgrade FILE --device BUS:ADDR --sha256 HEX
// --unit-events-fd FD", the address as $4 and the descriptor as $8 (past the 9 that the shell
// redirects by number).
inline UnitCommand script_unit(const QString& script) {
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh")}};
}

// An image of 3000 bytes in `directory`; its path, or empty when it could not be written.
inline QString write_test_image(const QTemporaryDir& directory) {
    const QString path = directory.filePath(QStringLiteral("image.bin"));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(3000, 'x')) == 3000 ? path
                                                                                        : QString();
}

} // namespace vk35r::testing
