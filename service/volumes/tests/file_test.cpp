#include "velnor/volumes/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "velnor/volumes/path.h"
#include "platform/text.h"
#include "platform/testing/temp_folder.h"
#include "velnor/io/directory.h"
#include "velnor/io/stream.h"

namespace {

using namespace Kestrin::IO;
using ::testing::UnorderedElementsAreArray;

class FileTest : public ::testing::Test {
  protected:
    void MakeFile(const std::string& relative, const std::string& content = "x") {
        std::filesystem::create_directories(
            std::filesystem::path(root_ + "/" + relative).parent_path());
        std::ofstream(root_ + "/" + relative) << content;
    }
    void MakeDir(const std::string& relative) {
        std::filesystem::create_directories(root_ + "/" + relative);
    }
    std::u16string Wide(const std::string& relative = "") {
        return platform::FromUtf8(relative.empty() ? root_ : root_ + "/" + relative);
    }

    std::vector<FileSystemEntry> Search(const std::u16string& root, bool recursive,
                                        const std::u16string& pattern = u"*") {
        FileSearch search{root, pattern, recursive};
        std::vector<FileSystemEntry> entries;
        for (auto it = search.begin(); it != search.end(); it.MoveNext()) {
            entries.push_back(it.current);
            if (entries.size() > 10000) break;  // a runaway walk fails the test, not the run
        }
        return entries;
    }

    std::vector<std::string> Relative(const std::vector<FileSystemEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(platform::ToUtf8(e.fullPath).substr(root_.size() + 1));
        return out;
    }

    testing_support::TempFolder folder_;
    const std::string& root_ = folder_.Path();
};

// Breadth first: every entry's folder was itself given (or is the root) before any entry of
// a folder given after it.
void ExpectLevelByLevel(const std::vector<FileSystemEntry>& entries, const std::u16string& root) {
    std::map<std::u16string, int> position{{root, -1}};
    int last = -1;
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
        auto folder = position.find(entries[i].directoryName);
        ASSERT_NE(folder, position.end())
            << "entry before its folder: " << platform::ToUtf8(entries[i].fullPath);
        EXPECT_GE(folder->second, last) << platform::ToUtf8(entries[i].fullPath);
        last = folder->second;
        position[entries[i].fullPath] = i;
    }
}

TEST_F(FileTest, SearchGoesLevelByLevel) {
    for (const char* f : {"a.txt", "b.bin", "S/s.txt", "S/S1/deep.txt", "T/t.txt",
                          "T/T1/T2/deeper.txt", "...", ".hidden"}) {
        MakeFile(f);
    }
    MakeDir("T/empty");

    const auto flat = Search(Wide(), false);
    EXPECT_THAT(Relative(flat),
                UnorderedElementsAreArray({"a.txt", "b.bin", "S", "T", "...", ".hidden"}));

    const auto all = Search(Wide(), true);
    EXPECT_THAT(Relative(all),
                UnorderedElementsAreArray({"a.txt", "b.bin", "S", "T", "...", ".hidden", "S/s.txt",
                                           "S/S1", "S/S1/deep.txt", "T/t.txt", "T/T1", "T/T1/T2",
                                           "T/T1/T2/deeper.txt", "T/empty"}));
    ExpectLevelByLevel(all, Wide());
    for (const auto& e : all) {
        EXPECT_TRUE(e.exists);
        EXPECT_EQ(e.extension, u"");
        EXPECT_EQ(e.fullPath, Path::Combine(e.directoryName, e.fileName));
        if (e.fileName == u"S") EXPECT_TRUE(e.IsDirectory());
        if (e.fileName == u"a.txt") {
            EXPECT_FALSE(e.IsDirectory());
            EXPECT_EQ(e.Size(), 1u);
            EXPECT_GT(e.lastWriteTime, 116444736000000000u);  // after 1970
        }
    }

    // The pattern filters folders too: nothing below S or T is reached.
    EXPECT_THAT(Relative(Search(Wide(), true, u"*.TXT")), UnorderedElementsAreArray({"a.txt"}));
}

TEST_F(FileTest, EmptyOrMissingRootsGiveNothing) {
    MakeDir("empty");
    for (bool recursive : {false, true}) {
        FileSearch empty{Wide("empty"), u"*", recursive};
        EXPECT_TRUE(empty.begin() == FileSearch::iterator());
        FileSearch missing{Wide("missing"), u"*", recursive};
        EXPECT_TRUE(missing.begin() == missing.end());
    }
    FileSearch::iterator end;
    EXPECT_FALSE(end.MoveNext());
}

