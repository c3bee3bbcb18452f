// The file of a unit's log in --log-dir, named from the unit's port and serial (device text) and
// its start. The file is always made directly in the folder, under a name of letters, digits,
// '.', '-' and '_' that is neither "." nor "..", never in place of another run's file; its
// heading is readable; and where it cannot be made, the message says why in one readable line.

#include "fuzz_checks.h"
#include "production_line/unit_log_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace vk35r;
using vk35r::fuzz::require;

namespace {

const QTemporaryDir& folder() {
    static const QTemporaryDir made;
    return made;
}

void check_created(const UnitLogFile& log, const QString& other) {
    const QFileInfo file(log.path());
    require(file.absolutePath() == QDir(folder().path()).absolutePath(),
            "the log file is made in the folder itself", log.path());
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._-]+\\.log$"));
    require(safe.match(file.fileName()).hasMatch(), "a safe file name", file.fileName());
    require(file.isFile() && !file.isSymLink(), "a file of its own", log.path());
    require(file.absoluteFilePath() != other, "a second run never takes a first one's file",
            log.path());
    QFile written(log.path());
    require(written.open(QIODevice::ReadOnly), "the log file can be read", log.path());
    fuzz::require_readable(QString::fromUtf8(written.readAll()), "a readable heading", true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The unit's port and serial; the rest of the input picks its start.
    const std::vector<QByteArray> parts = fuzz::fields(data, size, '\0', 3);
    ListedDevice unit;
    unit.where = {1, 2};
    unit.port = fuzz::bytes_of(parts.front());
    unit.serial = parts.size() > 1 ? fuzz::bytes_of(parts[1]) : std::string();
    qint64 seconds = 0;
    if (parts.size() > 2)
        for (const char c : parts[2])
            seconds = (seconds * 31 + static_cast<unsigned char>(c)) % (400LL * 365 * 86400);
    const QDateTime started = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    const CheckedImage image{QStringLiteral("image.bin"), 1024, QString(64, QLatin1Char('0'))};

    QString error;
    const std::unique_ptr<UnitLogFile> first =
        UnitLogFile::create(folder().path(), unit, image, started, error);
    // What a unit can hold: a string descriptor has room for 126 characters, a port path for
    // seven tiers of hubs. Those always get their file; longer ones may exceed what a file name
    // can hold, and must say so.
    const bool unit_could_say = unit.serial.size() <= 126 && unit.port.size() <= 32;
    if (!first) {
        require(!unit_could_say, "a unit's log file is made", error);
        require(!error.isEmpty(), "a log file not made says why");
        fuzz::require_readable(error, "why a log file was not made is one readable line");
        return 0;
    }
    check_created(*first, {});
    // A second run of the same unit within the same second.
    const std::unique_ptr<UnitLogFile> second =
        UnitLogFile::create(folder().path(), unit, image, started, error);
    QFile::remove(first->path());
    require(second != nullptr || !unit_could_say, "a second run gets a log file of its own", error);
    if (!second) {
        fuzz::require_readable(error, "why a log file was not made is one readable line");
        return 0;
    }
    check_created(*second, QFileInfo(first->path()).absoluteFilePath());
    QFile::remove(second->path());
    return 0;
}
