#pragma once

#include <QPlainTextEdit>

namespace vk35r {

// The operation log's text area: plain text, read-only except while a line is appended, and
// ten lines high at its natural size.
class LogView : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int kVisibleLines = 10;

    explicit LogView(QWidget* parent = nullptr);

    // Appends one finished line, shows the end of the log and draws it before returning.
    void append_line(const QString& line);

    QSize sizeHint() const override;

signals:
    // The vertical scroll range, page and position are settled again. The view changes its range
    // before its page, so whoever mirrors them reads all three here.
    void scrolling_settled();

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace vk35r
