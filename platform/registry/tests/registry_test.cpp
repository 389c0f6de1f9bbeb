#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

namespace {

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-registry-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELNOR_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

constexpr std::string_view kSilence = "Software\\VELNOR\\Granite\\Silence";

TEST_F(RegistryTest, ValuesLiveInTheirKeyFolder) {
    EXPECT_EQ(platform::registry::SetValue(kSilence, "HiddenMode", ""), ENOENT);
    ASSERT_EQ(platform::registry::CreateKey(kSilence), 0);
    ASSERT_EQ(platform::registry::SetValue(kSilence, "HiddenMode", ""), 0);
    // State the suite writes as it runs lives under /var/lib, settings under /etc.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        root_ + "/var/lib/VELNOR/registry/HKLM/Software/VELNOR/Granite/Silence/HiddenMode"));
    const std::string_view filter = "SYSTEM\\CurrentControlSet\\Services\\vfsflt";
    ASSERT_EQ(platform::registry::CreateKey(filter), 0);
    ASSERT_EQ(platform::registry::SetValue(filter, "WatchedMounts", "/home\n"), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(
        root_ + "/etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt/WatchedMounts"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/VELNOR/registry/HKLM/Software"));
    EXPECT_EQ(platform::registry::ValueExists(kSilence, "HiddenMode"), 0);
    std::string bytes = "stale";
    EXPECT_EQ(platform::registry::GetValue(kSilence, "HiddenMode", bytes), 0);
    EXPECT_EQ(bytes, "");
    ASSERT_EQ(platform::registry::SetValue(kSilence, "Level", std::string("7\0x", 3)), 0);
    EXPECT_EQ(platform::registry::GetValue(kSilence, "Level", bytes), 0);
    EXPECT_EQ(bytes, std::string("7\0x", 3));
    EXPECT_EQ(platform::registry::GetValue(kSilence, "Missing", bytes), ENOENT);
    ASSERT_EQ(platform::registry::SetValue(kSilence, "Big", std::string(64 * 1024 + 1, 'x')), 0);
    EXPECT_EQ(platform::registry::GetValue(kSilence, "Big", bytes), EFBIG);
    EXPECT_EQ(platform::registry::DeleteValue(kSilence, "HiddenMode"), 0);
    EXPECT_EQ(platform::registry::DeleteValue(kSilence, "HiddenMode"), ENOENT);
}

// A state key's parents are keys of both stores: there while either holds them, deleted
// from both, and never while a subkey of either store is left.
TEST_F(RegistryTest, KeyWithSubkeysStays) {
    ASSERT_EQ(platform::registry::CreateKey(kSilence), 0);
    ASSERT_EQ(platform::registry::CreateKey("Software\\VELNOR\\Other"), 0);
    EXPECT_EQ(platform::registry::OpenKey("Software\\VELNOR\\Granite"), 0);
    EXPECT_EQ(platform::registry::DeleteKey("Software\\VELNOR\\Granite"), ENOTEMPTY);
    EXPECT_EQ(platform::registry::DeleteKey(kSilence), 0);
    EXPECT_EQ(platform::registry::DeleteKey("Software\\VELNOR\\Granite"), 0);
    EXPECT_EQ(platform::registry::OpenKey("Software\\VELNOR\\Granite"), ENOENT);
    EXPECT_EQ(platform::registry::DeleteKey("Software\\VELNOR"), ENOTEMPTY);
    EXPECT_EQ(platform::registry::OpenKey("Software\\VELNOR"), 0);
    EXPECT_EQ(platform::registry::DeleteKey("Software\\VELNOR\\Other"), 0);
    EXPECT_EQ(platform::registry::DeleteKey("Software\\VELNOR"), 0);
    EXPECT_EQ(platform::registry::DeleteKey("Software"), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/var/lib/VELNOR/registry/HKLM/Software"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/VELNOR/registry/HKLM/Software"));
}

TEST_F(RegistryTest, KeysCannotLeaveTheStore) {
    for (std::string_view key : {"Software\\..\\..\\x", "Software\\a/b", "Software\\\\x", ""}) {
        EXPECT_EQ(platform::registry::KeyFolder(key), "") << key;
        EXPECT_EQ(platform::registry::CreateKey(key), EINVAL) << key;
    }
    ASSERT_EQ(platform::registry::CreateKey("Software"), 0);
    EXPECT_EQ(platform::registry::SetValue("Software", "../escape", "x"), EINVAL);
}

}  // namespace
