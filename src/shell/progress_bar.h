#pragma once

#include <QProgressBar>

namespace vk35r {

// The upgrade's progress bar. The toolkit redraws a progress bar whole, at once, each time its
// value has moved by a few pixels, and the style's drawing of a whole bar costs more than the
// drawing of a log line. Under the Fusion style this bar keeps its last drawing and has the style
// draw again only the strip that the end of the filled part moved across; the rest is copied
// from the kept drawing. Other styles may animate or shade the whole bar, so under them it draws
// as any progress bar does.
class ProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit ProgressBar(QWidget* parent = nullptr);
};

} // namespace vk35r
