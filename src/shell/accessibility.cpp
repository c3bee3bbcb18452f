#include "shell/accessibility.h"

#include "base/user_text.h"
#include "shell/log_view.h"
#include "shell/usb_updater_tool.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace vk35r {
namespace {

// The share of the bar's range that its value covers, in whole percent, rounded down as the
// bar's own text would show it; a bar without progress yet reads 0.
int percent_of(const QProgressBar& bar) {
    const qint64 span = qint64(bar.maximum()) - bar.minimum();
    if (span <= 0 || bar.value() < bar.minimum())
        return 0;
    return static_cast<int>((qint64(bar.value()) - bar.minimum()) * 100 / span);
}

// The toolkit reads a progress bar's value out as its raw steps, here bytes. This reads it as
// the percentage the bar shows, so that a reader says "42%" and never a byte count. The bar
// reports a change for every chunk, but the value read only changes once per percent, and a
// reader presents a progress bar's value only when it differs from the last one presented.
class PercentProgressBar : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit PercentProgressBar(QProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return _(QStringLiteral("%1%")).arg(percent_of(bar()));
        return QAccessibleWidget::text(kind);
    }

    QVariant currentValue() const override { return percent_of(bar()); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    const QProgressBar& bar() const { return *static_cast<const QProgressBar*>(widget()); }
};

QAccessibleInterface* percent_progress_bar(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QProgressBar"))
        return nullptr;
    auto* bar = qobject_cast<QProgressBar*>(object);
    return bar ? new PercentProgressBar(bar) : nullptr;
}

// What a screen reader is told while a run goes on. For every chunk the window changes four
// things that each report to assistive technology: the log gains a line, its caret and its two
// scroll bars (the one shown and the text area's own, hidden one) follow the line, and the bar
// moves. A reader handles each report in turn, asking the window about it, and a large image
// buried the run's outcome under tens of thousands of them. From the start of a run to its end,
// a filter on the toolkit's accessibility updates lets through instead:
// - the bar's value, when its whole percentage changed, and at most four times a second: a
//   change that comes sooner waits until a quarter of a second has passed since the last one,
//   then reports the bar as it stands; at most about a hundred a run;
// - the log's new text, gathered: at once when none went out in the last second, else together
//   with every line since, a second after the last one went out (on a long run, longer: see
//   text_interval());
// - the log's caret, where a line carried it along at the end of the log, and the scroll bars
//   nothing until the run ends, when each that moved reports its place once.
// Everything else passes at once, in particular the alert of the box that tells the outcome;
// a value of the bar still held back then is dropped.
// Nothing of the window changes: only the reports are gathered, and the log's text, caret and
// scroll bars read as they stand at any time. Between runs no filter is installed.
class RunReports : public QObject {
public:
    explicit RunReports(USBUpdaterTool& tool)
        : QObject(&tool)
        , tool_(tool) {
        for (QTimer* due : {&text_due_, &value_due_}) {
            due->setSingleShot(true);
            // A coarse timer may fire up to 5% early.
            due->setTimerType(Qt::PreciseTimer);
        }
        connect(&text_due_, &QTimer::timeout, this, [this] { send_text(); });
        connect(&value_due_, &QTimer::timeout, this, [this] { send_value(); });
        all_.push_back(this);
    }
    ~RunReports() override {
        stop();
        all_.erase(std::find(all_.begin(), all_.end(), this));
    }

    // The reports of `tool`'s window, made with the window.
    static RunReports& of(USBUpdaterTool& tool) {
        for (RunReports* reports : all_)
            if (&reports->tool_ == &tool)
                return *reports;
        qFatal("make_accessible() was not called for this tool");
    }

    void start() {
        last_percent_ = percent_of(*tool_.progress);
        run_time_.start();
        text_sent_.invalidate();
        value_sent_.invalidate();
        if (std::find(running_.begin(), running_.end(), this) != running_.end())
            return;
        running_.push_back(this);
        if (running_.size() == 1)
            next_ = QAccessible::installUpdateHandler(&filter);
    }

    // The run ended: what was held back goes out, once.
    void end() {
        if (std::find(running_.begin(), running_.end(), this) == running_.end())
            return;
        send_text();
        LogView* log = tool_.log_text;
        if (std::exchange(caret_moved_, false)) {
            QAccessibleTextCursorEvent caret(log, log->textCursor().position());
            pass_on(&caret);
        }
        for (QScrollBar* bar : {tool_.log_scrollbar, log->verticalScrollBar()}) {
            if (std::find(scrolled_.begin(), scrolled_.end(), bar) == scrolled_.end())
                continue;
            QAccessibleValueChangeEvent place(bar, bar->value());
            pass_on(&place);
        }
        scrolled_.clear();
        stop();
    }

private:
    // The time between two of the log's text reports: a second, and on a long run a twentieth
    // of the time it has taken so far, so that their number grows with the logarithm of its
    // length: 20 in its first 20 s, about 66 in 200 s, 112 in 2000 s.
    qint64 text_interval() const { return std::max<qint64>(1000, run_time_.elapsed() / 20); }
    static constexpr qint64 kValueInterval = 250; // ms between two of the bar's value reports

