#include "umbrane/heuristics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <string>

#if __has_include("umbrane/scan_context.h")
#include "umbrane/data/signature.h"
#include "umbrane/scan_context.h"
#endif

// The test-made PE images and signatures of the engine's interface library.
#include "../../interface/tests/support/signed_images.h"

namespace Umbrane::Heuristics {
namespace {

using Testing::BuildPe;
using Testing::PeSectionSpec;
using Testing::PeSpec;
using Bytes = std::vector<uint8_t>;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The EICAR program after n `nop`s, its `and` immediate raised by n as the program needs.
Bytes NopEicar(int n, bool fixImmediate = true) {
    Bytes b = Of(kEicar);
    if (fixImmediate) {
        const uint16_t imm = static_cast<uint16_t>(0x4140 + n);
        b[6] = static_cast<uint8_t>(imm & 0xFF), b[7] = static_cast<uint8_t>(imm >> 8);
    }
    return Bytes(n, 0x90) + b;
}

Bytes Segment(uint8_t marker, const Bytes& payload) {
    const size_t length = payload.size() + 2;
    return Bytes{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)} +
           payload;
}

const Bytes kSoi{0xFF, 0xD8};
const Bytes kExploitComment{0xFF, 0xFE, 0x00, 0x01};
const Bytes kStartOfScan = Segment(0xDA, Bytes(6, 0));

// An APP13 segment whose Photoshop block holds a thumbnail resource with the given JPEG.
Bytes Thumbnail(const Bytes& jpeg, uint16_t resource = 0x040C) {
    const Bytes data = Bytes(28, 0) + jpeg;
    const uint32_t d = static_cast<uint32_t>(data.size());
    Bytes block = Of("8BIM") +
                  Bytes{static_cast<uint8_t>(resource >> 8), static_cast<uint8_t>(resource), 0, 0};
    block = block + Bytes{uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d)} + data;
    if (d & 1) block.push_back(0);
    return Segment(0xED, Of(std::string("Photoshop 3.0", 14)) + block);
}

Bytes NestedJpeg(int depth) {
    if (depth == 0) return kSoi + kExploitComment;
    return kSoi + Thumbnail(NestedJpeg(depth - 1)) + kStartOfScan;
}

Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Code-like bytes of low entropy.
Bytes Code(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("\x55\x8B\xEC\x33\xC0\x5D\xC3\x90"[i % 8]);
    return b;
}

PeSpec OneSection(Bytes data) {
    PeSpec spec;
    spec.sections = {PeSectionSpec{".text", 0x1000, std::nullopt, std::move(data)}};
    return spec;
}

Bytes PariteCode() {
    Bytes code = Code(5000);
    const size_t g = 301;  // odd on purpose: the search steps by one and two
    const std::string text("GetProcAddress", 15);
    std::copy(text.begin(), text.end(), code.begin() + g);
    auto put = [&](size_t k, uint32_t v) { std::memcpy(code.data() + g + k, &v, 4); };
    put(15, 0x11111111), put(19, 0x11111111 ^ 0x00505A4F);
    put(23, 0), put(27, 0x000FFFFB);
    put(31, 0x7), put(35, 0x7 ^ 0xB8);
    return code;
}

// Every rule over one content, as the names it gives.
std::set<std::string> AllFindings(const Bytes& content) {
    auto view = std::make_shared<detail::RawMemoryViewImpl>(content.data(), content.size());
    const PeImage image(view);
    std::set<std::string> names;
    for (const Finding& f : {FindEicar(*view), FindMs04028(*view), FindParite(image),
                             FindPacked(image), FindUnusualPE(image)})
        if (f) names.insert(std::string(f.threatName));
    return names;
}

