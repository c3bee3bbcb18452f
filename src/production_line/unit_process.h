#pragma once

#include "upgrade/unit_outcome.h"
#include "upgrade/write_progress.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace vk35r {

// Runs and watches the run of one unit in a child process: a single-device --upgrade of this
// executable, which reports its progress and outcome on a pipe of its own (unit_events.h)
// besides its log on standard output and error. The child has a process group of its own, so
// that a signal reaches it once, through signal(), and on Linux it is stopped (SIGTERM) if
// this process dies. A child that crashes, or shows no sign of life for the silence limit (it
// is then ended, and fails whatever it says then), fails for want of an outcome; the others are
// not affected.
class UnitProcess : public QObject {
    Q_OBJECT

public:
    explicit UnitProcess(ListedDevice device, QObject* parent = nullptr);
    ~UnitProcess() override;

    // Starts `program` with `arguments`, the option that names the events' pipe and those that
    // name the unit the run must find: its port and serial, where they are known.
    void start(const QString& program, const QStringList& arguments);
    // Sends `signal_number` to the run: SIGINT, SIGTERM or SIGHUP stop it after its current
    // transfer.
    void signal(int signal_number);
    // How long the run may stay silent (no line, no event) before it is taken for hung.
    void set_silence_limit(std::chrono::milliseconds limit);

    const ListedDevice& device() const { return device_; }
    // When the run started, in UTC.
    QDateTime started() const { return started_; }
    // The last progress reported; nothing before the first chunk.
    std::optional<WriteProgress> progress() const { return progress_; }
    bool finished() const { return finished_; }
    // Once finished: how the run ended, and how long it took.
    const UnitOutcome& outcome() const { return outcome_; }
    qint64 duration_ms() const { return duration_ms_; }

signals:
    // Whole lines of the run's standard output (or error), each with its line break: all that
    // came at once, so that they are written on in one go.
    void lines(const QString& text, bool error_stream);
    void progressed();
    void ended();

private:
    void take_output(QProcess::ProcessChannel channel, bool at_end);
    void take_events();
    void alive();
    void silent_too_long();
    // Ends the run as it reported, or, with a `failure`, as failed for `reason`.
    void end(const QString& failure, FailureReason reason);

    ListedDevice device_;
    QProcess process_;
    int events_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> events_notifier_;
    QByteArray events_buffer_;
    QTimer silence_;
    QElapsedTimer clock_;
    QDateTime started_;
    std::optional<WriteProgress> progress_;
    std::optional<UnitOutcome> reported_;
    bool hung_ = false;
    bool finished_ = false;
    UnitOutcome outcome_;
    qint64 duration_ms_ = 0;
};

} // namespace vk35r
