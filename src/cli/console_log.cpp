#include "cli/console_log.h"

#include "cli/console.h"
#include "cli/progress_line.h"

namespace vk35r {
namespace {

// Back to the start of the line, and everything after the cursor erased.
const QString kRewriteLine = QStringLiteral("\r\x1b[K");
// How long progress lines may wait off a terminal: a person reading along sees no delay.
constexpr qint64 kHoldProgressMs = 100;

} // namespace

void ConsoleLog::add_progress(const QString& line, WriteProgress progress) {
    if (!terminal_) {
        held_ += line;
        if (!held_since_.isValid())
            held_since_.start();
        else if (held_since_.hasExpired(kHoldProgressMs))
            write_held();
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
    write_held();
    if (!terminal_ || !shown_) {
        print(out_, line);
        return;
    }
    // The line goes above the progress line, which is drawn again below it.
    print(out_, kRewriteLine + line + progress_line(*shown_, rate_));
}

void ConsoleLog::print_beside(std::FILE* stream, const QString& text) {
    write_held();
    if (shown_)
        print(out_, kRewriteLine);
    print(stream, text);
    if (shown_)
        print(out_, progress_line(*shown_, rate_));
}

void ConsoleLog::finish(bool stopped) {
    write_held();
    if (shown_)
        print(out_, stopped ? kRewriteLine : QStringLiteral("\n"));
    shown_.reset();
}

void ConsoleLog::write_held() {
    if (held_.isEmpty())
        return;
    print(out_, held_);
    held_.clear();
    held_since_.invalidate();
}

} // namespace vk35r