TEST(Heuristics, EachCraftedFixtureTripsItsOwnRuleAndNoOther) {
    PeSpec dll = OneSection(PariteCode());
    dll.characteristics |= 0x2000;
    PeSpec noSections;
    noSections.sections.clear();
    PeSpec lastSection;
    lastSection.sections = {PeSectionSpec{".text", 0x1000, std::nullopt, Code(0x200)},
                            PeSectionSpec{".virus", 0x2000, std::nullopt, Code(0x200)}};
    lastSection.entryPoint = 0x2010;
    PeSpec overlapped = OneSection(Code(0x200));  // "PE" at 4, inside the DOS header
    overlapped.lfanew = 4;
    overlapped.sectionAlignment = overlapped.fileAlignment = 4;  // == e_lfanew at 0x3C
    PeSpec shortHeader = OneSection(Code(0x200));
    shortHeader.sizeOfOptionalHeader = 88;
    auto headerOf = [](uint16_t size, uint32_t count, bool plus = false) {
        PeSpec spec = OneSection(Code(0x200));
        spec.pe32Plus = plus;
        spec.sizeOfOptionalHeader = size;
        spec.numberOfRvaAndSizes = count;
        return spec;
    };

    struct Case {
        const char* what;
        Bytes content;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"EICAR", Of(kEicar), {"Not-A-Virus.DOS.EICAR-Test-File"}},
        {"EICAR and a line break", Of(kEicar + "\n"), {"Not-A-Virus.DOS.EICAR-Test-File.Modified"}},
        {"EICAR after nops", NopEicar(5), {"Not-A-Virus.DOS.EICAR-Test-File.Modified"}},
        {"EICAR after nops, immediate not raised", NopEicar(5, false), {}},
        {"EICAR cut inside its and", Of(kEicar.substr(0, 6)), {}},
        {"EICAR cut before its jump target", Of(kEicar.substr(0, 0x3F)), {}},
        {"JPEG with the short comment",
         kSoi + Segment(0xE0, Bytes(14, 1)) + kExploitComment + kStartOfScan,
         {"Exploit.Win32.MS04-028.gen"}},
        {"JPEG with the comment after the scan", kSoi + kStartOfScan + kExploitComment, {}},
        {"JPEG with the comment in a thumbnail",
         kSoi + Thumbnail(kSoi + kExploitComment),
         {"Exploit.Win32.MS04-028.gen"}},
        {"JPEG, comment in a resource that is no thumbnail",
         kSoi + Thumbnail(kSoi + kExploitComment, 0x0400) + kStartOfScan,
         {}},
        {"JPEG nested to the bound", NestedJpeg(kMaxJpegNesting), {"Exploit.Win32.MS04-028.gen"}},
        {"JPEG nested past the bound", NestedJpeg(kMaxJpegNesting + 1), {}},
        {"ordinary JPEG",
         kSoi + Segment(0xE0, Bytes(14, 1)) + Segment(0xFE, Of("hi")) + kStartOfScan,
         {}},
        {"ordinary PE32", BuildPe(OneSection(Code(0x1200))), {}},
        {"ordinary PE32+", BuildPe(headerOf(240, 16, true)), {}},
        {"Parite", BuildPe(OneSection(PariteCode())), {"Virus.Win32.Parite.gen"}},
        {"Parite in a DLL", BuildPe(dll), {}},
        {"packed", BuildPe(OneSection(Random(0x1000, 7))), {"Suspicious.Win32.Packed.gen"}},
        {"no sections", BuildPe(noSections), {"Suspicious.Win32.UnusualPE.NoSections"}},
        {"entry point in the last section",
         BuildPe(lastSection),
         {"Suspicious.Win32.UnusualPE.PossiblyInfected"}},
        {"PE header inside the DOS header",
         BuildPe(overlapped),
         {"Suspicious.Win32.UnusualPE.OverlappedHeaders"}},
        {"optional header below its fixed part",
         BuildPe(shortHeader),
         {"Suspicious.Win32.UnusualPE.OverlappedHeaders"}},
        {"224 bytes, 15 directories",
         BuildPe(headerOf(224, 15)),
         {"Suspicious.Win32.UnusualPE.IncorrectReportedHeaderSize"}},
        {"232 bytes, 17 directories",
         BuildPe(headerOf(232, 17)),
         {"Suspicious.Win32.UnusualPE.UnusualHeaderSize"}},
        {"PE32+ 248 bytes, 17 directories",
         BuildPe(headerOf(248, 17, true)),
         {"Suspicious.Win32.UnusualPE.UnusualHeaderSize"}},
        {"text", Of("just some words, nothing to see"), {}},
        {"random bytes", Random(70000, 3), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(AllFindings(c.content), c.expected) << c.what;
}

TEST(Heuristics, RealProgramsOfThisMachineTripNothing) {
    for (const char* path : {"/usr/bin/ls", "/usr/bin/openssl", "/bin/sh"}) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0) continue;
        auto view = std::make_shared<detail::MappedMemoryViewImpl>(fd);
        close(fd);
        const Bytes content(view->GetData(), view->GetData() + view->GetSize());
        EXPECT_EQ(AllFindings(content), std::set<std::string>{}) << path;
    }
}

TEST(Heuristics, AFileShortenedWhileMappedReadsAsZeros) {
    char path[] = "/tmp/heuristics-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const Bytes content = BuildPe(OneSection(Random(0x10000, 5)));
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto view = std::make_shared<detail::MappedMemoryViewImpl>(fd);
    ASSERT_EQ(view->GetSize(), content.size());
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // Every rule reads the whole mapped range; none may fault on the vanished pages.
    const PeImage image(view);
    EXPECT_FALSE(image.IsValid());  // the headers now read as zeros
    EXPECT_FALSE(FindEicar(*view));
    EXPECT_FALSE(FindMs04028(*view));
    EXPECT_EQ(ComputeEntropy(view->GetData(), view->GetSize()), 0.0);
    EXPECT_TRUE(view->Truncated());
    close(fd);
    unlink(path);
}

