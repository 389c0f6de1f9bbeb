// Outlines in the layouts' pixel convention: a coordinate names the centre of a pixel, so a
// one-pixel line along x = 0 covers the first column. Qt's coordinates name pixel edges;
// the outline is therefore drawn half a pixel further right and down.
#pragma once

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "ui/widgets/widget.h"

namespace Kestrin::UI {

inline void StrokeOutline(QPainter& painter, const QPainterPath& path, Argb colour, qreal width) {
    painter.save();
    painter.translate(0.5, 0.5);
    QPen pen(ToColor(colour), width);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::SquareCap);
    painter.strokePath(path, pen);
    painter.restore();
}

// A one-pixel rectangle around the edge of a w x h control.
inline void StrokeFrame(QPainter& painter, int w, int h, Argb colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QPainterPath path;
    path.addRect(0, 0, w - 1, h - 1);
    StrokeOutline(painter, path, colour, 1);
    painter.restore();
}

}  // namespace Kestrin::UI
