#pragma once

#include "shell/tool_view.h"

namespace vk35r {

class Dialogs;
class USBUpdaterTool;

// The controller's work shown in its window: the widgets the controller built, the platform's
// dialogs, and what a screen reader is told.
class WindowView final : public ToolView {
public:
    WindowView(USBUpdaterTool& tool, Dialogs& dialogs)
        : tool_(tool)
        , dialogs_(dialogs) {}

    void add_log_line(const QString& line) override;
    void show_write_progress(const QString& line, qint64 sent, qint64 total) override;
    void set_progress_total(qint64 total) override;
    void fill_progress(qint64 total) override;
    void show_detection(Detection detection, const QString& status, const QString& error) override;
    void show_firmware_path(const QString& path) override;
    void set_upgrade_enabled(bool enabled) override;
    void start_upgrade_reason_changed() override;
    QString choose_firmware_file(const QString& title, const QString& filters) override;
    void show_box(Box box, const QString& title, const QString& text) override;
    void run_started() override;
    void run_ended(const QString& outcome) override;

private:
    USBUpdaterTool& tool_;
    Dialogs& dialogs_;
};

} // namespace vk35r
