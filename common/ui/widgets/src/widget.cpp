#include "ui/widgets/widget.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace Kestrin::UI {

Widget::Widget(int frame_count) : frame_count_(std::max(frame_count, 1)) {}

void Widget::Invalidate() {
    if (QWidget* window = GetWnd()) window->update();
}

void Widget::PaintCached(QPainter& painter, const QRect& area) {
    if (painting_suppressed_) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    Draw(current_frame_, painter, area.width(), area.height());
    painter.restore();
}

QImage Widget::RenderFrame(int frame, QSize size, qreal device_pixel_ratio, QColor background) {
    QImage image(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(device_pixel_ratio);
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    Draw(frame, painter, size.width(), size.height());
    return image;
}

void Widget::SetCurrentFrame(int frame) {
    if (frame == current_frame_) return;
    const int previous = current_frame_;
    current_frame_ = frame;
    OnFrameChanged(previous, frame);
}

QString ToUpperLocale(const QString& text) { return QLocale::system().toUpper(text); }

const DefaultFont& GetDefaultFont() {
    static const DefaultFont font = [] {
        const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        DefaultFont result;
        result.family = system.family();
        // Layout pixels are 96 per inch: a size given in points converts at 96/72.
        result.pixel_height = system.pixelSize() > 0
                                  ? float(system.pixelSize())
                                  : float(std::round(system.pointSizeF() * 96.0 / 72.0));
        return result;
    }();
    return font;
}

QPainterPath AddRoundedRectangle(const QRect& box, int tl, int tr, int br, int bl, int inset) {
    QPainterPath path;
    const int left = box.left();
    const int top = box.top();
    // The box's right and bottom are exclusive edges (left + width), as the layouts count.
    const int right = box.left() + box.width() - inset / 2;
    const int bottom = box.top() + box.height() - inset / 2;
    if (tl <= 0 && tr <= 0 && br <= 0 && bl <= 0) {
        path.addRect(left, top, right - left, bottom - top);
        return path;
    }
    // Consecutive pieces join with straight lines, which gives the edges between corners.
    if (tl <= 0) {
        path.moveTo(left, top);
        path.lineTo(right, top);
    } else {
        path.arcMoveTo(left, top, 2 * tl, 2 * tl, 180);
        path.arcTo(left, top, 2 * tl, 2 * tl, 180, -90);
    }
    if (tr <= 0) {
        path.lineTo(right, top);
        path.lineTo(right, bottom);
    } else {
        path.arcTo(right - 2 * tr, top, 2 * tr, 2 * tr, 90, -90);
    }
    if (br <= 0) {
        path.lineTo(right, bottom);
        path.lineTo(left, bottom);
    } else {
        path.arcTo(right - 2 * br, bottom - 2 * br, 2 * br, 2 * br, 0, -90);
    }
    if (bl <= 0) {
        path.lineTo(left, bottom);
        path.lineTo(left, top);
    } else {
        path.arcTo(left, bottom - 2 * bl, 2 * bl, 2 * bl, 270, -90);
    }
    path.closeSubpath();
    return path;
}

QRectF FitImageSize(QSizeF image, const QRectF& box, double factor) {
    double width = factor * box.width();
    double height = factor * box.height();
    const double ratio = image.height() > 0 ? image.width() / image.height() : 0.0;
    if (image.height() > 0 && ratio > 1) {
        height = width / ratio;
    } else if (image.height() > 0 && ratio < 1 && ratio > 0) {
        width = height * ratio;
    } else {
        width = height = std::min(width, height);
    }
    return QRectF(box.x() + (box.width() - width) * 0.5, box.y() + (box.height() - height) * 0.5,
                  width, height);
}

QImage ColorizeImage(const QImage& image, Argb argb) {
    QImage result = image.convertToFormat(QImage::Format_ARGB32);
    const uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF,
                   b = argb & 0xFF;
    for (int y = 0; y < result.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            const QRgb p = line[x];
            line[x] = qRgba(qRed(p) * r / 255, qGreen(p) * g / 255, qBlue(p) * b / 255,
                            qAlpha(p) * a / 255);
        }
    }
    return result;
}

QRectF MeasureString(const QString& text, const QFont& font, QPointF origin) {
    if (text.isEmpty()) return QRectF(origin, QSizeF());
    const QFontMetricsF metrics(font);
    const QRectF box = metrics.boundingRect(QRectF(origin, QSizeF()), Qt::TextDontClip, text);
    return QRectF(origin, QSizeF(metrics.horizontalAdvance(text), box.height()));
}

QString ElidePath(const QString& path, const QFont& font, qreal width) {
    const QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(path) <= width) return path;
    const QString ellipsis = QStringLiteral("\u2026");
    const qsizetype slash =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString last = slash >= 0 ? path.mid(slash) : QString();
    QString head = slash >= 0 ? path.left(slash) : path;
    // Drop characters from the end of the folder part, keeping the last name whole.
    while (!head.isEmpty()) {
        head.chop(1);
        if (metrics.horizontalAdvance(head + ellipsis + last) <= width) return head + ellipsis + last;
    }
    if (metrics.horizontalAdvance(ellipsis + last) <= width) return ellipsis + last;
    return metrics.elidedText(path, Qt::ElideRight, width);
}

