// The resource library is found by absolute path only and gives its texts by id.
#include <gtest/gtest.h>

#include "gui/application.h"
#include "ui/qt/resource_handle.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Kestrin::UI::ResourceHandle;

TEST(ResourceLibraryTest, TextsByIdFromTheLibraryAtItsAbsolutePath) {
    ui_testing::OffscreenApp();
    EXPECT_FALSE(ResourceHandle::Load(Velnor::Gui::kResourceLibrary)->IsLoaded());
    EXPECT_FALSE(ResourceHandle::Load("/nonexistent/libVelnor.Gui.Resource.so")->IsLoaded());
    auto resources =
        ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/" + Velnor::Gui::kResourceLibrary);
    ASSERT_TRUE(resources->IsLoaded());
    EXPECT_EQ(resources->LoadString(507), "Home Page");
    // Texts keep their trailing blanks.
    EXPECT_EQ(resources->LoadString(468), "Last update date : ");
    EXPECT_EQ(resources->LoadString(122), "MEDIA MANAGEMENT ");
    EXPECT_EQ(resources->LoadString(99999), "");
    EXPECT_EQ(Kestrin::UI::ToUpperLocale(""), "");
}

}  // namespace
