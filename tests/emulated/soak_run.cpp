/*
 * Takes one planned run through the real window and collects what the window, the dialogs and the
 * emulated device recorded into a RunOutcome. The window, controller and dialogs live as long as
 * the SoakTool and gather output from run after run, so run() clears the boxes and notes the log's
 * length before it presses the upgrade button. The device is local to run(): its recorder must be
 * read before the return that destroys it.
 */
#include "soak_run.h"

#include "emulated_device.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"

#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

namespace vk35r::emulated::soak {
namespace {

using Clock = std::chrono::steady_clock;

// "[HH:MM:SS] " before every line of the log.
constexpr qsizetype kStampLength = 11;

// Empty lines are dropped and a line without a leading bracket stays whole: "[12:34:56] Done"
// becomes "Done".
QStringList lines_from(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString& line : lines)
        if (line.startsWith(QLatin1Char('[')))
            line.remove(0, kStampLength);
    return lines;
}

bool write_file(const QString& path, const testing::Bytes& bytes) {
    QFile file(path);
    const auto size = static_cast<qint64>(bytes.size());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), size) == size;
}

} // namespace

SoakTool::SoakTool()
    : window_(std::make_unique<QMainWindow>())
    , tool_(new USBUpdaterTool(window_.get(), usb_, dialogs_)) {
    // Shown, so that every line a run logs is drawn as it would be on a desktop.
    window_->show();
}

// Defined here, where QMainWindow is complete, as unique_ptr needs to delete it. The window and
// its tool go before the dialogs and USB layer declared ahead of them.
SoakTool::~SoakTool() = default;

ToolState SoakTool::state() const {
    return {tool_->device_status->text(), tool_->upgrade_btn->isEnabled(), tool_->run_active()};
}

RunOutcome SoakTool::run(EmulatedBus& bus, const RunPlan& plan, std::chrono::milliseconds limit) {
    RunOutcome outcome;
    EmulatedDevice device(bus, plan.script);
    const QString image = files_.filePath(QStringLiteral("image.bin"));
    if (!write_file(image, plan.image))
        qFatal("cannot write the image %s", qPrintable(image));

    tool_->detect_btn->click();
    // The answer has to be waiting before the click that asks for a file.
    dialogs_.file_answers.push_back(image);
    tool_->browse_btn->click();
    outcome.before = state();
    dialogs_.boxes.clear();
    const qsizetype log_start = tool_->log_text->toPlainText().size();

    const Clock::time_point pressed = Clock::now();
    tool_->upgrade_btn->click();
    outcome.started = tool_->run_active();
    if (outcome.started) {
        // qWaitFor keeps handling events, which the window needs in order to move on; it returns
        // false at the limit.
        outcome.ended = QTest::qWaitFor([this] { return !tool_->run_active(); },
                                        static_cast<int>(limit.count()));
        outcome.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
        // Skipped after a timeout, so that a hung run is reported through `ended` and not waited
        // for again.
        if (outcome.ended)
            tool_->wait_for_run();
    }

    outcome.after = state();
    outcome.log = lines_from(tool_->log_text->toPlainText().mid(log_start));
    for (const vk35r::testing::Box& box : dialogs_.boxes)
        outcome.boxes.append(box.kind + QLatin1Char('|') + box.title + QLatin1Char('|') + box.text);
    const WireRecorder& recorder = device.recorder();
    outcome.data_confirmed = recorder.data_confirmed();
    outcome.device_gone = recorder.count(StruckFault::gone) > 0;
    outcome.out_wire = recorder.out_wire();
    for (int kind = 0; kind < kStruckFaultKinds; ++kind)
        outcome.struck[static_cast<std::size_t>(kind)] =
            recorder.count(static_cast<StruckFault>(kind));
    return outcome;
}

} // namespace vk35r::emulated::soak