QString TrimLine(const QString& text, const QFont& font, qreal width, int trimming) {
    const QFontMetricsF metrics(font);
    switch (trimming) {
        case kTrimChar:
            return metrics.elidedText(text, Qt::ElideRight, width);
        case kTrimWord: {
            QString line = metrics.elidedText(text, Qt::ElideRight, width);
            // End the shortened text at a word boundary.
            if (line != text && line.size() > 1) {
                const qsizetype space = line.lastIndexOf(QLatin1Char(' '));
                if (space > 0) line = line.left(space) + QStringLiteral("\u2026");
            }
            return line;
        }
        case kTrimPath:
            return ElidePath(text, font, width);
        default:
            return text;  // cut at the box's edge where it is drawn
    }
}

QStringList WrapText(const QString& text, const QFont& font, const QSizeF& box, int trimming) {
    QStringList lines;
    if (text.isEmpty() || box.width() <= 0) return lines;
    const QFontMetricsF metrics(font);
    // At least one line, as a one-line text taller than its box is drawn whole.
    const int room = std::max(1, int(box.height() / metrics.lineSpacing()));
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        if (paragraph.isEmpty()) {
            if (lines.size() == room) break;
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        QTextOption option;
        // A word wider than the box (a threat name, a web address) breaks where it must.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(box.width());
            if (lines.size() + 1 == room) {
                // The last line there is room for holds the rest, shortened.
                QString rest = paragraph.mid(line.textStart());
                for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += ' ' + paragraphs[q];
                lines << TrimLine(rest.trimmed(), font, box.width(), trimming);
                layout.endLayout();
                return lines;
            }
            // A line broken at a space keeps the space at its end: not drawn, not counted.
            QString shown = paragraph.mid(line.textStart(), line.textLength());
            while (!shown.isEmpty() && shown.back().isSpace()) shown.chop(1);
            lines << shown;
        }
        layout.endLayout();
    }
    return lines;
}

void DrawTrimmedText(QPainter& painter, const QRectF& box, const QString& text,
                     const QFont& font, QColor colour, int horizontal, int vertical,
                     int trimming) {
    if (text.isEmpty() || box.width() <= 0 || box.height() <= 0) return;
    const QString line = TrimLine(text, font, box.width(), trimming);
    Qt::Alignment align = horizontal == kCentre ? Qt::AlignHCenter
                          : horizontal == kFar  ? Qt::AlignRight
                                                : Qt::AlignLeft;
    align |= vertical == kCentre ? Qt::AlignVCenter
             : vertical == kFar  ? Qt::AlignBottom
                                 : Qt::AlignTop;
    painter.save();
    // Cut at the box's sides only: a line taller than its box stays whole, centred on it.
    painter.setClipRect(QRectF(box.x(), box.y() - box.height() - 1000, box.width(),
                               box.height() * 3 + 2000),
                        Qt::IntersectClip);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, int(align) | Qt::TextSingleLine | Qt::TextDontClip, line);
    painter.restore();
}

ResourceImage::ResourceImage() = default;
ResourceImage::~ResourceImage() = default;
ResourceImage::ResourceImage(ResourceImage&&) noexcept = default;
ResourceImage& ResourceImage::operator=(ResourceImage&&) noexcept = default;

bool ResourceImage::Load(uint32_t id) {
    Reset();
    const QString stem = QStringLiteral(":/velnor/images/%1").arg(id & 0xFFFF);
    if (QFile::exists(stem + ".svg")) {
        auto svg = std::make_unique<QSvgRenderer>(stem + ".svg");
        if (svg->isValid() && !svg->defaultSize().isEmpty()) {
            svg_ = std::move(svg);
            return true;
        }
    }
    QImage bitmap(stem + ".png");
    if (bitmap.isNull()) return false;
    bitmap_ = bitmap;
    return true;
}

void ResourceImage::Reset() {
    svg_.reset();
    bitmap_ = QImage();
}

bool ResourceImage::IsLoaded() const noexcept { return svg_ || !bitmap_.isNull(); }
int ResourceImage::GetWidth() const noexcept {
    return svg_ ? svg_->defaultSize().width() : bitmap_.width();
}
int ResourceImage::GetHeight() const noexcept {
    return svg_ ? svg_->defaultSize().height() : bitmap_.height();
}

void ResourceImage::Draw(QPainter& painter, const QRectF& target, const Argb* colorize) const {
    if (!IsLoaded() || target.width() <= 0 || target.height() <= 0) return;
    // Rendered at the device's resolution so a glyph stays sharp at any scale.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels(std::max(1, int(std::ceil(target.width() * ratio))),
                       std::max(1, int(std::ceil(target.height() * ratio))));
    QImage image;
    if (svg_) {
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter svg_painter(&image);
        svg_painter.setRenderHint(QPainter::Antialiasing, true);
        svg_->render(&svg_painter, QRectF(QPointF(), QSizeF(pixels)));
    } else {
        image = bitmap_.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (colorize) image = ColorizeImage(image, *colorize);
    painter.drawImage(target, image);
}

}  // namespace Kestrin::UI
