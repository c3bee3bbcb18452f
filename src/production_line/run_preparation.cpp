#include "production_line/run_preparation.h"

#include "cli/command_line.h"
#include "cli/console.h"

#include <QDir>
#include <QFileInfo>

namespace vk35r {

std::optional<PreparedRuns> prepare_runs(const CommandLine& command, int& status) {
    const auto usage_error = [&status](const QString& error) {
        print_error(error + QStringLiteral("\nTry 'vk35r-upgrade --help'."));
        status = kExitUsage;
        return std::nullopt;
    };
    PreparedRuns prepared;
    if (!command.report.isEmpty()) {
        QString error;
        prepared.report = ReportFile::open(command.report, error);
        if (!prepared.report)
            return usage_error(error);
        prepared.report->name_station(command.station_name);
    }
    if (!command.log_dir.isEmpty() &&
        (!QDir().mkpath(command.log_dir) || !QFileInfo(command.log_dir).isWritable()))
        return usage_error(QStringLiteral("the log directory %1 cannot be created or written to.")
                               .arg(command.log_dir));
    QString error;
    std::optional<CheckedImage> image = check_image(command.file, command.sha256, error);
    if (!image) {
        print_error(error);
        status = kExitBadFile;
        return std::nullopt;
    }
    prepared.image = std::move(*image);
    return prepared;
}

} // namespace vk35r
