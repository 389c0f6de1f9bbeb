// The status-dependent colours of the main user interface: five colour roles, each with one
// colour per status level 0 to 4 (the level comes from the caller). The table is built once
// per process from the product's palette and never changes; every theme object shares it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ui/widgets/widget.h"

namespace Kestrin::UI {

// Neutral colours: the same for every context.
class ContextualStyleThemeBuilder {
  public:
    virtual ~ContextualStyleThemeBuilder() = default;
    virtual Argb Role0(int context) const { return 0xFFF5F5F5; }
    virtual Argb Role1(int context) const { return 0xFF424242; }
    virtual Argb Role2(int context) const { return 0xFF757575; }
    virtual Argb Role3(int context) const { return 0xFF37474F; }
    virtual Argb Role4(int context) const { return 0xFF424242; }
};

// The product's palette; 0 for a context outside 0..4.
class KestrinContextualStyleThemeBuilder : public ContextualStyleThemeBuilder {
  public:
    Argb Role0(int context) const override;
    Argb Role1(int context) const override;
    Argb Role2(int context) const override;
    Argb Role3(int context) const override;
    Argb Role4(int context) const override;
};

class ContextualStyleTheme {
  public:
    static constexpr int kRoles = 5;
    static constexpr int kContexts = 5;
    using Table = std::array<Argb, kRoles * kContexts>;

    // A theme of opaque black.
    ContextualStyleTheme();
    // A theme filled by the builder: role r of context c at entry r x 5 + c.
    explicit ContextualStyleTheme(const ContextualStyleThemeBuilder& builder);

    // A theme sharing the process-wide table (built on first use; thread-safe).
    static ContextualStyleTheme Instance();

    // Entry role x 5 + context; callers index it directly.
    Argb operator[](int index) const { return table_->at(index); }
    Argb Color(int role, int context) const { return (*table_)[role * kContexts + context]; }

  private:
    std::shared_ptr<const Table> table_;
};

}  // namespace Kestrin::UI
