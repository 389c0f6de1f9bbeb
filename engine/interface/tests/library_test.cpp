// The deliverable itself: what libumbrane.so exports and how CreateInstance answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "umbrane/hash.h"
#include "umbrane/http.h"
#include "umbrane/information.h"
#include "umbrane/patch.h"
#include "velnor/signatures/patch_maker.h"

namespace {

using platform::com::ComPtr;
using Umbrane::CreateInstanceFunction;

class Library : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(UMBRANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        create_ = reinterpret_cast<CreateInstanceFunction>(dlsym(handle_, "CreateInstance"));
        ASSERT_NE(create_, nullptr);
    }
    static void TearDownTestSuite() { dlclose(handle_); }

    static inline void* handle_ = nullptr;
    static inline CreateInstanceFunction create_ = nullptr;
};

TEST_F(Library, ExportsOnlyCreateInstance) {
    const std::string command = std::string("nm -D --defined-only ") + UMBRANE_LIBRARY_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        symbols += text.substr(text.rfind(' ') + 1);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(symbols, "CreateInstance\n");
}

TEST_F(Library, CreateInstanceAnswersItsCases) {
    const GUID unknownClass = platform::com::MakeGuid("481DE9FA-07EB-4575-92DD-05D817C9867A");
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* object = sentinel;

    // The pointer test comes first, before the class is even looked up.
    EXPECT_EQ(create_(&unknownClass, &IUnknown::kIid, nullptr), E_POINTER);
    EXPECT_EQ(create_(&unknownClass, &IUnknown::kIid, &object), E_NOINTERFACE);
    // An interface id that is not a class id is an unknown class.
    EXPECT_EQ(create_(&Umbrane::IHashAlgorithm::kIid, &IUnknown::kIid, &object), E_NOINTERFACE);
    // A known class refused an interface: nothing handed out, *object untouched.
    EXPECT_EQ(create_(&Umbrane::IMD5::kIid, &Umbrane::ISHA256::kIid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, sentinel);

    ASSERT_EQ(create_(&Umbrane::IMD5::kIid, &Umbrane::IHashAlgorithm::kIid, &object), S_OK);
    auto hash =
        ComPtr<Umbrane::IHashAlgorithm>::Attach(static_cast<Umbrane::IHashAlgorithm*>(object));
    int32_t size = 0;
    EXPECT_EQ(hash->GetHashSize(&size), S_OK);
    EXPECT_EQ(size, 16);
}

TEST_F(Library, EveryCreatableClassGivesItsMainInterfaceAndIUnknownIdentity) {
    const GUID classes[] = {Umbrane::IBuildInfo::kIid,    Umbrane::IEnvironment::kIid,
                            Umbrane::IMD5::kIid,          Umbrane::ISHA1::kIid,
                            Umbrane::ISHA256::kIid,       Umbrane::IHMACSHA256::kIid,
                            Umbrane::IMemoryStatus::kIid, Umbrane::IPlatformInfo::kIid,
                            Umbrane::IHttpClient::kIid,   Umbrane::IHttpRequestMessage::kIid,
                            Umbrane::IHttpParser::kIid,   Umbrane::IPatch::kIid};
    for (const GUID& id : classes) {
        void* main = nullptr;
        ASSERT_EQ(create_(&id, &id, &main), S_OK);
        auto object = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(main));
        // One reference for the caller, and IUnknown is the same object.
        EXPECT_EQ(object->AddRef(), 2u);
        EXPECT_EQ(object->Release(), 1u);
        void* unknown = nullptr;
        ASSERT_EQ(object->QueryInterface(IUnknown::kIid, &unknown), S_OK);
        EXPECT_EQ(unknown, main);
        static_cast<IUnknown*>(unknown)->Release();
        EXPECT_EQ(object->QueryInterface(IUnknown::kIid, nullptr), E_POINTER);
    }

    // Two calls give two independent objects.
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(create_(&Umbrane::ISHA256::kIid, &IUnknown::kIid, &first), S_OK);
    ASSERT_EQ(create_(&Umbrane::ISHA256::kIid, &IUnknown::kIid, &second), S_OK);
    EXPECT_NE(first, second);
    static_cast<IUnknown*>(first)->Release();
    static_cast<IUnknown*>(second)->Release();
}

// The patcher object over a patch made by the suite's own patch maker. It lives in the
// library beside the scanning core, so it is reached through CreateInstance.
TEST_F(Library, PatchLoadsAManifestAndRebuildsTheFiles) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("umbrane-patch-" + std::to_string(getpid()));
    for (const char* dir : {"from", "to", "patch", "out"}) fs::create_directories(root / dir);
    std::ofstream(root / "from" / "gms.cdb") << "version one of the database";
    std::ofstream(root / "to" / "gms.cdb") << "version two of the database, longer";
    ASSERT_EQ(Velnor::Signatures::MakePatch(root / "from", root / "to", root / "patch", 7, 8), 1u);

    void* object = nullptr;
    ASSERT_EQ(create_(&Umbrane::IPatch::kIid, &Umbrane::IPatch::kIid, &object), S_OK);
    auto patch = ComPtr<Umbrane::IPatch>::Attach(static_cast<Umbrane::IPatch*>(object));
    auto bstr = [](const fs::path& p) {
        return platform::com::MakeBstr(platform::FromUtf8(p.string()));
    };
    const auto manifest = bstr(root / "patch" / "patch.manifest");
    const auto from = bstr(root / "from");
    const auto out = bstr(root / "out");

    int32_t version = 0;
    EXPECT_EQ(patch->GetFromVersion(&version), E_INVALID_STATE);
    EXPECT_EQ(patch->Apply(from.get(), nullptr), E_POINTER);  // the pointer test comes first
    EXPECT_EQ(patch->Apply(from.get(), out.get()), E_INVALID_STATE);
    EXPECT_EQ(patch->Load(nullptr), E_POINTER);

    ASSERT_EQ(patch->Load(manifest.get()), S_OK);
    EXPECT_EQ(patch->GetFromVersion(&version), S_OK);
    EXPECT_EQ(version, 7);
    EXPECT_EQ(patch->GetToVersion(&version), S_OK);
    EXPECT_EQ(version, 8);
    ASSERT_EQ(patch->Apply(from.get(), out.get()), S_OK);
    std::ifstream rebuilt(root / "out" / "gms.cdb");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rebuilt), {}),
              "version two of the database, longer");

    // A failed Load forgets the earlier one.
    EXPECT_EQ(patch->Load(bstr(root / "missing.manifest").get()), E_FAIL);
    EXPECT_EQ(patch->GetToVersion(&version), E_INVALID_STATE);
    fs::remove_all(root);
}

}  // namespace
