#include "shell/log_view.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QtMath>

#include <utility>

namespace vk35r {

LogView::LogView(QWidget* parent)
    : QPlainTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void LogView::append_line(const QString& line) {
    add_line(line);
    draw_added();
}

void LogView::add_line(const QString& line) {
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    // The line goes into the empty block at the end; a line break inside it adds blocks.
    const int first = document()->lastBlock().blockNumber();
    setReadOnly(false);
    {
        // A plain-text layout that gains a block asks for the whole viewport to be redrawn.
        // Silenced here, the view is told below only what changed, so that the view moves its
        // old lines with a bit-blit and draws no more than the new line.
        const QSignalBlocker quiet(layout);
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(line);
    }
    setReadOnly(true);
    // Laying the new rows out may wrap them, which changes the document's height once more.
    const QTextBlock end = document()->lastBlock();
    keep_glyphs(document()->findBlockByNumber(first), end);
    for (QTextBlock block = document()->findBlockByNumber(first); block != end;
         block = block.next())
        layout->blockBoundingRect(block);
    emit layout->documentSizeChanged(layout->documentSize());
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    QRectF added;
    for (QTextBlock block = document()->findBlockByNumber(first); block != end;
         block = block.next())
        added |= blockBoundingGeometry(block);
    viewport()->update(added.translated(contentOffset()).toAlignedRect());
    emit scrolling_settled();
    added_ = line;
}

void LogView::draw_added() {
    // Draw the new line now, even when the caller keeps the UI thread busy. Flushing the
    // window's pending layout and update requests paints only what changed (the new line and
    // the strip the scroll uncovered), where a repaint of the viewport would redraw all of it.
    QCoreApplication::sendPostedEvents(window(), QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(window(), QEvent::UpdateRequest);
    emit line_appended(std::exchange(added_, QString()));
}

void LogView::keep_glyphs(const QTextBlock& first, const QTextBlock& end) {
    // Every block that may be on screen keeps its layout: the view reads the layouts of the
    // blocks it shows whenever it settles its scroll range, and would lay them out again.
    const std::size_t blocks_shown =
        static_cast<std::size_t>(viewport()->height() / fontMetrics().lineSpacing() + 2);
    for (QTextBlock block = first; block != end; block = block.next()) {
        block.layout()->setCacheEnabled(true);
        blocks_with_glyphs_.push_back(block.blockNumber());
    }
    while (blocks_with_glyphs_.size() > blocks_shown) {
        const QTextBlock old = document()->findBlockByNumber(blocks_with_glyphs_.front());
        blocks_with_glyphs_.pop_front();
        if (!old.isValid() || old.layout()->lineCount() == 0)
            continue;
        // An empty layout pass frees the glyphs; the block is laid out again, from its text,
        // whenever it is next needed.
        QTextLayout* layout = old.layout();
        layout->setCacheEnabled(false);
        layout->beginLayout();
        layout->endLayout();
    }
}

void LogView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    emit scrolling_settled();
}

QSize LogView::sizeHint() const {
    const QSize base = QPlainTextEdit::sizeHint();
    const QMargins margins = contentsMargins();
    const int document_margin = 2 * qCeil(document()->documentMargin());
    return {base.width(), kVisibleLines * fontMetrics().lineSpacing() + document_margin +
                              margins.top() + margins.bottom()};
}

LogScrollBar::LogScrollBar(const QColor& background, int width, QWidget* parent)
    : QScrollBar(Qt::Vertical, parent) {
    setFixedWidth(width);
    setStyleSheet(QStringLiteral(
                      "QScrollBar:vertical { background: %1; width: %2px; margin: 0; }"
                      "QScrollBar::handle:vertical { background: %1; border: 1px solid #5a5e78; "
                      "min-height: 20px; }"
                      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
                      .arg(background.name())
                      .arg(width));
}

bool LogScrollBar::event(QEvent* event) {
    const bool handled = QScrollBar::event(event);
    // The style sheet paints every pixel of the bar. Saying so lets a redraw of the bar stop at
    // the bar, where it would otherwise draw the widgets under it first; polishing by the style
    // sheet clears the flag, so it is set again after every polish.
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
        setAttribute(Qt::WA_OpaquePaintEvent);
    return handled;
}

QRect LogScrollBar::handle() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

void LogScrollBar::sliderChange(SliderChange change) {
    if (change == SliderOrientationChange || !drawn_handle_.isValid()) {
        QScrollBar::sliderChange(change);
        return;
    }
    const QRect now = handle();
    if (now == drawn_handle_)
        return;
    // The rows between the old and the new position of each end, with the border beside it.
    constexpr int kEdge = 2;
    const auto rows = [this](int from, int to) {
        return QRect(0, qMin(from, to) - kEdge, width(), qAbs(to - from) + 1 + 2 * kEdge);
    };
    QRegion swept = QRegion(rows(drawn_handle_.top(), now.top())) +
                    QRegion(rows(drawn_handle_.bottom(), now.bottom()));
    if (now.height() != drawn_handle_.height() || now.left() != drawn_handle_.left() ||
        now.width() != drawn_handle_.width())
        swept = QRegion(drawn_handle_.united(now).adjusted(0, -kEdge, 0, kEdge));
    drawn_handle_ = now;
    update(swept);
}

void LogScrollBar::paintEvent(QPaintEvent* event) {
    QScrollBar::paintEvent(event);
    drawn_handle_ = handle();
}

} // namespace vk35r
