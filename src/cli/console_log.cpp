#include "cli/console_log.h"

#include "cli/console.h"

namespace vk35r {
namespace {

// Back to the start of the line, and everything after the cursor erased.
const QString kRewriteLine = QStringLiteral("\r\x1b[K");

} // namespace

void ConsoleLog::add_progress(const QString& line, WriteProgress progress) {
    if (!terminal_) {
        print(out_, line);
        return;
    }
    if (!shown_) {
        since_first_.start();
        first_sent_ = progress.sent;
    }
    shown_ = progress;
    const double seconds = static_cast<double>(since_first_.nsecsElapsed()) / 1e9;
    rate_ = seconds > 0 ? static_cast<double>(progress.sent - first_sent_) / seconds : 0.0;
    print(out_, kRewriteLine + progress_line(*shown_, rate_));
}

void ConsoleLog::add(const QString& line) {
    if (!terminal_ || !shown_) {
        print(out_, line);
        return;
    }
    // The line goes above the progress line, which is drawn again below it.
    print(out_, kRewriteLine + line + progress_line(*shown_, rate_));
}

void ConsoleLog::print_beside(std::FILE* stream, const QString& text) {
    if (shown_)
        print(out_, kRewriteLine);
    print(stream, text);
    if (shown_)
        print(out_, progress_line(*shown_, rate_));
}

void ConsoleLog::finish() {
    if (shown_)
        print(out_, QStringLiteral("\n"));
    shown_.reset();
}

} // namespace vk35r
