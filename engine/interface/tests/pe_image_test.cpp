#include "umbrane/pe_image.h"

#include <gtest/gtest.h>

#include "support/pe_builder.h"

namespace Umbrane {
namespace {

using Testing::BuildPe;
using Testing::PeSpec;
using Testing::PutLe;

PeImage Parse(const std::vector<uint8_t>& bytes) {
    return PeImage(std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size()));
}

TEST(PeImage, ParsesHeadersAndSectionsOfBothFormats) {
    for (bool plus : {false, true}) {
        PeSpec spec;
        spec.pe32Plus = plus;
        spec.entryPoint = 0x1010;
        spec.sections = {{".text", 0x1000, std::nullopt, std::vector<uint8_t>(0x300, 0xCC)},
                         {".data", 0x2000, 0x40, std::vector<uint8_t>(0x10, 1)}};
        const auto bytes = BuildPe(spec);
        const PeImage image = Parse(bytes);
        ASSERT_TRUE(image.IsValid()) << plus;
        EXPECT_EQ(image.SignatureKind(), PeImage::kSignaturePe);
        EXPECT_EQ(image.AlignmentMode(), 2);
        EXPECT_EQ(image.OptionalHeader().Magic, plus ? 0x20B : 0x10B);
        EXPECT_EQ(image.OptionalHeader().ImageBase, plus ? 0x140000000ull : 0x400000u);
        EXPECT_EQ(image.OptionalHeader().NumberOfRvaAndSizes, 16u);
        EXPECT_EQ(image.OptionalHeader().SizeOfStackCommit, 0x1000u);
        ASSERT_EQ(image.Sections().size(), 2u);
        EXPECT_EQ(image.Sections()[0].Name, std::string(".text\0\0\0", 8));
        EXPECT_EQ(image.Sections()[0].PointerToRawData, 0x200u);
        EXPECT_EQ(image.Sections()[0].SizeOfRawData, 0x400u);
        EXPECT_EQ(image.FindSection(0x1010), &image.Sections()[0]);
        EXPECT_EQ(image.RvaToFileOffset(0x1010), 0x210u);
        EXPECT_EQ(image.FindSection(0x2040), nullptr);  // past the virtual size
        EXPECT_EQ(image.RvaToFileOffset(0x5000), 0u);
        EXPECT_EQ(image.LastSection(), &image.Sections()[1]);
        EXPECT_THROW(image.DataDirectory(16), std::out_of_range);
        EXPECT_THROW(image.DataDirectory(-1), std::out_of_range);
    }
}

TEST(PeImage, RejectsMalformedHeaders) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"e_lfanew not a multiple of 4",
         [](auto& b) {
             std::vector<uint8_t> moved(b.begin() + 0x80, b.begin() + 0x1A0);
             std::copy(moved.begin(), moved.end(), b.begin() + 0x82);
             PutLe(b, 0x3C, 0x82, 4);
         }},
        {"e_lfanew 2", [](auto& b) { PutLe(b, 0x3C, 2, 4), PutLe(b, 2, 0x4550, 4); }},
        {"e_lfanew negative", [](auto& b) { PutLe(b, 0x3C, 0xFFFFFFF0u, 4); }},
        {"e_lfanew past the end", [](auto& b) { PutLe(b, 0x3C, 0x7FFFFFF0u, 4); }},
        {"no MZ", [](auto& b) { b[0] = 'Z'; }},
        {"NE signature", [](auto& b) { PutLe(b, 0x80, 0x454E, 2); }},
        {"PE without its zero bytes", [](auto& b) { b[0x82] = 1; }},
        {"unknown optional magic", [](auto& b) { PutLe(b, 0x80 + 24, 0x107, 2); }},
        {"file alignment above section alignment",
         [](auto& b) { PutLe(b, 0x80 + 24 + 32, 512, 4), PutLe(b, 0x80 + 24 + 36, 1024, 4); }},
        {"section alignment not a power of two",
         [](auto& b) { PutLe(b, 0x80 + 24 + 32, 0x1001, 4); }},
        {"section table beyond the file", [](auto& b) { PutLe(b, 0x80 + 6, 0xFFFF, 2); }},
        {"truncated optional header", [](auto& b) { b.resize(0x80 + 24 + 50); }},
    };
    for (const Case& c : cases) {
        auto bytes = BuildPe(PeSpec{});
        ASSERT_TRUE(Parse(bytes).IsValid());
        c.damage(bytes);
        EXPECT_FALSE(Parse(bytes).IsValid()) << c.what;
    }
    EXPECT_FALSE(PeImage().IsValid());
    EXPECT_FALSE(PeImage(nullptr).IsValid());
    EXPECT_FALSE(PeImage(std::make_shared<detail::RawMemoryViewImpl>()).IsValid());
}

TEST(PeImage, AlignmentModesAndDirectoryCounts) {
    struct Case {
        uint32_t section, file;
        int mode;
    };
    for (const Case& c : {Case{4096, 512, 2}, Case{512, 512, 1}, Case{512, 1024, 0},
                          Case{4096, 4096, 2}, Case{2048, 2048, 1}, Case{4096, 256, 0}}) {
        PeSpec spec;
        spec.sectionAlignment = c.section;
        spec.fileAlignment = c.file;
        spec.sections[0].virtualAddress = c.section;
        spec.entryPoint = c.section;
        const auto bytes = BuildPe(spec);
        const PeImage image = Parse(bytes);
        EXPECT_EQ(image.AlignmentMode(), c.mode) << c.section << "/" << c.file;
        EXPECT_EQ(image.IsValid(), c.mode != 0);
    }
    for (uint32_t count : {5u, 20u}) {
        PeSpec spec;
        spec.numberOfRvaAndSizes = count;
        auto bytes = BuildPe(spec);
        // Fill all 16 directory slots so that unread ones would show.
        for (int i = 0; i < 16; ++i) PutLe(bytes, 0x80 + 24 + 96 + 8 * i, 0x1111 * (i + 1), 4);
        const PeImage image = Parse(bytes);
        ASSERT_TRUE(image.IsValid());
        EXPECT_EQ(image.DataDirectory(4).VirtualAddress, count > 4 ? 0x5555u : 0u);
        EXPECT_EQ(image.DataDirectory(15).VirtualAddress, count >= 16 ? 0x11110u : 0u);
    }
}

TEST(PeImage, ChecksumMatchesTheLoadersRule) {
    // A known tiny case worked by hand: words 0x00005A4D and 0x00000040 (e_lfanew 64 puts
    // the CheckSum field at 152, outside this content) plus the 3-byte tail 01 02 03.
    std::vector<uint8_t> bytes = {'M', 'Z', 0, 0, 0x40, 0, 0, 0, 1, 2, 3};
    const PeImage image(std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size()));
    // sum = 0x5A4D + 0x40 + 0x030201 = 0x035C8E; fold: 0x5C8E + 0x03 = 0x5C91; + size 11.
    EXPECT_EQ(image.ComputeChecksum(), 0x5C91u + 11);
}

}  // namespace
}  // namespace Umbrane
