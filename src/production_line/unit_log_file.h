#pragma once

#include "upgrade/image_check.h"
#include "usb_link/usb_layer.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <memory>

namespace vk35r {

// A unit's whole log in a directory, in a file named from its port, its serial and the start
// time ("1-1.4_EMU001002_20261215T182424Z.log"); a second run never overwrites a first one.
// Only letters, digits, '.', '-' and '_' of the port and serial make it into the name. The file
// begins with what traces the run: the tool's version, the image's path and SHA-256, the host
// and the unit.
class UnitLogFile {
public:
    // Creates the file and writes its first lines; nothing, and `error` says why, when it cannot.
    static std::unique_ptr<UnitLogFile> create(const QString& directory, const ListedDevice& unit,
                                               const CheckedImage& image, const QDateTime& started,
                                               QString& error);

    void add(const QString& line);
    QString path() const { return file_.fileName(); }

private:
    QFile file_;
};

} // namespace vk35r