    static void filter(QAccessibleEvent* event) {
        for (RunReports* reports : running_)
            if (reports->holds(event))
                return;
        pass_on(event);
    }

    // The report goes where it would have gone without the filter: to the handler installed
    // before it, or to the platform's accessibility layer, which the toolkit calls only while
    // no handler is installed. Of all reports, the toolkit acts on one itself before a handler
    // sees it: a table's change of model, which the table's cache of cells follows. Passed on
    // this way, the table follows it twice. The tool's window holds no table; only the toolkit's
    // own file dialog, opened during a run where the platform offers none of its own, does.
    static void pass_on(QAccessibleEvent* event) {
        if (next_) {
            next_(event);
            return;
        }
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::updateAccessibility(event);
        QAccessible::installUpdateHandler(&filter);
    }

    // Whether the filter keeps `event` back, to drop or gather it.
    bool holds(QAccessibleEvent* event) {
        QObject* object = event->object();
        LogView* log = tool_.log_text;
        switch (event->type()) {
        case QAccessible::ValueChanged:
            if (object == tool_.progress) {
                if (percent_of(*tool_.progress) == last_percent_)
                    return true;
                const qint64 wait =
                    value_sent_.isValid() ? kValueInterval - value_sent_.elapsed() : 0;
                if (wait <= 0) {
                    value_due_.stop();
                    last_percent_ = percent_of(*tool_.progress);
                    value_sent_.start();
                    return false;
                }
                if (!value_due_.isActive())
                    value_due_.start(static_cast<int>(wait));
                return true;
            }
            if (object == tool_.log_scrollbar || object == log->verticalScrollBar()) {
                if (std::find(scrolled_.begin(), scrolled_.end(), object) == scrolled_.end())
                    scrolled_.push_back(static_cast<QScrollBar*>(object));
                return true;
            }
            return false;
        case QAccessible::TextInserted:
            if (object != log)
                return false;
            gather(*static_cast<QAccessibleTextInsertEvent*>(event));
            return true;
        case QAccessible::TextCaretMoved:
            // A caret at the end of the log is carried along by every line; one that the user
            // moved elsewhere stays put, and its moves report as they happen.
            if (object != log || !log->textCursor().atEnd())
                return false;
            caret_moved_ = true;
            return true;
        case QAccessible::Alert:
            // The box that tells the outcome goes out at once. A value of the bar held back
            // until after it would be spoken after the outcome; the run's end reports the bar.
            value_due_.stop();
            return false;
        case QAccessible::TextRemoved:
        case QAccessible::TextUpdated:
            // Any other change of the log's text comes after the lines before it.
            if (object == log)
                send_text();
            return false;
        default:
            return false;
        }
    }

    void gather(const QAccessibleTextInsertEvent& inserted) {
        if (!text_.isEmpty() && inserted.changePosition() != text_at_ + text_.size())
            send_text();
        if (text_.isEmpty())
            text_at_ = inserted.changePosition();
        text_ += inserted.textInserted();
        const qint64 wait = text_sent_.isValid() ? text_interval() - text_sent_.elapsed() : 0;
        if (wait <= 0)
            send_text();
        else if (!text_due_.isActive())
            text_due_.start(static_cast<int>(wait));
    }

    void send_text() {
        text_due_.stop();
        if (text_.isEmpty())
            return;
        QAccessibleTextInsertEvent lines(tool_.log_text, text_at_, std::exchange(text_, {}));
        pass_on(&lines);
        text_sent_.start();
    }

    // The bar as it stands, unless that was the last value reported.
    void send_value() {
        value_due_.stop();
        const int percent = percent_of(*tool_.progress);
        if (percent == last_percent_)
            return;
        last_percent_ = percent;
        QAccessibleValueChangeEvent value(tool_.progress, percent);
        pass_on(&value);
        value_sent_.start();
    }

    void stop() {
        text_due_.stop();
        value_due_.stop();
        const auto at = std::find(running_.begin(), running_.end(), this);
        if (at == running_.end())
            return;
        running_.erase(at);
        if (!running_.empty())
            return;
        // Another handler installed since stays.
        const QAccessible::UpdateHandler current = QAccessible::installUpdateHandler(next_);
        if (current != &filter)
            QAccessible::installUpdateHandler(current);
        next_ = nullptr;
    }

    USBUpdaterTool& tool_;
    int last_percent_ = 0;
    int text_at_ = 0;
    QString text_;
    QElapsedTimer run_time_;
    QElapsedTimer text_sent_;
    QTimer text_due_;
    QElapsedTimer value_sent_;
    QTimer value_due_;
    bool caret_moved_ = false;
    std::vector<QScrollBar*> scrolled_;

