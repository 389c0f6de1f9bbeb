// The trusted-signature, size-limit and cloud-eligibility tests as tables of their edge
// cases.
#include "velnor/judging/file_tests.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef UMBRANE_LIBRARY_PATH
#include "support/signed_images.h"
#include "umbrane/scanning.h"
#include "velnor/engine/engine_library.h"
#endif
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace Velnor::Judging {
namespace {

// The test through a descriptor of the file at path, named by it (-1 when it does not open).
bool IsTrustedSignedFile(const std::string& path, bool checkExtension,
                         const SignatureCheck& check) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return Velnor::Judging::IsTrustedSignedFile(fd.Get(), platform::FromUtf8(path), checkExtension,
                                                check);
}

using testing_support::TempFolder;

TEST(FileTests, FolderPrefixesEndOnComponentBoundaries) {
    const struct {
        const char16_t* path;
        const char16_t* folder;
        bool under;
    } cases[] = {
        {u"/var/lib/VELNOR/Granite/db.sqlite", u"/var/lib/VELNOR/Granite", true},
        {u"/var/lib/VELNOR/Granite/db.sqlite", u"/var/lib/VELNOR/Granite/", true},
        {u"/var/lib/VELNOR/Granite", u"/var/lib/VELNOR/Granite", true},
        {u"/var/lib/VELNOR/GraniteX/a", u"/var/lib/VELNOR/Granite", false},
        {u"/var/lib/VELNOR/granite/a", u"/var/lib/VELNOR/Granite", false},
        {u"/var/lib/VELNOR", u"/var/lib/VELNOR/Granite", false},
        {u"/anything", u"", false},
        {u"", u"", false},
        {u"/etc/passwd", u"/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUnderFolder(c.path, c.folder), c.under)
            << platform::ToUtf8(c.path) << " under " << platform::ToUtf8(c.folder);
    }
}

TEST(FileTests, SizeLimits) {
    const struct {
        uint64_t size;
        SizeLimits limits;
        bool within;
    } cases[] = {
        {0, {0, 10}, false},
        {1, {0, 10}, true},
        {10485760, {0, 10}, true},   // exactly 10 MB
        {10486784, {0, 10}, false},  // 10,241 KB
        {10486783, {0, 10}, true},   // still 10,240 KB
        {2048, {1, 10}, false},      // over the maximum file size
        {1024, {1, 10}, true},
        {1 << 20, {-5, 10}, true},   // no maximum
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsWithinSizeLimit(c.size, c.limits), c.within)
            << c.size << " " << c.limits.maxFileSizeKb << " " << c.limits.cloudHashLimitMb;
    }
}

TEST(FileTests, FileTypesByExtensionAndProgramsWhateverTheirName) {
    TempFolder dir;
    const std::vector<std::u16string> listed{u"EXE", u"", u".TXT"};
    const struct {
        const char* name;
        const char* bytes;
        std::vector<std::u16string> types;
        bool scanned;
    } cases[] = {
        {"a.exe", "MZ", listed, true},
        {"A.Exe", "MZ", listed, true},        // letter case does not count
        {"notes.txt", "text", listed, true},  // an entry may carry its dot
        {"b.dll", "MZ", listed, false},
        {"exe", "data", listed, false},       // a name without a dot has no extension
        {".exe", "data", listed, false},      // nor has a hidden file's leading dot
        {"tool", "\x7f" "ELF\x02", listed, true},
        {"run.sh.bak", "#!/bin/sh\n", listed, true},
        {"half", "#", listed, false},
        {"any.bin", "data", {}, true},        // no list: every file
        {"any.bin", "data", {u"", u""}, true},
    };
    for (const auto& c : cases) {
        const std::string path = dir.WriteFile(c.name, c.bytes);
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(IsTypeToScan(c.types, platform::FromUtf8(path), fd.Get()), c.scanned) << c.name;
    }
    // Without the descriptor only the name decides.
    EXPECT_FALSE(IsTypeToScan(listed, u"/bin/tool", -1));
    EXPECT_TRUE(IsTypeToScan(listed, u"/dir.exe/x.EXE", -1));
}

TEST(FileTests, TrustedSignaturesNeedAVerifiedSha256Signer) {
    TempFolder dir;
    const std::string pe = dir.WriteFile("app.exe", "MZ signed");
    const std::string upper = dir.WriteFile("LIB.DLL", "MZ signed");
    const std::string plain = dir.WriteFile("tool", "MZ signed");
    const std::string elf = dir.WriteFile("prog.exe", "\x7f" "ELF appended signature");
    int calls = 0;
    auto answer = [&calls](bool trusted, std::string digest) -> SignatureCheck {
        return [&calls, trusted, digest](int) {
            ++calls;
            return std::optional<SignatureFacts>(SignatureFacts{trusted, digest});
        };
    };
    const SignatureCheck sha256 = answer(true, "2.16.840.1.101.3.4.2.1");
    const SignatureCheck rsaSha256 = answer(true, "1.2.840.113549.1.1.11");
    const SignatureCheck sha1 = answer(true, "1.3.14.3.2.26");
    const SignatureCheck untrusted = answer(false, "2.16.840.1.101.3.4.2.1");
    const SignatureCheck unsigned_ = [](int) { return std::optional<SignatureFacts>(); };
    const auto w = [](const std::string& s) { return s; };

    EXPECT_TRUE(IsTrustedSignedFile(w(pe), true, sha256));
    EXPECT_TRUE(IsTrustedSignedFile(w(pe), true, rsaSha256));
    EXPECT_FALSE(IsTrustedSignedFile(w(pe), true, sha1));
    EXPECT_FALSE(IsTrustedSignedFile(w(pe), true, untrusted));
    EXPECT_FALSE(IsTrustedSignedFile(w(pe), true, unsigned_));
    EXPECT_FALSE(IsTrustedSignedFile(w(pe), true, SignatureCheck()));
    calls = 0;
    EXPECT_FALSE(IsTrustedSignedFile(w(upper), true, sha256));  // ".DLL" is not ".dll"
    EXPECT_FALSE(IsTrustedSignedFile(w(plain), true, sha256));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(IsTrustedSignedFile(w(upper), false, sha256));
    EXPECT_TRUE(IsTrustedSignedFile(w(plain), false, sha256));
    EXPECT_FALSE(IsTrustedSignedFile(w(elf), true, sha256));
    EXPECT_FALSE(IsTrustedSignedFile(w(dir.Join("missing.exe")), true, sha256));
}

#ifdef UMBRANE_LIBRARY_PATH
// The engine's own verdict decides: a signer that chains to its trust store with a SHA-256
// digest is trusted; a self-made publisher, a SHA-1 digest and an unsigned image are not.
TEST(FileTests, TrustedSignersAreTheOnesTheEngineVerifies) {
    using Umbrane::Testing::SignedImages;
    SignedImages::Create();
    // The engine library reads its trust store once, at its first verification.
    ::setenv("VELNOR_SIGNER_TRUST_STORE", SignedImages::StorePath().c_str(), 1);
    Velnor::Engine::EngineLibrary library(UMBRANE_LIBRARY_PATH);
    const Umbrane::CreateInstanceFunction create = library.CreateInstance();
    ASSERT_NE(create, nullptr);
    Umbrane::IUmbrane* created = nullptr;
    ASSERT_EQ(create(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid,
                     reinterpret_cast<void**>(&created)),
              S_OK);
    // Signatures need no signature set: the engine object is not even initialised.
    std::shared_ptr<Umbrane::IUmbrane> engine(created, [](Umbrane::IUmbrane* e) { e->Release(); });
    TempFolder dir;
    const auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        SignedImages::WriteAll(dir.Join(name), bytes);
        return dir.Join(name);
    };
    const SignatureCheck check = EngineSignatureCheck(engine);
    EXPECT_TRUE(IsTrustedSignedFile(put("trusted.exe", SignedImages::Signed("root-leaf", "sha256")),
                                    true, check));
    EXPECT_TRUE(IsTrustedSignedFile(put("other.exe", SignedImages::Signed("other-leaf", "sha256")),
                                    true, check));
    EXPECT_FALSE(IsTrustedSignedFile(put("fake.exe", SignedImages::Signed("fake", "sha256")),
                                     true, check));
    EXPECT_FALSE(IsTrustedSignedFile(put("old.exe", SignedImages::Signed("root-leaf", "sha1")),
                                     true, check));
    EXPECT_FALSE(IsTrustedSignedFile(put("plain.exe", SignedImages::Unsigned()), true, check));
    EXPECT_FALSE(EngineSignatureCheck(nullptr));
    SignedImages::Destroy();
}
#endif

