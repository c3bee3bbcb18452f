#include "shell/log_view.h"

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
    viewport()->repaint();
}

QSize LogView::sizeHint() const {
    const QSize base = QPlainTextEdit::sizeHint();
    const QMargins margins = contentsMargins();
    const int document_margin = 2 * qCeil(document()->documentMargin());
    return {base.width(), kVisibleLines * fontMetrics().lineSpacing() + document_margin +
                              margins.top() + margins.bottom()};
}

} // namespace vk35r
