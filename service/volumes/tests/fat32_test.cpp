#include "velnor/volumes/fat32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/text.h"
#include "support/fat_image.h"

namespace {

using Kestrin::Util::Fat32Api;
using ::testing::HasSubstr;
using Velnor::IO::MemoryStream;
using Velnor::Volumes::Fat32Error;

class Fat32Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new fat_test::FatImage();
        pristine_ = new std::vector<uint8_t>(image_->Bytes());
    }
    static void TearDownTestSuite() {
        delete pristine_;
        delete image_;
        image_ = nullptr;
    }

    // A volume over a copy of the image's bytes, after patch has changed them.
    std::unique_ptr<Fat32Api> Volume(
        const std::function<void(std::vector<uint8_t>&)>& patch = nullptr) {
        bytes_ = *pristine_;
        if (patch) patch(bytes_);
        auto stream = std::make_unique<MemoryStream>(bytes_.data(), bytes_.size(), false);
        return std::make_unique<Fat32Api>(std::move(stream));
    }

    // Sets table entry `cluster` of the first FAT in the image bytes.
    static void SetFatEntry(std::vector<uint8_t>& bytes, uint32_t cluster, uint32_t value) {
        const uint32_t reserved = bytes[14] | (bytes[15] << 8);
        std::memcpy(&bytes[reserved * 512 + cluster * 4], &value, 4);
    }

    static fat_test::FatImage* image_;
    static std::vector<uint8_t>* pristine_;
    std::vector<uint8_t> bytes_;
};

fat_test::FatImage* Fat32Test::image_ = nullptr;
std::vector<uint8_t>* Fat32Test::pristine_ = nullptr;

std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fat32Error& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(Fat32Test, FindsFilesByLongAndShortNamesAsMshowfatDoes) {
    auto volume = Volume();
    struct Case {
        std::u16string ours;
        std::string mtools;
    };
    const Case cases[] = {
        {u"\\Program Files", "::/Program Files"},
        {u"\\PROGRA~1", "::/Program Files"},
        {u"\\Program Files\\A long file name.txt", "::/Program Files/A long file name.txt"},
        {u"\\PROGRA~1\\ALONGF~1.TXT", "::/Program Files/A long file name.txt"},
        {u"\\Program Files\\Sub dir", "::/Program Files/Sub dir"},
        {u"\\README.TXT", "::/README.TXT"},
        {u"\\NOEXT", "::/NOEXT"},
        {u"Many\\Many a long name 0.dat", "::/Many/Many a long name 0.dat"},
        {u"\\Many\\Many a long name 39.dat", "::/Many/Many a long name 39.dat"},
    };
    for (const Case& c : cases) {
        const uint32_t expected = image_->ShowFatFirstCluster(c.mtools);
        ASSERT_NE(expected, 0u) << c.mtools;
        EXPECT_EQ(volume->FindEntry(c.ours), expected) << platform::ToUtf8(c.ours);
    }
    EXPECT_EQ(volume->FindEntry(u""), volume->Geometry().rootCluster);
    EXPECT_EQ(volume->FindEntry(u"\\Nothing here"), 0u);
    EXPECT_EQ(volume->FindEntry(u"\\README.TXT\\inside"), 0u);  // a file is no folder
    EXPECT_EQ(volume->FindEntry(u"\\program files"), 0u);       // names are exact
    // The Many folder spans several clusters; its chain is read in order.
    const uint32_t many = volume->FindEntry(u"\\Many");
    EXPECT_GT(volume->ChainLength(many), volume->ClustersToBytes(1));
    EXPECT_EQ(volume->ChainLength(volume->FindEntry(u"\\README.TXT")), 5120u);
}

TEST_F(Fat32Test, NamesEntriesByTheLoadRules) {
    auto volume = Volume();
    auto root = volume->OpenDirectory(volume->Geometry().rootCluster, u"", nullptr);
    std::vector<std::u16string> names;
    for (const auto& [name, entry] : root->children) names.push_back(name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(u"Program Files", u"PROGRA~1", u"README.TXT",
                                                       u"NOEXT", u"MANY", u"Many"));
    EXPECT_EQ(root->children.at(u"PROGRA~1")->isDirectory, 1u);
    EXPECT_EQ(root->children.at(u"README.TXT")->isDirectory, 0u);
    EXPECT_EQ(root->children.at(u"README.TXT")->parent, root.get());

    // The long names in Many take two parts each; take the first such run.
    auto many = volume->OpenDirectory(volume->FindEntry(u"\\Many"), u"Many", nullptr);
    EXPECT_EQ(many->children.size(), 2u * fat_test::FatImage::kManyFiles);
    size_t first = 0;
    while (first + 96 <= many->rawEntries.size() &&
           !(many->rawEntries[first] == 0x42 && many->rawEntries[first + 11] == 0x0F)) {
        first += 32;
    }
    ASSERT_LE(first + 96, many->rawEntries.size());
    const std::u16string longName = u"Many a long name 0.dat";
    ASSERT_EQ(many->children.count(longName), 1u);

    // A checksum that does not match the short entry leaves only the short name.
    const auto original = many->rawEntries;
    many->rawEntries[first + 13] ^= 0xFF;
    many->rawEntries[first + 32 + 13] ^= 0xFF;
    many->Load();
    EXPECT_EQ(many->children.count(longName), 0u);
    EXPECT_EQ(many->children.size(), 2u * fat_test::FatImage::kManyFiles - 1);

    // A broken ordinal sequence is a read error.
    many->rawEntries = original;
    many->rawEntries[first + 32] = 0x03;
    EXPECT_THAT(Message([&] { many->Load(); }), HasSubstr("Read error (Error Code: 00000016)"));

    // A run of long-name parts at the very end has no short entry.
    many->rawEntries.assign(original.begin() + first, original.begin() + first + 64);
    EXPECT_THAT(Message([&] { many->Load(); }), HasSubstr("long name without its short entry"));
}

