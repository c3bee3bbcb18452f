#pragma once

#include "platform/stop_signals.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vk35r {

// The stop signals while it lives (cli/stop_signals.h), delivered as a Qt signal on the event
// loop's thread: the first that came, and each one repeated by a sender that sent one before.
// The copies of the first that reach the process several ways at once are not delivered again.
// Before and after, the signals are handled as StopSignalHandler says. One may live at a time.
class SignalNotifier : public QObject {
    Q_OBJECT

public:
    explicit SignalNotifier(QObject* parent = nullptr);
    ~SignalNotifier() override;

    // The first signal that came, or 0; takes those that came while the event loop did not run.
    int first_received();

signals:
    void received(int signal_number);

private:
    void take_pending();

    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<StopSignalHandler> handler_;
    int first_ = 0;
};

} // namespace vk35r
