#pragma once

// The real controller and window, offscreen, on the scripted USB layer and dialogs.

#include "fake_usb_layer.h"
#include "scripted_dialogs.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"

#include <QMainWindow>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <memory>

namespace vk35r::testing {

struct ToolFixture {
    // `attached` devices are on the bus before the tool starts.
    explicit ToolFixture(int attached = 1) {
        for (int i = 0; i < attached; ++i)
            usb.attach();
        window = std::make_unique<QMainWindow>();
        tool = new USBUpdaterTool(window.get(), usb, dialogs);
    }

    FakeDevice& device(int index = 0) { return *usb.attached.at(static_cast<std::size_t>(index)); }

    // The log's lines without their time stamps; fails the test when a line is not of the form
    // "[HH:MM:SS] message".
    QStringList log_lines() const {
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        const QString text = tool->log_text->toPlainText();
        if (!text.endsWith(QLatin1Char('\n')) && !text.isEmpty())
            return {QStringLiteral("<log does not end with a line break>")};
        QStringList lines = text.split(QLatin1Char('\n'));
        lines.removeLast();
        QStringList messages;
        for (const QString& line : lines) {
            // A message that begins with a line break continues on the next line.
            if (!stamp.match(line).hasMatch()) {
                messages.append(QStringLiteral("<unstamped>") + line);
                continue;
            }
            messages.append(line.mid(11));
        }
        return messages;
    }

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
