#include "production_line/unit_log_file.h"

#include "cli/command_line.h"
#include "usb_link/device_text.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

namespace vk35r {
namespace {

QString name_part(const std::string& text) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString part = QString::fromStdString(text).replace(unsafe, QStringLiteral("_"));
    return part.isEmpty() ? QStringLiteral("none") : part;
}

QString heading(const ListedDevice& unit, const CheckedImage& image) {
    return QStringLiteral("vk35r-upgrade %1\nImage: %2 (%3 bytes, SHA-256 %4)\nHost: %5\n"
                          "Unit: %6\n")
        .arg(tool_version(), QFileInfo(image.path).absoluteFilePath(), QString::number(image.bytes),
             image.sha256, QSysInfo::machineHostName(), unit_words(unit));
}

} // namespace

std::unique_ptr<UnitLogFile> UnitLogFile::create(const QString& directory, const ListedDevice& unit,
                                                 const CheckedImage& image,
                                                 const QDateTime& started, QString& error) {
    const QString stem = QDir(directory).filePath(
        QStringLiteral("%1_%2_%3")
            .arg(name_part(unit.port), name_part(unit.serial),
                 started.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))));
    auto log = std::make_unique<UnitLogFile>();
    for (int attempt = 1;; ++attempt) {
        log->file_.setFileName(attempt == 1 ? stem + QStringLiteral(".log")
                                            : QStringLiteral("%1-%2.log").arg(stem).arg(attempt));
        if (log->file_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            log->add(heading(unit, image));
            return log;
        }
        if (!log->file_.exists() || attempt >= 1000) {
            error = QStringLiteral("cannot create the log file %1: %2")
                        .arg(log->file_.fileName(), log->file_.errorString());
            return nullptr;
        }
    }
}

void UnitLogFile::add(const QString& line) {
    file_.write(line.toLocal8Bit());
    file_.flush();
}

} // namespace vk35r
