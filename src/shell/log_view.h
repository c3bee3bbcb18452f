#pragma once

#include <QPlainTextEdit>
#include <QScrollBar>

#include <deque>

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
    // The two halves of append_line, for a caller that changes more of the window in between
    // and has it drawn with the line: add_line puts the line in and shows the end of the log;
    // draw_added draws whatever changed and then tells of the line.
    void add_line(const QString& line);
    void draw_added();

    QSize sizeHint() const override;

signals:
    // A line went in, as it was given to append_line.
    void line_appended(const QString& line);
    // The vertical scroll range, page and position are settled again. The view changes its range
    // before its page, so whoever mirrors them reads all three here.
    void scrolling_settled();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The toolkit shapes a line's text when it lays the line out and, having let the glyphs go,
    // again when it draws it. The blocks that may be on screen keep their glyphs; those of older
    // blocks are let go, so that a long log holds no more glyphs than a screenful.
    void keep_glyphs(const QTextBlock& first, const QTextBlock& end);

    std::deque<int> blocks_with_glyphs_;
    QString added_;
};

// The log's own vertical scrollbar, beside the text area and in its colours. Lines arrive much
// more often than the handle moves by a pixel, so a change of value, range or page redraws only
// the rows that the handle's ends left or reached; drawing the whole bar for every line would
// cost more than drawing the line. Its style sheet sets its geometry, look and colours.
class LogScrollBar : public QScrollBar {
    Q_OBJECT

public:
    LogScrollBar(const QColor& background, int width, QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect handle() const;

    QRect drawn_handle_;
};

} // namespace vk35r
