// The lenient integer reading of the settings fields and the favourites file: blanks may
// stand around the number, one sign may lead it. Unlike a plain accumulation, a value that
// does not fit 32 bits is refused rather than wrapped, and the settings that are intervals
// refuse zero and negative values, so that no typed text can make a schedule that fires
// constantly or never.
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace Kestrin::StringUtil {

// Blanks are characters 9-13, 32, 133 and 160. An empty text, blanks only, or a lone sign
// read as 0. False for any other character (one above 255 included) and for a value
// outside the int32 range; value is then left unchanged.
bool TryParseInt32(QStringView text, int32_t& value);

}  // namespace Kestrin::StringUtil

namespace Velnor::Gui {

// An interval (hours, minutes) typed into a settings field: the number when it reads as a
// whole number of at least 1, else nothing (empty, zero, negative, too large, not a number).
std::optional<int32_t> ParsePositiveInterval(QStringView text);

}  // namespace Velnor::Gui
