#pragma once

#include <QByteArray>
#include <QString>

namespace vk35r {

// The whole content of the regular file at `path` as it is now; the file is closed on return.
// Anything but a regular file is refused before it is opened. Fails with a std::exception whose
// text says why.
QByteArray read_whole_file(const QString& path);

} // namespace vk35r
