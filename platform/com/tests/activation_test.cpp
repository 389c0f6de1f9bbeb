// Creation by class id: which registrations are trusted, and what each failure answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/com/com.h"

namespace {

namespace fs = std::filesystem;
constexpr CLSID kClass = platform::com::MakeGuid("0A1B2C3D-0000-4000-8000-00000000C1A5");

class ActivationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-com-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        library_ = root_ + "/libserver.so";
        std::ofstream(library_) << "not a library";
        ::chmod(library_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }
    HRESULT Create() {
        void* object = reinterpret_cast<void*>(1);
        HRESULT hr = CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, &object);
        EXPECT_EQ(object, nullptr);
        return hr;
    }
    std::string root_, library_;
};

TEST_F(ActivationTest, RegistrationsAreTrustedOnlyWhenNobodyElseCouldHaveWrittenThem) {
    using platform::com::RegistrationScope;
    EXPECT_EQ(Create(), REGDB_E_CLASSNOTREG);
    const std::string machine = platform::com::RegistrationPath(kClass, RegistrationScope::Machine);
    EXPECT_EQ(machine, root_ + "/etc/VELNOR/com/{0A1B2C3D-0000-4000-8000-00000000C1A5}");
    ASSERT_EQ(platform::com::WriteRegistration(kClass, library_, RegistrationScope::Machine), S_OK);
    EXPECT_EQ(Create(), CO_E_DLLNOTFOUND);  // trusted, but no library to load

    ::chmod(machine.c_str(), 0666);
    EXPECT_EQ(Create(), E_ACCESSDENIED);
    ::chmod(machine.c_str(), 0644);
    ::chmod(library_.c_str(), 0777);
    EXPECT_EQ(Create(), E_ACCESSDENIED);
    ::chmod(library_.c_str(), 0755);

    // A link in place of the registration is not followed.
    const std::string elsewhere = root_ + "/elsewhere";
    fs::rename(machine, elsewhere);
    fs::create_symlink(elsewhere, machine);
    EXPECT_EQ(Create(), E_ACCESSDENIED);
    fs::remove(machine);

    // Only absolute library paths are written; the user's registration wins over the
    // machine's.
    EXPECT_EQ(platform::com::WriteRegistration(kClass, "libserver.so", RegistrationScope::User),
              SELFREG_E_CLASS);
    ASSERT_EQ(platform::com::WriteRegistration(kClass, library_, RegistrationScope::User), S_OK);
    EXPECT_TRUE(fs::exists(root_ + "/config/velnor/com/{0A1B2C3D-0000-4000-8000-00000000C1A5}"));
    EXPECT_EQ(Create(), CO_E_DLLNOTFOUND);
    EXPECT_EQ(platform::com::RemoveRegistration(kClass, RegistrationScope::User), S_OK);
    EXPECT_EQ(platform::com::RemoveRegistration(kClass, RegistrationScope::User), S_OK);
    EXPECT_EQ(Create(), REGDB_E_CLASSNOTREG);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, 0, IUnknown::kIid, &object), E_INVALIDARG);
}

}  // namespace
