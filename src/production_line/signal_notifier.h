#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vk35r {

// SIGINT, SIGTERM and SIGHUP while it lives, delivered as a Qt signal on the event loop's
// thread, every time one comes; before and after, they have their default effect. One may live
// at a time.
class SignalNotifier : public QObject {
    Q_OBJECT

public:
    explicit SignalNotifier(QObject* parent = nullptr);
    ~SignalNotifier() override;

    // The first signal that came, or 0.
    int first_received() const { return first_; }

signals:
    void received(int signal_number);

private:
    void take_pending();

    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    int first_ = 0;
};

} // namespace vk35r
