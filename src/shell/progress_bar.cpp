#include "shell/progress_bar.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace vk35r {
namespace {

const QString kFusion = QStringLiteral("Fusion");

// Pixels either side of the filled part's end that its drawing reaches: the rounded corners,
// their antialiasing and the inner highlight.
constexpr int kEndReach = 8;

// Everything in a bar's drawing but its progress. When any of it changes, the bar is drawn whole.
struct Appearance {
    QSize size;
    qreal pixel_ratio = 0;
    QStyle::State state;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    qint64 palette = 0;
    int minimum = 0;
    int maximum = 0;
    bool text_visible = false;
    bool inverted = false;

    static Appearance of(const QStyleOptionProgressBar& option, qreal pixel_ratio) {
        return {option.rect.size(),        pixel_ratio,    option.state,   option.direction,
                option.palette.cacheKey(), option.minimum, option.maximum, option.textVisible,
                option.invertedAppearance};
    }

    friend bool operator==(const Appearance&, const Appearance&) = default;

    // Whether only the end of the filled part moves as the progress does: a horizontal bar
    // filled from the left, with no text and a range, neither empty nor full.
    bool strip_drawable(int progress) const {
        return (state & QStyle::State_Horizontal) && direction == Qt::LeftToRight && !inverted &&
               !text_visible && minimum < progress && progress < maximum;
    }
};

// Fusion, with the bar of one widget drawn from its kept drawing.
class KeptDrawingStyle : public QProxyStyle {
public:
    KeptDrawingStyle(QStyle* fusion, const QWidget* bar)
        : QProxyStyle(fusion)
        , bar_(bar) {}

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* bar_option = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        if (element != CE_ProgressBar || widget != bar_ || !bar_option) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const qreal pixel_ratio = painter->device()->devicePixelRatio();
        const Appearance now = Appearance::of(*bar_option, pixel_ratio);
        if (drawing_.isNull() || now != appearance_) {
            drawing_ = drawn(*bar_option, QRect(QPoint(), option->rect.size()), pixel_ratio);
            keep_parts(*bar_option, pixel_ratio);
        } else if (!now.strip_drawable(bar_option->progress) || !now.strip_drawable(progress_)) {
            drawing_ = drawn(*bar_option, QRect(QPoint(), option->rect.size()), pixel_ratio);
        } else if (bar_option->progress != progress_) {
            const QRect contents = contents_of(*bar_option);
            const int end = end_of(*bar_option, contents, bar_option->progress);
            const QRect strip =
                moved_strip(end_of(*bar_option, contents, progress_), end, option->rect.height());
            QPainter kept(&drawing_);
            kept.setCompositionMode(QPainter::CompositionMode_Source);
            if (!put_together(kept, contents, end, strip))
                kept.drawImage(strip.topLeft(), drawn(*bar_option, strip, pixel_ratio));
        }
        appearance_ = now;
        progress_ = bar_option->progress;
        painter->drawImage(option->rect.topLeft(), drawing_);
    }

private:
    // The part `area` (in the bar's own coordinates) of the bar's drawing. It is drawn into an
    // image of that size rather than through a clip, which the style may replace with its own.
    QImage drawn(const QStyleOptionProgressBar& option, const QRect& area,
                 qreal pixel_ratio) const {
        QImage image((QSizeF(area.size()) * pixel_ratio).toSize(),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(pixel_ratio);
        QStyleOptionProgressBar at_origin = option;
        at_origin.rect.moveTopLeft(QPoint());
        QPainter painter(&image);
        painter.translate(-area.topLeft());
        // Drawn over the background it is shown on, as the toolkit draws any bar: blending its
        // edges into a transparent drawing first would round them differently.
        painter.fillRect(area, option.palette.brush(QPalette::Window));
        QProxyStyle::drawControl(CE_ProgressBar, &at_origin, &painter, bar_);
        return image;
    }

    // Where the filled part may reach, in the bar's own coordinates.
    QRect contents_of(const QStyleOptionProgressBar& option) const {
        QStyleOptionProgressBar at_origin = option;
        at_origin.rect.moveTopLeft(QPoint());
        return subElementRect(SE_ProgressBarContents, &at_origin, bar_);
    }
    // Where the style puts the end of the filled part at `progress`.
    static int end_of(const QStyleOptionProgressBar& option, const QRect& contents, int progress) {
        const qint64 span = qint64(option.maximum) - option.minimum;
        return contents.left() +
               static_cast<int>((qint64(progress) - option.minimum) * contents.width() / span);
    }

    // The columns between the filled part's old end and its new one, with what the drawing of
    // an end reaches on either side.
    static QRect moved_strip(int old_end, int new_end, int height) {
        const int from = std::min(old_end, new_end) - kEndReach;
        const int to = std::max(old_end, new_end) + kEndReach;
        return QRect(from, 0, to - from + 1, height);
    }

    // Away from the bar's ends, the style draws the end of the filled part alike wherever it is,
    // and the columns on either side of it are those of a bar filled further or not at all. Two
    // such drawings, kept from the last whole drawing, are enough to put a strip together by
    // copying, which costs far less than the style's drawing of even a strip.
    void keep_parts(const QStyleOptionProgressBar& option, qreal pixel_ratio) const {
        filled_ = empty_ = QImage();
        const QRect contents = contents_of(option);
        const QRect whole(QPoint(), option.rect.size());
        const qint64 span = qint64(option.maximum) - option.minimum;
        if (pixel_ratio != 1.0 || span <= 0 || contents.width() <= 0)
            return;
        // The progress whose end lies furthest right, short of the bar's right end.
        const int limit = contents.right() - 2 * kEndReach;
        QStyleOptionProgressBar filled = option;
        filled.progress = static_cast<int>(option.minimum + qint64(limit - contents.left()) * span /
                                                                contents.width());
        filled_end_ = end_of(option, contents, filled.progress);
        if (filled.progress <= option.minimum || filled_end_ < contents.left() + 2 * kEndReach)
            return;
        QStyleOptionProgressBar empty = option;
        empty.progress = option.minimum;
        filled_ = drawn(filled, whole, pixel_ratio);
        empty_ = drawn(empty, whole, pixel_ratio);
    }

    // Puts `strip` of the bar, its filled part now ending at `end`, together from the kept parts;
    // false when the end is too near either end of the bar for that.
    bool put_together(QPainter& kept, const QRect& contents, int end, const QRect& strip) const {
        if (filled_.isNull() || end < contents.left() + 2 * kEndReach || end > filled_end_)
            return false;
        const int height = strip.height();
        const int first = end - kEndReach;
        const int last = end + kEndReach;
        if (strip.left() < first)
            kept.drawImage(QPoint(strip.left(), 0), filled_,
                           QRect(strip.left(), 0, first - strip.left(), height));
        kept.drawImage(QPoint(first, 0), filled_,
                       QRect(filled_end_ - kEndReach, 0, last - first + 1, height));
        if (strip.right() > last)
            kept.drawImage(QPoint(last + 1, 0), empty_,
                           QRect(last + 1, 0, strip.right() - last, height));
        return true;
    }

    const QWidget* bar_;
    mutable QImage drawing_;
    mutable Appearance appearance_;
    mutable int progress_ = 0;
    // A bar filled nearly to its right end, its end at filled_end_, and an empty bar.
    mutable QImage filled_;
    mutable QImage empty_;
    mutable int filled_end_ = 0;
};

} // namespace

ProgressBar::ProgressBar(QWidget* parent)
    : QProgressBar(parent) {
    if (QApplication::style()->name().compare(kFusion, Qt::CaseInsensitive) != 0)
        return;
    if (QStyle* fusion = QStyleFactory::create(kFusion)) {
        auto* style = new KeptDrawingStyle(fusion, this);
        style->setParent(this);
        setStyle(style);
        // The kept drawing covers the bar and its background, so nothing under it is drawn.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
}

} // namespace vk35r