    // UI thread only.
    static inline std::vector<RunReports*> all_;
    static inline std::vector<RunReports*> running_;
    static inline QAccessible::UpdateHandler next_ = nullptr;
};

void set_description(QWidget* widget, const QString& description) {
    // Setting a description reports a change even when it is the same text.
    if (widget->accessibleDescription() != description)
        widget->setAccessibleDescription(description);
}

// Key handling and focus display that the widgets lack on their own:
// - Enter or Return presses the focused button, as Space does; outside a dialog a push button
//   takes only Space, and making it an auto-default button would change how it is drawn.
// - The log stays selectable from the keyboard: it switches to editable and back for every line
//   it appends, and switching back drops keyboard selection.
// - The log draws no frame, so nothing showed that it has the focus: a focus frame around the
//   log's area does, and its caret goes to the first line in view, where paging then starts.
// - "Start Upgrade" says why it is disabled whenever its state changes.
class KeyboardAndFocus : public QObject {
public:
    explicit KeyboardAndFocus(USBUpdaterTool& tool)
        : QObject(&tool)
        , tool_(tool)
        , focus_frame_(new QFocusFrame(tool.log_text->parentWidget())) {
        // The frame takes the colour the style gives the focus of the other widgets.
        QPalette colours = focus_frame_->palette();
        colours.setColor(QPalette::WindowText, colours.color(QPalette::Highlight));
        focus_frame_->setPalette(colours);
        focus_frame_->hide();
        for (QPushButton* button : {tool.browse_btn, tool.detect_btn, tool.upgrade_btn})
            button->installEventFilter(this);
        tool.log_text->installEventFilter(this);
        select_log_by_keyboard();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (auto* button = qobject_cast<QPushButton*>(watched))
                return press_on_enter(*button, *static_cast<QKeyEvent*>(event));
            break;
        case QEvent::EnabledChange:
            if (watched == tool_.upgrade_btn)
                describe_start_upgrade(tool_);
            break;
        case QEvent::ReadOnlyChange:
            if (watched == tool_.log_text)
                select_log_by_keyboard();
            break;
        case QEvent::FocusIn:
            if (watched == tool_.log_text) {
                focus_frame_->setWidget(tool_.log_text->parentWidget());
                bring_caret_into_view();
            }
            break;
        case QEvent::FocusOut:
            if (watched == tool_.log_text)
                focus_frame_->setWidget(nullptr);
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static bool press_on_enter(QPushButton& button, const QKeyEvent& key) {
        const bool enter = key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
        const bool plain = (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (!enter || !plain)
            return false;
        // Holding the key down presses the button once.
        if (!key.isAutoRepeat() && button.isEnabled())
            button.click();
        return true;
    }

    void select_log_by_keyboard() {
        LogView& log = *tool_.log_text;
        if (log.isReadOnly())
            log.setTextInteractionFlags(log.textInteractionFlags() | Qt::TextSelectableByKeyboard);
    }

    void bring_caret_into_view() {
        LogView& log = *tool_.log_text;
        if (!log.viewport()->rect().contains(log.cursorRect()))
            log.setTextCursor(log.cursorForPosition(QPoint(0, 0)));
    }

    USBUpdaterTool& tool_;
    QFocusFrame* focus_frame_;
};

} // namespace

void prepare_accessibility() {
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(&percent_progress_bar);
        return true;
    }();
}

void make_accessible(USBUpdaterTool& tool) {
    tool.file_path->setAccessibleName(_(QStringLiteral("Firmware File")));
    tool.file_path->setAccessibleDescription(
        _(QStringLiteral("The image that Start Upgrade sends; choose it with Browse...")));
    tool.log_text->setAccessibleName(_(QStringLiteral("Operation Log")));
    tool.log_scrollbar->setAccessibleDescription(_(QStringLiteral("Scrolls the Operation Log")));
    tool.progress->setAccessibleName(_(QStringLiteral("Upgrade progress")));
    // The status label keeps no name of its own: its text is its name, and a new text is then
    // reported as a change of name.

    tool.log_text->setTabChangesFocus(true);
    QWidget::setTabOrder(tool.file_path, tool.browse_btn);
    QWidget::setTabOrder(tool.browse_btn, tool.log_text);
    QWidget::setTabOrder(tool.log_text, tool.detect_btn);
    QWidget::setTabOrder(tool.detect_btn, tool.upgrade_btn);

    new KeyboardAndFocus(tool);
    new RunReports(tool);
    describe_start_upgrade(tool);
}

void describe_start_upgrade(USBUpdaterTool& tool) {
    QStringList reasons;
    if (!tool.upgrade_btn->isEnabled()) {
        if (!tool.current_device())
            reasons << _(QStringLiteral("Please connect the device first"));
        if (!tool.firmware_data || tool.firmware_data->isEmpty())
            reasons << _(QStringLiteral("Please select a firmware file"));
        if (reasons.isEmpty() && tool.run_active())
            reasons << _(QStringLiteral("An upgrade is in progress"));
    }
    set_description(tool.upgrade_btn, reasons.join(QStringLiteral(". ")));
}

void note_run_started(USBUpdaterTool& tool) {
    RunReports::of(tool).start();
    set_description(tool.progress, QString());
    describe_start_upgrade(tool);
}

void announce_run_end(USBUpdaterTool& tool, const QString& outcome) {
    RunReports::of(tool).end();
    set_description(tool.progress, outcome);
    QAccessibleValueChangeEvent ended(tool.progress, percent_of(*tool.progress));
    QAccessible::updateAccessibility(&ended);
}

} // namespace vk35r