TEST_F(Fat32Test, CorruptTablesFailClearly) {
    uint32_t many = 0, readme = 0;
    {
        auto volume = Volume();
        many = volume->FindEntry(u"\\Many");
        readme = volume->FindEntry(u"\\README.TXT");
    }
    // The last cluster of Many points back to its first: a cycle.
    auto cyclic = Volume([&](std::vector<uint8_t>& bytes) {
        Fat32Api clean(std::make_unique<MemoryStream>(bytes.data(), bytes.size(), false));
        uint32_t last = many;
        while (clean.NextCluster(last) != 0xFFFFFFFF) last = clean.NextCluster(last);
        SetFatEntry(bytes, last, many);
    });
    EXPECT_THAT(Message([&] { cyclic->FindEntry(u"\\Many\\x"); }), HasSubstr("a cycle"));
    EXPECT_THAT(Message([&] { cyclic->ChainLength(many); }), HasSubstr("a cycle"));

    auto outside =
        Volume([&](std::vector<uint8_t>& bytes) { SetFatEntry(bytes, readme, 0x0FFFFF00); });
    EXPECT_THAT(Message([&] { outside->ReadChain(readme); }), HasSubstr("outside the volume"));

    // The top four bits are not part of the entry: the chain still ends.
    auto topBits = Volume([&](std::vector<uint8_t>& bytes) {
        SetFatEntry(bytes, readme + 9, 0xFFFFFFFF);
        SetFatEntry(bytes, readme + 8, 0xF0000000 | (readme + 9));
    });
    EXPECT_EQ(topBits->ChainLength(readme), 5120u);

    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        const char* error;
    };
    const Row rows[] = {
        {"free in chain", [&](auto& b) { SetFatEntry(b, readme + 1, 0); }, "ends its chain"},
        {"bad cluster", [&](auto& b) { SetFatEntry(b, readme + 1, 0x0FFFFFF7); }, "ends its chain"},
        {"signature", [](auto& b) { b[510] = 0; }, "signature"},
        {"sector size", [](auto& b) { b[11] = 1; }, "bytes per sector"},
        {"cluster size", [](auto& b) { b[13] = 3; }, "sectors per cluster"},
        {"no tables", [](auto& b) { b[16] = 0; }, "no file allocation table"},
        {"FAT16 layout", [](auto& b) { b[22] = 1; }, "not a FAT32 volume"},
        {"root outside", [](auto& b) { b[47] = 0x40; }, "root cluster"},
        {"truncated", [](auto& b) { b.resize(b.size() / 2); }, "shorter than its boot sector"},
        {"tiny", [](auto& b) { b.resize(100); }, "shorter than a boot sector"},
    };
    for (const Row& row : rows) {
        const std::string message = Message([&] {
            auto volume = Volume(row.patch);
            volume->ReadChain(readme);
        });
        EXPECT_THAT(message, HasSubstr(row.error)) << row.what;
        EXPECT_THAT(message, HasSubstr("An error appeared (Error Code: ")) << row.what;
    }
}

TEST_F(Fat32Test, WriteBackLeavesTheVolumeClean) {
    fat_test::FatImage image;  // a copy of its own: this test writes
    {
        auto volume = Fat32Api::Open(platform::FromUtf8(image.Path()), true);
        const uint32_t folder = volume->FindEntry(u"\\Program Files");
        auto directory = volume->OpenDirectory(folder, u"Program Files", nullptr);
        // Mark the short entry of the long-named file hidden.
        size_t at = 0;
        while (std::memcmp(&directory->rawEntries[at], "ALONGF~1TXT", 11) != 0) at += 32;
        directory->rawEntries[at + 11] |= 0x02;
        directory->Save();

        auto again = volume->OpenDirectory(folder, u"Program Files", nullptr);
        EXPECT_EQ(again->rawEntries, directory->rawEntries);
        std::vector<uint8_t> shorter(16);
        EXPECT_THAT(Message([&] { volume->WriteChain(shorter, folder); }),
                    HasSubstr("do not fill the chain"));
    }
    std::string report;
    EXPECT_TRUE(image.FsckClean(&report)) << report;
    EXPECT_EQ(image.Run("mattrib -i '" + image.Path() +
                        "' '::/Program Files/A long file name.txt' | grep -q '^ *A* *H'"),
              0);
    // Read-only volumes cannot write back.
    auto readOnly = Volume();
    auto root = readOnly->OpenDirectory(readOnly->Geometry().rootCluster, u"", nullptr);
    EXPECT_THAT(Message([&] { root->Save(); }), HasSubstr("open for reading only"));
}

}  // namespace
