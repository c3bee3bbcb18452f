#pragma once

// The real controller on the scripted USB layer and dialogs, with a plain view that keeps what
// it is shown as values: the controller's operations without a window, or any widget.

#include "fake_usb_layer.h"
#include "scripted_dialogs.h"
#include "shell/tool_view.h"
#include "shell/usb_updater_tool.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <memory>

namespace vk35r::testing {

// The messages of a log's text without their time stamps; a line that is not of the form
// "[HH:MM:SS] message" is marked, so that a test comparing the lines fails on it.
inline QStringList log_messages(const QString& text) {
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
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

// A view with no widget: it keeps what the controller shows, as the window would show it, and
// asks the user through the scripted dialogs. It belongs to the test's thread, which carries
// out a worker's calls, as the window's does.
class PlainView final : public ToolView {
public:
    explicit PlainView(ScriptedDialogs& dialogs)
        : dialogs_(dialogs) {}

    void add_log_line(const QString& line) override { log += line; }
    void show_write_progress(const QString& line, qint64 sent, qint64) override {
        log += line;
        progress_sent = static_cast<int>(sent);
    }
    void set_progress_total(qint64 total) override { progress_total = static_cast<int>(total); }
    void fill_progress(qint64 total) override { progress_sent = static_cast<int>(total); }
    void show_detection(Detection, const QString& text, const QString&) override { status = text; }
    void show_firmware_path(const QString& path) override { firmware_path = path; }
    void set_upgrade_enabled(bool enabled) override { upgrade_enabled = enabled; }
    void start_upgrade_reason_changed() override {}
    QString choose_firmware_file(const QString& title, const QString& filters) override {
        return dialogs_.open_file(nullptr, title, filters);
    }
    void show_box(Box box, const QString& title, const QString& text) override {
        switch (box) {
        case Box::warning:
            dialogs_.warning(nullptr, title, text);
            return;
        case Box::error:
            dialogs_.error(nullptr, title, text);
            return;
        case Box::information:
            dialogs_.information(nullptr, title, text);
            return;
        }
    }
    void run_started() override {}
    void run_ended(const QString&) override {}

    // The log's text, every line with its stamp and line break.
    QString log;
    QString status;
    QString firmware_path;
    // "Start Upgrade" is disabled until a detection or a file enables it.
    bool upgrade_enabled = false;
    // The bar, in the window's units: the run's total, and the bytes shown written of it.
    int progress_total = 0;
    int progress_sent = 0;

private:
    ScriptedDialogs& dialogs_;
};

// The controller on a plain view: its operations without a window.
struct ViewFixture {
    // `attached` devices are on the bus before the tool starts.
    explicit ViewFixture(int attached = 1) {
        for (int i = 0; i < attached; ++i)
            usb.attach();
        tool = std::make_unique<USBUpdaterTool>(view, usb, UiThread::Calls::on_ui_thread);
    }

    FakeDevice& device(int index = 0) { return *usb.attached.at(static_cast<std::size_t>(index)); }

    QStringList log_lines() const { return log_messages(view.log); }

    // "Browse...", with the user picking `path`.
    void browse(const QString& path) {
        dialogs.file_answers.push_back(path);
        tool->select_firmware_file();
    }
    // A press of "Start Upgrade", which starts the command only while the button is enabled.
    void press_upgrade() {
        if (view.upgrade_enabled)
            tool->start_upgrade();
    }

    // Runs the event loop until the run has ended.
    void wait_for_run() {
        QTRY_VERIFY_WITH_TIMEOUT(!tool->run_active(), 10000);
        tool->wait_for_run();
    }

    FakeUsbLayer usb;
    ScriptedDialogs dialogs;
    PlainView view{dialogs};
    std::unique_ptr<USBUpdaterTool> tool;
};

} // namespace vk35r::testing
