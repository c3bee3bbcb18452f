#include "shell/accessibility.h"

#include "shell/log_view.h"
#include "shell/translate.h"
#include "shell/usb_updater_tool.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>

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
    set_description(tool.progress, QString());
    describe_start_upgrade(tool);
}

void announce_run_end(USBUpdaterTool& tool, const QString& outcome) {
    set_description(tool.progress, outcome);
    QAccessibleValueChangeEvent ended(tool.progress, percent_of(*tool.progress));
    QAccessible::updateAccessibility(&ended);
}

} // namespace vk35r
