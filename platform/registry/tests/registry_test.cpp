#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
    ASSERT_EQ(platform::registry::SetValue(filter, "LocalScanTimeout", "1234"), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(
        root_ + "/etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt/LocalScanTimeout"));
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

// What the configuration file sets is kept in the run-time store alone: set without a key
// under /etc, read and deleted there, gone with its key.
TEST_F(RegistryTest, ValuesFromTheConfigurationFileLiveInTheRunTimeStore) {
    namespace fs = std::filesystem;
    struct Case {
        std::string_view key, name;
    };
    const Case cases[] = {
        {"SYSTEM\\CurrentControlSet\\Services\\vfsflt", "WatchedMounts"},
        {"SYSTEM\\CurrentControlSet\\Services\\VelnorService", "SpinAfterEvents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(platform::registry::SetValue(c.key, c.name, "x"), 0) << "no key needed";
        const std::string folder = platform::registry::ValueFolder(c.key, c.name);
        EXPECT_EQ(folder.rfind(root_ + "/run/velnor/registry/HKLM/SYSTEM/", 0), 0u) << folder;
        EXPECT_TRUE(fs::is_regular_file(folder + "/" + std::string(c.name)));
        EXPECT_EQ(platform::registry::ValueExists(c.key, c.name), 0);
        std::string bytes;
        EXPECT_EQ(platform::registry::GetValue(c.key, c.name, bytes), 0);
        EXPECT_EQ(bytes, "x");
        EXPECT_EQ(platform::registry::DeleteValue(c.key, c.name), 0);
        EXPECT_EQ(platform::registry::ValueExists(c.key, c.name), ENOENT);
        // A key deleted takes its run-time values along.
        ASSERT_EQ(platform::registry::CreateKey(c.key), 0);
        ASSERT_EQ(platform::registry::SetValue(c.key, c.name, "y"), 0);
        EXPECT_EQ(platform::registry::DeleteKey(c.key), 0);
        EXPECT_EQ(platform::registry::GetValue(c.key, c.name, bytes), ENOENT);
    }
    EXPECT_FALSE(fs::exists(root_ + "/etc/VELNOR/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt"));
    EXPECT_EQ(fs::status(root_ + "/run/velnor/registry").permissions(), fs::perms::owner_all);
}

// A service that runs with a narrow umask (its unit's UMask=0077) still leaves the machine's
// keys readable by users' programs, which read the hidden mode; the run-time store stays
// root's alone.
TEST_F(RegistryTest, KeysAndValuesAreReadableWhateverTheUmask) {
    namespace fs = std::filesystem;
    const mode_t previous = ::umask(077);
    ASSERT_EQ(platform::registry::CreateKey(kSilence), 0);
    ASSERT_EQ(platform::registry::SetValue(kSilence, "HiddenMode", ""), 0);
    ASSERT_EQ(platform::registry::SetValue("SYSTEM\\CurrentControlSet\\Services\\vfsflt", "WatchedMounts",
                                           "/"), 0);
    ::umask(previous);
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    std::string folder = root_ + "/var/lib/VELNOR/registry/HKLM/Software/VELNOR/Granite/Silence";
    EXPECT_EQ(fs::status(folder + "/HiddenMode").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    for (; folder != root_; folder = fs::path(folder).parent_path().string())
        EXPECT_EQ(fs::status(folder).permissions(), open) << folder;
    EXPECT_EQ(fs::status(root_ + "/run/velnor/registry").permissions(), fs::perms::owner_all);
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
