#include "base/user_text.h"
#include "shell/ui_thread.h"
#include "shell/usb_updater_tool.h"

namespace vk35r {

void USBUpdaterTool::detect_device() {
    detect(false);
}

// `ends_run` marks the detection that ends an upgrade run on its worker. Any other detection
// made while a run is active leaves "Start Upgrade" disabled: the run still owns the device.
// The final detection marks the run ended in its last step on the UI thread, so that a
// detection the user makes after that step sees the run ended, whichever thread gets on first.
// Marking it is the very last thing that step does: once the run shows as ended, the UI thread
// may wait for the worker (a new run, or wait_for_run), so a failure of the window work after
// it, which the worker would report through the UI thread, would leave each waiting for the
// other.
void USBUpdaterTool::detect(bool ends_run) {
    const auto end_run_here = [&] {
        if (ends_run)
            run_active_ = false;
    };
    // Whether a run still owns the device, as the window shows it: not once the run's own final
    // detection is showing what it found.
    const auto run_goes_on = [&] { return run_active_ && !ends_run; };
    set_device(nullptr);
    try {
        std::shared_ptr<DeviceHandle> found = usb_.open_first(TARGET_VID, TARGET_PID);
        if (found) {
            set_device(std::move(found));
            ui_->run([&] {
                view_.show_detection(ToolView::Detection::connected,
                                     _(QStringLiteral("Device connected (VID: 0x%1, PID: 0x%2)")
                                           .arg(TARGET_VID, 4, 16, QLatin1Char('0'))
                                           .arg(TARGET_PID, 4, 16, QLatin1Char('0'))),
                                     {});
                log_message(_(QStringLiteral("Target device detected successfully")));
                const bool image_loaded = firmware_data && !firmware_data->isEmpty();
                view_.set_upgrade_enabled(image_loaded && !run_goes_on());
                view_.start_upgrade_reason_changed();
                end_run_here();
            });
        } else {
            ui_->run([&] {
                view_.show_detection(ToolView::Detection::not_connected,
                                     _(QStringLiteral("Target device is not connected")), {});
                log_message(_(QStringLiteral("Target device not found")));
                view_.set_upgrade_enabled(false);
                view_.start_upgrade_reason_changed();
                end_run_here();
            });
        }
    } catch (const std::exception& error) {
        ui_->run([&] {
            const QString logged =
                _(QStringLiteral("Device detection error: %1").arg(text_of(error)));
            view_.show_detection(ToolView::Detection::failed,
                                 _(QStringLiteral("Device detection error")), logged);
            log_message(logged);
            view_.start_upgrade_reason_changed();
            end_run_here();
        });
    }
}

} // namespace vk35r
