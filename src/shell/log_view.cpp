#include "shell/log_view.h"

#include <QCoreApplication>
#include <QScrollBar>
#include <QtMath>

namespace vk35r {

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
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
    setReadOnly(false);
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(line);
    setReadOnly(true);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    emit scrolling_settled();
    // Draw the new line now, even when the caller keeps the UI thread busy. Flushing the
    // window's pending layout and update requests paints only what changed (the new line and
    // the strip the scroll uncovered), where a repaint of the viewport would redraw all of it.
    QCoreApplication::sendPostedEvents(window(), QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(window(), QEvent::UpdateRequest);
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

} // namespace vk35r
