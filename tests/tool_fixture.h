#pragma once

// The real controller and its window, offscreen, on the scripted USB layer and dialogs.

#include "shell/log_view.h"
#include "view_fixture.h"

#include <QMainWindow>

namespace vk35r::testing {

// The controller and its window, offscreen.
struct ToolFixture {
    // `attached` devices are on the bus before the tool starts.
    explicit ToolFixture(int attached = 1) {
        for (int i = 0; i < attached; ++i)
            usb.attach();
        window = std::make_unique<QMainWindow>();
        tool = new USBUpdaterTool(window.get(), usb, dialogs);
    }

    FakeDevice& device(int index = 0) { return *usb.attached.at(static_cast<std::size_t>(index)); }

    // The log's lines without their time stamps.
    QStringList log_lines() const { return log_messages(tool->log_text->toPlainText()); }

    // Runs the event loop until the run has ended.
    void wait_for_run() {
        QTRY_VERIFY_WITH_TIMEOUT(!tool->run_active(), 10000);
        tool->wait_for_run();
    }

    FakeUsbLayer usb;
    ScriptedDialogs dialogs;
    std::unique_ptr<QMainWindow> window;
    USBUpdaterTool* tool = nullptr; // owned by the window
};

} // namespace vk35r::testing
