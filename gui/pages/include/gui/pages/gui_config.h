// The home page's four favourite pages, kept per user in
// $XDG_CONFIG_HOME/velnor/GuiConfig.ini (~/.config when the variable is unset or not
// absolute):
//
//   [Favorites]
//   Favorite0=202
//
// The file is replaced atomically (a complete new file renamed over the old one), so a
// crash or a full disk never leaves it half written; other sections and keys are kept.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace Velnor::Gui {

class GuiConfig {
  public:
    static constexpr int kFavoriteCount = 4;

    // Empty when neither XDG_CONFIG_HOME nor HOME names an absolute folder.
    static QString FilePath();

    explicit GuiConfig(QString path = FilePath());

    const QString& Path() const noexcept { return path_; }

    // Reads Favorite0..Favorite3; a missing file, section or key, or a value that is not a
    // whole number, gives 0 (no favourite).
    void Load();
    // Writes the four keys; false when the folder or the file could not be written (the old
    // file is then unchanged). Nothing is written unless asked: reading never rewrites.
    bool Save() const;

    std::array<int32_t, kFavoriteCount> Favorites{};

  private:
    QString path_;
};

}  // namespace Velnor::Gui
