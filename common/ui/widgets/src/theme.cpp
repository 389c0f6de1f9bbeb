#include "ui/widgets/theme.h"

namespace Kestrin::UI {
namespace {

constexpr Argb kPalette[5][5] = {
    {0xFF008CBE, 0xFF7EC34A, 0xFFB3E5FC, 0xFFF7941E, 0xFFED1C24},
    {0xFF546E7A, 0xFF7CB342, 0xFF039BE5, 0xFFFFB300, 0xFFE53935},
    {0xFF546E7A, 0xFF7CB342, 0xFF039BE5, 0xFFFFB300, 0xFFE53935},
    {0xFF37474F, 0xFF558B2F, 0xFF0277BD, 0xFFFF8F00, 0xFFC62828},
    {0xFF424242, 0xFF424242, 0xFF424242, 0xFF424242, 0xFF424242},
};

Argb PaletteColor(int role, int context) {
    return context >= 0 && context < 5 ? kPalette[role][context] : 0;
}

}  // namespace

Argb KestrinContextualStyleThemeBuilder::Role0(int c) const { return PaletteColor(0, c); }
Argb KestrinContextualStyleThemeBuilder::Role1(int c) const { return PaletteColor(1, c); }
Argb KestrinContextualStyleThemeBuilder::Role2(int c) const { return PaletteColor(2, c); }
Argb KestrinContextualStyleThemeBuilder::Role3(int c) const { return PaletteColor(3, c); }
Argb KestrinContextualStyleThemeBuilder::Role4(int c) const { return PaletteColor(4, c); }

ContextualStyleTheme::ContextualStyleTheme() {
    auto table = std::make_shared<Table>();
    table->fill(0xFF000000);
    table_ = std::move(table);
}

ContextualStyleTheme::ContextualStyleTheme(const ContextualStyleThemeBuilder& builder) {
    auto table = std::make_shared<Table>();
    for (int c = 0; c < kContexts; ++c) {
        (*table)[0 * kContexts + c] = builder.Role0(c);
        (*table)[1 * kContexts + c] = builder.Role1(c);
        (*table)[2 * kContexts + c] = builder.Role2(c);
        (*table)[3 * kContexts + c] = builder.Role3(c);
        (*table)[4 * kContexts + c] = builder.Role4(c);
    }
    table_ = std::move(table);
}

ContextualStyleTheme ContextualStyleTheme::Instance() {
    static const ContextualStyleTheme global{KestrinContextualStyleThemeBuilder()};
    return global;
}

}  // namespace Kestrin::UI