TEST(Heuristics, LevelsAndEntropy) {
    const Bytes eicar = Of(kEicar);
    EXPECT_EQ(FindEicar(detail::RawMemoryViewImpl(eicar.data(), eicar.size())).level,
              kLevelInfected);
    const Bytes pe = BuildPe(OneSection(Random(0x1000, 1)));
    EXPECT_EQ(FindPacked(PeImage(std::make_shared<detail::RawMemoryViewImpl>(pe.data(), pe.size())))
                  .level,
              kLevelSuspicious);
    EXPECT_EQ(EicarTestFile(), kEicar);

    EXPECT_EQ(ComputeEntropy(nullptr, 0), 0.0);
    const Bytes zeros(4096, 0);
    EXPECT_EQ(ComputeEntropy(zeros.data(), zeros.size()), 0.0);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_DOUBLE_EQ(ComputeEntropy(all.data(), all.size()), 8.0);
    const Bytes halves = Bytes(100, 'a') + Bytes(100, 'b');
    EXPECT_DOUBLE_EQ(ComputeEntropy(halves.data(), halves.size()), 1.0);
}

class TrustedSignerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Testing::SignedImages::Create(); }
    static void TearDownTestSuite() { Testing::SignedImages::Destroy(); }
};

TEST_F(TrustedSignerTest, NeedsAVerifiedChainAndAPublisherPrefix) {
    const auto store =
        Cryptography::SignerTrustStore::Load(Testing::SignedImages::StorePath().string());
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* certificate;
        bool withStore;
        bool trusted;
    };
    for (const Case& c : {Case{"root-leaf", true, true},       // chains to "Microsoft Test Root"
                          Case{"fake", true, false},           // only its name looks right
                          Case{"other-leaf", true, false},     // chains, but to another root
                          Case{"root-leaf", false, false}}) {  // no trust store configured
        const Bytes bytes = Testing::SignedImages::Signed(c.certificate, "sha256");
        auto view = std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size());
        const Cryptography::AuthenticodeSignature signature(PeImage(view),
                                                            c.withStore ? store : nullptr);
        EXPECT_EQ(IsTrustedSigner(signature), c.trusted) << c.certificate << c.withStore;
    }
}

#if __has_include("umbrane/scan_context.h")

// The scan-context forms give the content forms' findings as results of the context.
TEST(HeuristicsInContext, FindingsBecomeResults) {
    struct Case {
        const char* what;
        Bytes content;
        std::function<ScanResult(ScanContext&)> rule;
        int32_t level;
        const char* name;
    };
    PeSpec noSections;
    noSections.sections.clear();
    const Case cases[] = {
        {"EICAR", Of(kEicar), CheckEicar, 2, "Not-A-Virus.DOS.EICAR-Test-File"},
        {"text", Of("plain words"), CheckEicar, 1, nullptr},
        {"JPEG", kSoi + kExploitComment, CheckMs04028, 2, "Exploit.Win32.MS04-028.gen"},
        {"Parite", BuildPe(OneSection(PariteCode())), CheckParite, 2, "Virus.Win32.Parite.gen"},
        {"not a PE", Of("MZ but nothing more"), CheckParite, 1, nullptr},
        {"packed", BuildPe(OneSection(Random(0x1000, 7))),
         [](ScanContext& c) { return CheckPacked(c); }, 3, "Suspicious.Win32.Packed.gen"},
        {"no sections", BuildPe(noSections), CheckUnusualPE, 3,
         "Suspicious.Win32.UnusualPE.NoSections"},
        {"header size", BuildPe(OneSection(Code(0x200))), CheckOptionalHeader, 1, nullptr},
    };
    for (const Case& c : cases) {
        ScanContext context(c.content.data(), c.content.size(), u"", 3);
        const ScanResult r = c.rule(context);
        EXPECT_EQ(r.level, c.level) << c.what;
        if (c.name) {
            ASSERT_NE(r.signature, nullptr) << c.what;
            EXPECT_EQ(r.signature->ToString(), c.name) << c.what;
        }
    }
}

TEST_F(TrustedSignerTest, InContextUsesTheConfiguredStore) {
    const Bytes bytes = Testing::SignedImages::Signed("root-leaf", "sha256");
    Cryptography::ConfigureSignerTrustStore(nullptr);
    {
        ScanContext context(bytes.data(), bytes.size(), u"", 3);
        EXPECT_FALSE(IsTrustedSigner(context));
    }
    Cryptography::ConfigureSignerTrustStore(
        Cryptography::SignerTrustStore::Load(Testing::SignedImages::StorePath().string()));
    ScanContext context(bytes.data(), bytes.size(), u"", 3);
    EXPECT_TRUE(IsTrustedSigner(context));
    Cryptography::ConfigureSignerTrustStore(nullptr);
}

#endif  // __has_include("umbrane/scan_context.h")

}  // namespace
}  // namespace Umbrane::Heuristics
