#pragma once

#include "platform/host_platform.h"
#include "shell/tool_view.h"
#include "shell/ui_thread.h"
#include "upgrade/unit_outcome.h"
#include "usb_link/device_ids.h"
#include "usb_link/usb_layer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QScrollBar;

namespace vk35r {

class Dialogs;
class LogView;

// Thrown on the worker at the next transfer after request_stop(). Not a std::exception, so that
// no handler meant for failures takes a stop for one.
struct RunStopped {};

// The one controller of the tool: it holds all state and carries every operation, and shows
// its work through a view: its window, or the console of a command-line run, which has no
// widget at all. The operations live in the source file of their subsystem (shell/, usb_link/,
// upgrade/); this header is the one place that lists the state.
class USBUpdaterTool : public QObject {
    Q_OBJECT

public:
    // The window: builds it in `root`, asks the user through `dialogs`, and detects the device.
    USBUpdaterTool(QMainWindow* root, UsbLayer& usb, Dialogs& dialogs);
    // Without a window: shows everything through `view`, and detects the device. The console's
    // view takes a worker's calls where they come; a view that belongs to the UI thread has them
    // carried out there, as the window has.
    USBUpdaterTool(ToolView& view, UsbLayer& usb,
                   UiThread::Calls calls = UiThread::Calls::in_place);
    // Waits for a worker that is still running; the window must no longer be shown.
    ~USBUpdaterTool() override;

    // Operation log: appends "[HH:MM:SS] message"; from any thread.
    void log_message(const QString& message);
    // On the UI thread: logs a chunk's progress line and moves the bar to `sent` bytes, both
    // drawn in one redraw.
    void show_progress(const QString& message, int sent);

    // Device detection: replaces `device` with the first attached target device, if any.
    void detect_device();

    // Bulk endpoints and chunked transfers on `run_device`; called by an upgrade run.
    std::pair<std::uint8_t, std::uint8_t> _auto_detect_endpoints();
    QByteArray read_large_data(qsizetype expected_size, unsigned timeout = 1000,
                               int max_retries = 1);
    qint64 write_large_data(QByteArrayView data, unsigned timeout = 1000, int max_retries = 1);

    // Firmware file selection: the command of "Browse...".
    void select_firmware_file();
    // Loads the image at `path`, as a file picked through "Browse..." is loaded; returns the
    // error shown in a box, or nothing when the image was loaded.
    QString load_firmware_file(const QString& path);

    // Upgrade run: the command of "Start Upgrade", and the body of its worker thread.
    void start_upgrade();
    void do_upgrade();

    // True from the start of a run until the final detection has shown its result; the worker
    // may still be returning then, and the next run waits for it.
    bool run_active() const { return run_active_; }
    // Asks the run to stop before its next transfer; a stopped run sends nothing more, logs how
    // many bytes reached the device and goes through its end steps. Only sets a lock-free
    // flag, so a signal handler may call it.
    void request_stop() { stop_requested_ = true; }
    // Waits until the current worker, if any, has ended, serving its calls to the window.
    void wait_for_run();

    // The handle held in `device`, read under its lock.
    std::shared_ptr<DeviceHandle> current_device() const;

    // Starts the worker thread of a run; tests replace it with one that fails to start.
    std::function<std::thread(std::function<void()>)> start_worker =
        [](std::function<void()> body) { return std::thread(std::move(body)); };

    QMainWindow* const root;
    // The system whose rules the run follows (on macOS a kernel driver that cannot be detached
    // is noted in the log and the run goes on); tests set another.
    HostPlatform host_platform = kHostPlatform;
    const std::uint16_t TARGET_VID = USB_VID;
    const std::uint16_t TARGET_PID = USB_PID;
    const int max_packet_size = 1024;
    std::optional<QByteArray> firmware_data;

    QGroupBox* status_frame = nullptr;
    QLabel* device_status = nullptr;
    QGroupBox* file_frame = nullptr;
    QLineEdit* file_path = nullptr;
    QPushButton* browse_btn = nullptr;
    QGroupBox* log_frame = nullptr;
    LogView* log_text = nullptr;
    QScrollBar* log_scrollbar = nullptr;
    QFrame* button_frame = nullptr;
    QPushButton* detect_btn = nullptr;
    QPushButton* upgrade_btn = nullptr;
    QProgressBar* progress = nullptr;

    // Points-to-pixels factor that every font given in points is sized by.
    double scaling_factor = 1.0;

    // Fields of a run: written by the worker only while it runs. `run_device` and `run_image`
    // are the run's own references, taken when it starts, so that a detection or a file chosen
    // during the run leaves what it works on untouched.
    std::shared_ptr<DeviceHandle> run_device;
    QByteArray run_image;
    std::uint8_t in_ep = 0;
    std::uint8_t out_ep = 0;
    // Endpoints of `run_device` that stalled and are still halted: the next transfer on one
    // clears its halt first. Emptied when a run takes its device.
    std::set<std::uint8_t> halted_endpoints;
    qint64 total_size = 0;
    qint64 total_sent = 0;
    // Whether the device confirmed the image of the last run (its third reply matched).
    bool run_verified = false;
    // How the last run ended, in the words of the log line or box that reported it.
    QString run_outcome;
    // Why the last run did not confirm the image; none when it did.
    FailureReason run_failure = FailureReason::none;

signals:
    // The run is over: its end steps are done and its worker is returning. Sent from the worker.
    void run_finished();

private:
    // The window's view when it has one, else `view`, whose calls are carried out as `calls`
    // says. Sets no parent: the window's constructor makes the controller a child of its root.
    USBUpdaterTool(QMainWindow* root, std::unique_ptr<ToolView> window_view, ToolView* view,
                   UsbLayer& usb, UiThread::Calls calls);
    // The window's own steps, built with the widgets (shell/tool_window.cpp).
    void _configure_macos_settings();
    void setup_ui();

    void detect(bool ends_run);
    void set_device(std::shared_ptr<DeviceHandle> handle);
    QString run_main_block();
    // Logs "Upgrade failed: ..." and shows the error box; returns the message reported, and
    // throws nothing but WindowClosed.
    QString report_run_failure(const std::exception& error);
    // Notes why the run failed, unless a step already said more precisely.
    void note_failure(FailureReason reason);
    // Whether a reply is the expected one; notes why not.
    bool reply_matches(const QByteArray& reply, const QByteArray& expected);
    // Announces the outcome and runs the end steps, after which the run is over, whatever they
    // met.
    void end_run(const QString& outcome);
    // Throws RunStopped once a stop has been asked for; called before every transfer.
    void stop_point() const;
    void run_end_steps();
    void show_box(ToolView::Box box, const QString& title, const QString& text);

    // The window's own view, when there is a window.
    std::unique_ptr<ToolView> window_view_;
    ToolView& view_;
    UsbLayer& usb_;
    UiThread* ui_;

    mutable std::mutex device_mutex_;
    std::shared_ptr<DeviceHandle> device_; // `device`: guarded by device_mutex_

    std::atomic<bool> run_active_{false};
    std::atomic<bool> stop_requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::thread worker_;
};

} // namespace vk35r
