#include "shell/usb_updater_tool.h"

#include "shell/ui_thread.h"

#include <chrono>

namespace vk35r {

USBUpdaterTool::USBUpdaterTool(QMainWindow* root, std::unique_ptr<ToolView> window_view,
                               ToolView* view, UsbLayer& usb, UiThread::Calls calls)
    : root(root)
    , window_view_(std::move(window_view))
    , view_(window_view_ ? *window_view_ : *view)
    , usb_(usb)
    , ui_(new UiThread(this, calls)) {}

USBUpdaterTool::USBUpdaterTool(ToolView& view, UsbLayer& usb, UiThread::Calls calls)
    : USBUpdaterTool(nullptr, nullptr, &view, usb, calls) {
    detect_device();
}

USBUpdaterTool::~USBUpdaterTool() {
    ui_->close();
    wait_for_run();
}

std::shared_ptr<DeviceHandle> USBUpdaterTool::current_device() const {
    std::lock_guard lock(device_mutex_);
    return device_;
}

void USBUpdaterTool::set_device(std::shared_ptr<DeviceHandle> handle) {
    std::shared_ptr<DeviceHandle> previous;
    {
        std::lock_guard lock(device_mutex_);
        previous = std::exchange(device_, std::move(handle));
    }
    // The previous handle closes here, outside the lock, unless a run still holds it.
}

void USBUpdaterTool::wait_for_run() {
    using namespace std::chrono_literals;
    while (run_active_) {
        ui_->serve_pending_calls();
        std::this_thread::sleep_for(1ms);
    }
    if (worker_.joinable())
        worker_.join();
}

void USBUpdaterTool::show_box(ToolView::Box box, const QString& title, const QString& text) {
    ui_->run([&] { view_.show_box(box, title, text); });
}

} // namespace vk35r
