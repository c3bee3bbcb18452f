#pragma once

#include "cli/run_report.h"
#include "upgrade/image_check.h"

#include <memory>
#include <optional>

namespace vk35r {

struct CommandLine;

// What the runs of several units share, made ready before any device is touched: the report
// file to append to (none without --report) and the checked image.
struct PreparedRuns {
    std::unique_ptr<ReportFile> report;
    CheckedImage image;
};

// Opens the report file, makes the log directory and checks the image, as --all and --station
// do before they touch a device; nothing, once it has printed why, when one of them is unusable,
// and `status` is then the exit status (2 for the report or the directory, 4 for the image).
std::optional<PreparedRuns> prepare_runs(const CommandLine& command, int& status);

} // namespace vk35r
