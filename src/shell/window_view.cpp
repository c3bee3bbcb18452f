#include "shell/window_view.h"

#include "shell/accessibility.h"
#include "shell/dialogs.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace vk35r {

void WindowView::add_log_line(const QString& line) {
    tool_.log_text->append_line(line);
}

void WindowView::show_write_progress(const QString& line, qint64 sent, qint64) {
    tool_.log_text->add_line(line);
    // A bar that moved far enough redraws itself at once, and the line added above with it.
    tool_.progress->setValue(static_cast<int>(sent));
    tool_.log_text->draw_added();
}

void WindowView::set_progress_total(qint64 total) {
    // The bar keeps the last run's value until the first chunk goes out. The bar cannot hold a
    // value beyond its new maximum, so such a value is shown as a full bar.
    const int maximum = static_cast<int>(total);
    const int shown = std::min(tool_.progress->value(), maximum);
    tool_.progress->setMaximum(maximum);
    tool_.progress->setValue(shown);
}

void WindowView::fill_progress(qint64 total) {
    tool_.progress->setValue(static_cast<int>(total));
}

void WindowView::show_detection(Detection, const QString& status, const QString&) {
    tool_.device_status->setText(status);
}

void WindowView::show_firmware_path(const QString& path) {
    tool_.file_path->setText(path);
}

void WindowView::set_upgrade_enabled(bool enabled) {
    tool_.upgrade_btn->setEnabled(enabled);
}

void WindowView::start_upgrade_reason_changed() {
    describe_start_upgrade(tool_);
}

QString WindowView::choose_firmware_file(const QString& title, const QString& filters) {
    return dialogs_.open_file(tool_.root, title, filters);
}

void WindowView::show_box(Box box, const QString& title, const QString& text) {
    switch (box) {
    case Box::warning:
        dialogs_.warning(tool_.root, title, text);
        return;
    case Box::error:
        dialogs_.error(tool_.root, title, text);
        return;
    case Box::information:
        dialogs_.information(tool_.root, title, text);
        return;
    }
}

void WindowView::run_started() {
    note_run_started(tool_);
}

void WindowView::run_ended(const QString& outcome) {
    announce_run_end(tool_, outcome);
}

} // namespace vk35r
