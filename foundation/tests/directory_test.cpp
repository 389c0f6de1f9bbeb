#include "velnor/io/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/text.h"
#include "platform/testing/temp_folder.h"

namespace {

using namespace Velnor::IO;
using testing_support::TempFolder;

std::vector<std::string> Walk(const std::u16string& folder, bool recursive) {
    std::vector<std::string> names;
    const size_t prefix = platform::ToUtf8(folder).size() + 1;
    for (const FileSystemInfo& item : Directory::Enumerate(folder, recursive)) {
        names.push_back(platform::ToUtf8(item.fullPath).substr(prefix));
    }
    return names;
}

TEST(DirectoryEnumerate, FlatWalkListsSubFoldersButNotTheirContents) {
    TempFolder folder;
    folder.WriteFile("a.txt", "1");
    folder.WriteFile("sub/inner.bin", "22");
    std::vector<std::string> names = Walk(folder.WidePath(), false);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
}

TEST(DirectoryEnumerate, RecursiveWalkIsBreadthFirst) {
    TempFolder folder;
    folder.WriteFile("x/deep/file", "");
    folder.WriteFile("y/file", "");
    folder.WriteFile("top", "");
    const std::vector<std::string> names = Walk(folder.WidePath(), true);
    ASSERT_EQ(names.size(), 6u);
    auto at = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    // Every entry of a folder comes before any entry of its sub-folders.
    for (const char* topLevel : {"x", "y", "top"}) {
        EXPECT_LT(at(topLevel), at("x/deep"));
        EXPECT_LT(at(topLevel), at("y/file"));
    }
    EXPECT_LT(at("x/deep"), at("x/deep/file"));
    EXPECT_LT(at("y/file"), at("x/deep/file"));
}

TEST(DirectoryEnumerate, EmptyMissingAndEmptyPathEqualTheEnd) {
    TempFolder folder;
    ::mkdir(folder.Join("empty").c_str(), 0700);
    for (const std::u16string& path :
         {folder.WideJoin("empty"), folder.WideJoin("missing"), std::u16string()}) {
        const auto range = Directory::Enumerate(path, true);
        EXPECT_TRUE(range.begin() == range.end());
    }
}

TEST(DirectoryEnumerate, LinksAreEntriesThatAreNeverFollowed) {
    TempFolder folder;
    TempFolder outside;
    outside.WriteFile("secret", "s");
    folder.WriteFile("real/file", "f");
    ::symlink(outside.Path().c_str(), folder.Join("real/out").c_str());
    ::symlink(folder.Path().c_str(), folder.Join("real/loop").c_str());
    std::vector<std::string> names = Walk(folder.WidePath(), true);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real", "real/file", "real/loop", "real/out"}));
    for (const FileSystemInfo& item : Directory::Enumerate(folder.WideJoin("real"), false)) {
        if (item.name == u"out") {
            EXPECT_EQ(item.attributes & FileAttributes::ReparsePoint, FileAttributes::ReparsePoint);
            EXPECT_FALSE(item.IsDirectory());
        }
    }
}

TEST(FileSystemInfo, DescribesFilesFoldersAndMissingPaths) {
    TempFolder folder;
    folder.WriteFile("dir.d/data.tar.gz", "12345");
    const FileSystemInfo file(folder.WideJoin("dir.d/data.tar.gz"));
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.name, u"data.tar.gz");
    EXPECT_EQ(file.extension, u".gz");
    EXPECT_EQ(file.directoryName, folder.WideJoin("dir.d"));
    EXPECT_EQ(file.fullPath, folder.WideJoin("dir.d/data.tar.gz"));
    EXPECT_EQ(file.length, 5u);
    EXPECT_EQ(file.attributes, FileAttributes::Normal);
    EXPECT_EQ(file.lastWriteTime.GetKind(), DateTimeKind::Utc);
    EXPECT_GT(file.lastWriteTime.GetYear(), 2000);

    const FileSystemInfo dir(folder.WideJoin("dir.d"));
    EXPECT_TRUE(dir.IsDirectory());
    EXPECT_EQ(dir.extension, u"");

    const FileSystemInfo missing(folder.WideJoin("nothing.txt"));
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.fullPath, folder.WideJoin("nothing.txt"));
    EXPECT_EQ(missing.directoryName, folder.WidePath());
    EXPECT_EQ(missing.length, 0u);
}

TEST(FileSystemInfo, TimesBeyondDateTimeThrowAndLeaveTheRecord) {
    FileSystemInfo record;
    FindData data;
    data.name = u"x";
    data.lastWriteTime = DateTime::kMaxFileTime + 1;
    EXPECT_THROW(FileSystemInfo::Assign(record, data), std::out_of_range);
    EXPECT_FALSE(record.exists);
}

TEST(FileAndDirectory, ExistsAndDelete) {
    TempFolder folder;
    TempFolder outside;
    const std::string kept = outside.WriteFile("kept", "k");
    folder.WriteFile("tree/a/b/c", "c");
    ::symlink(outside.Path().c_str(), folder.Join("tree/a/link").c_str());

    EXPECT_TRUE(File::Exists(folder.WideJoin("tree/a/b/c")));
    EXPECT_FALSE(File::Exists(folder.WideJoin("tree/a")));
    EXPECT_TRUE(Directory::Exists(folder.WideJoin("tree/a")));
    EXPECT_FALSE(Directory::Exists(folder.WideJoin("missing")));
    EXPECT_FALSE(File::Exists(folder.WideJoin("missing")));

    EXPECT_TRUE(Directory::Delete(folder.WideJoin("tree")));
    EXPECT_FALSE(Directory::Exists(folder.WideJoin("tree")));
    EXPECT_TRUE(std::filesystem::exists(kept));  // the link went, not what it pointed to
    EXPECT_FALSE(Directory::Delete(folder.WideJoin("tree")));
}

}  // namespace
