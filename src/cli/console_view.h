#pragma once

#include "shell/tool_view.h"

#include <QString>

#include <utility>

namespace vk35r {

class ConsoleLog;
class UnitEventWriter;

// The controller's work on the console of a command-line run: the log on standard output, boxes
// as "Title: text" lines on standard error, the file named in the arguments as the user's pick,
// and the progress told to a parent that listens. It keeps, as values, what the run's end needs
// to know: what the detection found and whether an error box has said why the run failed.
class ConsoleView final : public ToolView {
public:
    ConsoleView(QString file, ConsoleLog& log, UnitEventWriter& events)
        : file_(std::move(file))
        , log_(log)
        , events_(events) {}

    void add_log_line(const QString& line) override;
    void show_write_progress(const QString& line, qint64 sent, qint64 total) override;
    void set_progress_total(qint64) override {}
    void fill_progress(qint64) override {}
    void show_detection(Detection detection, const QString& status, const QString& error) override;
    void show_firmware_path(const QString&) override {}
    void set_upgrade_enabled(bool) override {}
    void start_upgrade_reason_changed() override {}
    QString choose_firmware_file(const QString&, const QString&) override { return file_; }
    void show_box(Box box, const QString& title, const QString& text) override;
    void run_started() override {}
    void run_ended(const QString&) override {}

    Detection detection() const { return detection_; }
    // The error of a failed detection, as the log gave it.
    QString detection_error() const { return detection_error_; }
    // Whether an error box was shown: the user has been told why, on standard error.
    bool error_shown() const { return error_shown_; }

private:
    const QString file_;
    ConsoleLog& log_;
    UnitEventWriter& events_;
    Detection detection_ = Detection::not_connected;
    QString detection_error_;
    bool error_shown_ = false;
};

} // namespace vk35r
