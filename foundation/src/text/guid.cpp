#include "velnor/guid.h"

#include <stdexcept>

namespace Velnor::Guid {

GUID Parse(std::string_view text) {
    GUID g{};
    if (text.size() < 36 || !platform::com::ReadGuidDigits(text.data(), g)) {
        throw std::out_of_range("Invalid input string");
    }
    return g;
}

std::string ToString(const GUID& g) { return platform::com::GuidText<char>(g); }

}  // namespace Velnor::Guid
