#pragma once

#include <QString>

namespace vk35r {

// Where the controller shows its work and asks the user: the window's widgets, or the console
// of a command-line run. The controller calls it on the UI thread only, in the order in which
// the window shows things; it carries out no step of the work itself.
class ToolView {
public:
    enum class Box { warning, error, information };
    enum class Detection { connected, not_connected, failed };

    virtual ~ToolView() = default;

    // One line of the operation log, "[HH:MM:SS] message" and its line break.
    virtual void add_log_line(const QString& line) = 0;
    // A chunk's progress line, and the bytes written of the run's total with it.
    virtual void show_write_progress(const QString& line, qint64 sent, qint64 total) = 0;
    // A run sets its total before its first chunk, and shows it all written after its last.
    virtual void set_progress_total(qint64 total) = 0;
    virtual void fill_progress(qint64 total) = 0;

    // What a detection found: its status text, and for a failed one the error.
    virtual void show_detection(Detection detection, const QString& status,
                                const QString& error) = 0;
    virtual void show_firmware_path(const QString& path) = 0;
    virtual void set_upgrade_enabled(bool enabled) = 0;
    // Why "Start Upgrade" is in its state (no device, no image, a run) may have changed.
    virtual void start_upgrade_reason_changed() = 0;

    // The file the user picks, or empty when none was.
    virtual QString choose_firmware_file(const QString& title, const QString& filters) = 0;
    // A modal box: returns once the user has closed it.
    virtual void show_box(Box box, const QString& title, const QString& text) = 0;

    virtual void run_started() = 0;
    // The run's outcome, in the words of the line or box that reported it; its end steps follow.
    virtual void run_ended(const QString& outcome) = 0;
};

} // namespace vk35r
