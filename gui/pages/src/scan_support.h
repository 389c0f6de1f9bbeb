// Drawing and control helpers shared by the scan pages' sources.
#pragma once

#include <QPainter>
#include <QPainterPath>

#include "gui/pages/scan_pages.h"

namespace Velnor::Gui::scan_detail {

using Kestrin::UI::Argb;

inline QString Qs(const std::u16string& text) { return QString::fromStdU16String(text); }
inline std::u16string Us(const QString& text) { return text.toStdU16String(); }

Kestrin::UI::AdvancedText* MakeText(QWidget* parent, int id, QRect box, const QString& text,
                                    int horizontal = Kestrin::UI::kNear,
                                    int vertical = Kestrin::UI::kCentre);
void SetText(Kestrin::UI::AdvancedText* text, const QString& value);
Kestrin::UI::BasicButton* MakeButton(QWidget* parent, int id, const QString& caption,
                                     uint32_t image, QRect box);
// A resource image drawn in one colour; a missing image draws nothing.
inline void DrawIcon(QPainter& painter, uint32_t id, const QRectF& box, Argb colour) {
    DrawResourceImage(painter, id, box, colour);
}
// A scan request (ScanFiles or ScanRemovableDrives) of the paths and name.
SerializedObject ScanFilesRequest(ServiceRequestKind kind, const std::vector<std::u16string>& paths,
                                  const std::u16string& name);
// The ring between the rectangle's ellipse and the ellipse inset by width.
void FillEllipseRing(QPainter& painter, const QRectF& box, Argb colour, double width);
void FillRoundBand(QPainter& painter, const QRectF& box, double radius, Argb colour);
// Text from a point without layout limits; right-aligned texts end at x.
void DrawTextAt(QPainter& painter, const QString& text, const QFont& font, Argb colour,
                QPointF at, bool right = false);
// A custom scan of what the user picks in the browse dialog; false when nothing was picked.
bool StartCustomScan(ScanEnvironment& env, QWidget* parent);
// Offers the ready removable drives of a reply to request 24 in the removable-disk dialog.
void OfferRemovableDrives(ScanEnvironment& env, const ServiceResponse& reply, QWidget* parent);
// A dialog class that lives inside its parent as a page, not as a window of its own.
void EmbedAsPage(QWidget* page);

}  // namespace Velnor::Gui::scan_detail
