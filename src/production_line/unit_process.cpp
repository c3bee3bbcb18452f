#include "production_line/unit_process.h"

#include "cli/unit_events.h"
#include "platform/parent_watch.h"
#include "platform/pipe.h"
#include "platform/stop_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vk35r {
namespace {

constexpr std::chrono::seconds kDefaultSilenceLimit{60};
// A hung run is asked to stop first, then ended after this long.
constexpr int kKillAfterMs = 5000;

QString signal_text(int signal_number) {
    return QStringLiteral("signal %1 (%2)")
        .arg(signal_number)
        .arg(QString::fromLocal8Bit(strsignal(signal_number)));
}

} // namespace

UnitProcess::UnitProcess(ListedDevice device, QObject* parent)
    : QObject(parent)
    , device_(std::move(device)) {
    silence_.setSingleShot(true);
    silence_.setInterval(kDefaultSilenceLimit);
    connect(&silence_, &QTimer::timeout, this, &UnitProcess::silent_too_long);
    connect(&process_, &QProcess::readyReadStandardOutput, this,
            [this] { take_output(QProcess::StandardOutput, false); });
    connect(&process_, &QProcess::readyReadStandardError, this,
            [this] { take_output(QProcess::StandardError, false); });
    connect(&process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        take_output(QProcess::StandardOutput, true);
        take_output(QProcess::StandardError, true);
        take_events();
        // A run that hung failed, even where it then stopped as asked.
        if (reported_ && !hung_) {
            outcome_ = *reported_;
            if (status == QProcess::NormalExit)
                outcome_.exit_status = code;
            end({}, FailureReason::none);
            return;
        }
        outcome_.exit_status = status == QProcess::NormalExit ? code : exit_status_of_signal(code);
        const QString how = status == QProcess::NormalExit
                                ? QStringLiteral("exit status %1").arg(code)
                                : QStringLiteral("ended by ") + signal_text(code);
        end(hung_ ? QStringLiteral("the run showed no sign of life for %1 s and was ended (%2)")
                        .arg(silence_.interval() / 1000.0)
                        .arg(how)
                  : QStringLiteral("the run ended without an outcome (%1)").arg(how),
            FailureReason::no_outcome);
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        outcome_.exit_status = 127;
        end(QStringLiteral("the run could not be started: ") + process_.errorString(),
            FailureReason::other);
    });
}

UnitProcess::~UnitProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished();
    }
    for (const int fd : events_)
        if (fd >= 0)
            ::close(fd);
}

void UnitProcess::start(const QString& program, const QStringList& arguments) {
    started_ = QDateTime::currentDateTimeUtc();
    clock_.start();
    // The unit's end writes and waits while the pipe is full; only this end must not block.
    if (!platform::open_nonblocking_pipe(events_) ||
        ::fcntl(events_[1], F_SETFL, ::fcntl(events_[1], F_GETFL) & ~O_NONBLOCK) != 0) {
        outcome_.exit_status = 127;
        end(QStringLiteral("the run could not be started: no pipe for its events"),
            FailureReason::other);
        return;
    }
    events_notifier_ = std::make_unique<QSocketNotifier>(events_[0], QSocketNotifier::Read);
    connect(events_notifier_.get(), &QSocketNotifier::activated, this, &UnitProcess::take_events);
    const int child_end = events_[1];
    const pid_t supervisor = ::getpid();
    process_.setChildProcessModifier([child_end, supervisor] {
        // Only calls that are safe between fork and exec.
        ::fcntl(child_end, F_SETFD, 0);
        ::setpgid(0, 0);
        // The run stops when this process stops it, or dies, even where the caller of this
        // process set a stop signal to be ignored, which exec would hand on. In a group of its
        // own, the run is out of reach of the terminal's signals that the caller meant to ignore.
        for (const int signal_number : kStopSignals) {
            struct sigaction action {};
            if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
                action.sa_handler = SIG_DFL;
                ::sigaction(signal_number, &action, nullptr);
            }
        }
        platform::stop_with_parent(supervisor);
    });
    process_.setStandardInputFile(QProcess::nullDevice());
    // The unit the run must find at its address, which the host may have given to another unit
    // since this one was seen there.
    QStringList unit;
    if (!device_.port.empty())
        unit << QStringLiteral("--unit-port") << QString::fromStdString(device_.port);
    if (!device_.serial.empty())
        unit << QStringLiteral("--unit-serial-hex")
             << QString::fromLatin1(QByteArray::fromStdString(device_.serial).toHex());
    process_.start(program,
                   arguments +
                       QStringList{QStringLiteral("--unit-events-fd"), QString::number(child_end)} +
                       unit);
    ::close(events_[1]);
    events_[1] = -1;
    // A run that could not start has ended already.
    if (!finished_)
        silence_.start();
}

void UnitProcess::signal(int signal_number) {
    if (process_.state() != QProcess::NotRunning && process_.processId() > 0)
        ::kill(static_cast<pid_t>(process_.processId()), signal_number);
}

void UnitProcess::set_silence_limit(std::chrono::milliseconds limit) {
    silence_.setInterval(limit);
}

void UnitProcess::take_output(QProcess::ProcessChannel channel, bool at_end) {
    process_.setReadChannel(channel);
    const bool error_stream = channel == QProcess::StandardError;
    QByteArray text;
    while (process_.canReadLine())
        text += process_.readLine();
    if (at_end && process_.bytesAvailable() > 0)
        text += process_.readAll() + '\n';
    if (text.isEmpty())
        return;
    emit lines(QString::fromLocal8Bit(text), error_stream);
    alive();
}

void UnitProcess::take_events() {
    char buffer[4096];
    for (ssize_t n; events_[0] >= 0 && (n = ::read(events_[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        events_buffer_.append(buffer, n);
    }
    qsizetype line_end = 0;
    while ((line_end = events_buffer_.indexOf('\n')) >= 0) {
        const std::optional<UnitEvent> event = parse_unit_event(events_buffer_.first(line_end));
        events_buffer_.remove(0, line_end + 1);
        if (!event)
            continue;
        alive();
        if (event->kind == UnitEvent::Kind::end) {
            reported_ = event->outcome;
        } else {
            progress_ = event->progress;
            emit progressed();
        }
    }
}

void UnitProcess::alive() {
    if (!finished_ && !hung_)
        silence_.start();
}

void UnitProcess::silent_too_long() {
    hung_ = true;
    signal(SIGTERM);
    QTimer::singleShot(kKillAfterMs, this, [this] {
        if (process_.state() != QProcess::NotRunning)
            process_.kill();
    });
}

void UnitProcess::end(const QString& failure, FailureReason reason) {
    if (finished_)
        return;
    finished_ = true;
    silence_.stop();
    duration_ms_ = clock_.elapsed();
    if (!failure.isEmpty()) {
        outcome_.result = UnitResult::failed;
        outcome_.error = failure;
        outcome_.reason = reason;
        // What the run said it sent, where it said so, is more recent than its last progress.
        outcome_.bytes_sent = reported_ ? reported_->bytes_sent : progress_ ? progress_->sent : 0;
    }
    if (events_notifier_)
        events_notifier_->setEnabled(false);
    emit ended();
}

} // namespace vk35r