TEST_F(FileTest, LinksAreEntriesNeverWalkedInto) {
    MakeFile("S/s.txt");
    ASSERT_EQ(::symlink("..", (root_ + "/S/up").c_str()), 0);
    ASSERT_EQ(::symlink(root_.c_str(), (root_ + "/S/top").c_str()), 0);
    ASSERT_EQ(::symlink("self", (root_ + "/self").c_str()), 0);
    const auto all = Search(Wide(), true);
    EXPECT_THAT(Relative(all),
                UnorderedElementsAreArray({"S", "self", "S/s.txt", "S/up", "S/top"}));
    for (const auto& e : all) {
        const bool link = e.fileName == u"up" || e.fileName == u"top" || e.fileName == u"self";
        EXPECT_EQ((e.attributes & Velnor::IO::FileAttributes::ReparsePoint) != 0, link);
        if (link) EXPECT_FALSE(e.IsDirectory());
    }
    // Asked by path, a link to a folder is a folder.
    EXPECT_TRUE(Directory::Exists(Wide("S/up")));
    EXPECT_FALSE(File::Exists(Wide("S/up")));
    // A search rooted at a link does not follow it.
    EXPECT_TRUE(Search(Wide("S/top"), true).empty());
}

TEST_F(FileTest, OddNamesAreFoundAndReopened) {
    const std::vector<std::string> names = {"back\\slash",     "what?", "c:d",
                                            "bad\xff\xfe.bin", "*",     "\xe2\x82\xac"};
    for (const auto& n : names) MakeFile("odd/" + n, n);
    const auto found = Search(Wide("odd"), false);
    ASSERT_EQ(found.size(), names.size());
    for (const auto& e : found) {
        Velnor::IO::FileStream stream(e.fullPath, 3, 1);
        ASSERT_TRUE(stream.IsOpen()) << platform::ToUtf8(e.fullPath);
        std::string content(static_cast<size_t>(stream.GetLength()), '\0');
        stream.Read(content.data(), content.size());
        EXPECT_EQ(content, platform::ToUtf8(e.fileName));
        EXPECT_TRUE(FileInfo(e.fullPath).exists);
        EXPECT_TRUE(File::Exists(e.fullPath));
    }
    // "*" in a search pattern is a pattern, not a name.
    EXPECT_EQ(Search(Wide("odd"), false, u"what?").size(), 1u);
}

TEST_F(FileTest, PathQueries) {
    const FileInfo windows(u"C:\\Data\\report.txt");
    EXPECT_FALSE(windows.exists);
    EXPECT_EQ(windows.directoryName, u"C:\\Data");
    EXPECT_EQ(windows.fileName, u"report.txt");
    EXPECT_EQ(windows.extension, u".txt");
    EXPECT_EQ(FileInfo(u"C:\\Data.d\\report").extension, u"");
    EXPECT_EQ(windows.attributes, 0u);
    EXPECT_EQ(windows.Size(), 0u);

    MakeFile("d/report.txt", "12345");
    const FileInfo native(Wide("d/report.txt"));
    EXPECT_TRUE(native.exists);
    EXPECT_EQ(native.directoryName, Wide("d"));
    EXPECT_EQ(native.Size(), 5u);

    uint32_t attributes = 0;
    EXPECT_FALSE(File::GetAttributes(Wide("none"), attributes));
    EXPECT_EQ(attributes, kInvalidFileAttributes);
    EXPECT_EQ(Velnor::IO::File::GetAttributes(Wide("none")), kInvalidFileAttributes);
    EXPECT_TRUE(File::GetAttributes(Wide("d"), attributes));
    EXPECT_TRUE(attributes & kFileAttributeDirectory);

    EXPECT_TRUE(Directory::Create(Wide("x/y/z")));
    EXPECT_TRUE(Directory::Create(Wide("x/y/z")));  // already there
    EXPECT_TRUE(Directory::Exists(Wide("x/y")));
    EXPECT_FALSE(Directory::Create(Wide("d/report.txt")));  // a file is in the way
    EXPECT_FALSE(Directory::Create(Wide("d/report.txt/sub")));

    EXPECT_TRUE(File::Exists(Wide("d/report.txt")));
    EXPECT_FALSE(File::Delete(Wide("d")));  // never a folder
    EXPECT_TRUE(Velnor::IO::File::Delete(Wide("d/report.txt")));
    EXPECT_FALSE(File::Exists(Wide("d/report.txt")));
    EXPECT_FALSE(File::Delete(Wide("d/report.txt")));
}

TEST(FilePattern, WildcardsMatchLikeTheFindFunctions) {
    struct Case {
        const char16_t* name;
        const char16_t* pattern;
        bool match;
    };
    for (const Case& c :
         {Case{u"a.txt", u"*.txt", true}, Case{u"A.TXT", u"*.txt", true},
          Case{u"a.txt.bak", u"*.txt", false}, Case{u"noext", u"*.*", true},
          Case{u"ab", u"a?", true}, Case{u"a", u"a?", false}, Case{u"abcabd", u"*abd", true},
          Case{u"", u"*", true}, Case{u"x", u"", false}}) {
        EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match)
            << platform::ToUtf8(c.name) << " ~ " << platform::ToUtf8(c.pattern);
    }
}

}  // namespace