TEST(FileTests, CloudEligibility) {
    TempFolder dir;
    const SignatureCheck none = [](int) { return std::optional<SignatureFacts>(); };
    const SignatureCheck trusted = [](int) {
        return std::optional<SignatureFacts>(SignatureFacts{true, "2.16.840.1.101.3.4.2.1"});
    };
    const SizeLimits limits{0, 10};
    const Umbrane::FileTypeTable types = Umbrane::FileTypeTable::Build();
    const struct {
        const char* name;
        std::string bytes;
        uint64_t size;  // 0: the file's own
        const SignatureCheck* check;
        bool eligible;
    } cases[] = {
        {"Windows program", "MZ\x90", 0, &none, true},
        {"trusted Windows program", "MZ\x90", 0, &trusted, false},
        {"ELF program, never trusted by signature", "\x7f" "ELF\x02", 0, &trusted, true},
        {"[aliases] text", "[aliases]\r\nn0=/x", 0, &none, true},
        {"Mach-O", "\xcf\xfa\xed\xfe", 0, &none, true},
        {"PNG image", "\x89PNG\r\n", 0, &none, false},
        {"ZIP archive", "PK\x03\x04", 0, &none, false},
        {"empty", "", 0, &none, false},
        {"over the cloud limit", "MZ\x90", 10486784, &none, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.WriteFile("f" + std::to_string(n++), c.bytes);
        const uint64_t size = c.size ? c.size : c.bytes.size();
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(ShouldScanFile(size, fd.Get(), limits, *c.check, types), c.eligible) << c.name;
    }
    EXPECT_FALSE(ShouldScanFile(3, -1, limits, none, types));
}

}  // namespace
}  // namespace Velnor::Judging
