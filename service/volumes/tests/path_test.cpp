#include "velnor/volumes/path.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/text.h"

namespace {

using Kestrin::IO::NormalizedPath;
using Kestrin::IO::PathKind;
namespace Path = Kestrin::IO::Path;

std::string Utf8(const std::u16string& s) { return platform::ToUtf8(s); }

struct ClassifyCase {
    std::u16string input;
    PathKind kind;
    std::u16string output;  // the text after classification
};

TEST(PathClassify, RecognisesAndCanonicalisesTheForms) {
    const std::u16string guidUpper = u"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    const std::u16string guidLower = u"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    const ClassifyCase cases[] = {
        {u"c:/data/a.txt", PathKind::Drive, u"C:\\data\\a.txt"},
        {u"C:", PathKind::None, u"C:"},
        {u"C:\\", PathKind::Drive, u"C:\\"},
        {u"\\DEVICE\\harddiskvolume3\\x", PathKind::Device, u"\\Device\\HarddiskVolume3\\x"},
        {u"\\Device\\HarddiskVolume3", PathKind::None, u"\\Device\\HarddiskVolume3"},
        {u"\\Device\\HarddiskVolume\\x", PathKind::None, u"\\Device\\HarddiskVolume\\x"},
        {u"\\Device\\Harddisk", PathKind::None, u"\\Device\\Harddisk"},
        {u"\\\\?\\VOLUME{" + guidUpper + u"}\\x", PathKind::VolumeGuid,
         u"\\\\?\\Volume{" + guidLower + u"}\\x"},
        {u"\\\\?\\Volume{" + guidLower + u"}", PathKind::None,
         u"\\\\?\\Volume{" + guidLower + u"}"},
        {u"\\\\?\\Volume{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5}\\x", PathKind::None,
         u"\\\\?\\Volume{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5}\\x"},
        {u"\\\\?\\d:\\x", PathKind::LongDrive, u"\\\\?\\D:\\x"},
        {u"\\\\?\\UNC\\server\\share", PathKind::None, u"\\\\?\\UNC\\server\\share"},
        {u"\\\\server\\share", PathKind::None, u"\\\\server\\share"},
        {u"C:\\a<b", PathKind::None, u"C:\\a<b"},
        {u"C:\\a>b", PathKind::None, u"C:\\a>b"},
        {u"C:\\a|b", PathKind::None, u"C:\\a|b"},
        {u"C:\\a*b", PathKind::None, u"C:\\a*b"},
        {u"C:\\a?b", PathKind::None, u"C:\\a?b"},
        {u"C:\\a\"b", PathKind::None, u"C:\\a\"b"},
        {u"C:\\a\x01"
         u"b",
         PathKind::None,
         u"C:\\a\x01"
         u"b"},
        {u"C:\\a:b", PathKind::None, u"C:\\a:b"},
        {u"C:\\d\u00e9j\u00e0", PathKind::Drive, u"C:\\d\u00e9j\u00e0"},
        {u"1:\\x", PathKind::None, u"1:\\x"},
        // Native paths are taken as they are: "\", "?", ":" are name characters there.
        {u"/srv/a\\b?:c", PathKind::Native, u"/srv/a\\b?:c"},
        {u"/", PathKind::Native, u"/"},
        {std::u16string(u"/a\0b", 4), PathKind::None, std::u16string(u"\\a\0b", 4)},
        {u"relative/x", PathKind::None, u"relative\\x"},
    };
    for (const ClassifyCase& c : cases) {
        std::u16string text = c.input;
        PathKind kind = PathKind::Device;
        EXPECT_EQ(Path::Classify(text, kind), c.kind != PathKind::None) << Utf8(c.input);
        EXPECT_EQ(kind, c.kind) << Utf8(c.input);
        EXPECT_EQ(text, c.output) << Utf8(c.input);
    }
}

TEST(PathClassify, StepHelpers) {
    std::u16string text = u"x\\DEVICE\\y";
    size_t position = 1;
    EXPECT_TRUE(Path::MatchIgnoreCase(text, position, text.size(), u"\\\\Device\\"));
    EXPECT_EQ(position, 9u);
    position = 1;
    EXPECT_FALSE(Path::MatchIgnoreCase(text, position, text.size(), u"\\\\Drive"));
    EXPECT_EQ(position, 1u);
    // A text that ends inside the pattern matches as far as it goes.
    std::u16string shortText = u"\\Dev";
    position = 1;
    EXPECT_TRUE(Path::MatchIgnoreCase(shortText, position, shortText.size(), u"\\Device"));
    EXPECT_EQ(position, 4u);

    std::u16string digits = u"ab12c";
    position = 2;
    EXPECT_TRUE(Path::SkipDigits(digits, position));
    EXPECT_EQ(position, 4u);
    EXPECT_FALSE(Path::SkipDigits(digits, position));

    std::u16string overwrite = u"ab";
    Path::OverwritePrefix(overwrite, u"XYZ");
    EXPECT_EQ(overwrite, u"XY");

    std::u16string slashes = u"a/b";
    EXPECT_TRUE(Path::ToBackslashes(slashes));
    EXPECT_FALSE(Path::ToBackslashes(slashes));
    EXPECT_TRUE(Path::IsValidComponent(u"", 0, 0));
}

TEST(PathRoots, SplitRootAndGetRoot) {
    struct Case {
        std::u16string path;
        std::u16string root;
        std::u16string rest;
    };
    const std::u16string volume = u"\\\\?\\Volume{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}\\";
    const Case cases[] = {
        {u"\\Device\\HarddiskVolume12\\dir\\f", u"\\Device\\HarddiskVolume12\\", u"dir\\f"},
        {volume + u"a\\b", volume, u"a\\b"},
        {u"C:\\x", u"C:\\", u"x"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\", u"x"},
        {u"/srv/x", u"/", u"srv/x"},
    };
    for (const Case& c : cases) {
        NormalizedPath p(c.path);
        std::u16string root = u"untouched", rest = u"untouched";
        EXPECT_TRUE(Path::SplitRoot(p, root, rest)) << Utf8(c.path);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(p.GetRoot(), c.root);
    }
    std::u16string root = u"untouched", rest = u"untouched";
    EXPECT_FALSE(Path::SplitRoot(NormalizedPath(u"nothing"), root, rest));
    EXPECT_EQ(root, u"untouched");
    EXPECT_EQ(NormalizedPath().GetRoot(), u"");
}

TEST(PathConversions, TextOnlyCases) {
    NormalizedPath longDrive(u"\\\\?\\c:\\dir\\f");
    NormalizedPath dos = longDrive.ToDosPath();
    EXPECT_EQ(dos.kind, PathKind::Drive);
    EXPECT_EQ(dos.path, u"C:\\dir\\f");
    // Drive letters do not exist on this system.
    EXPECT_EQ(NormalizedPath(u"C:\\x").ToDevicePath().kind, PathKind::None);
    EXPECT_EQ(NormalizedPath(u"C:\\x").ToDevicePath().path, u"");
    EXPECT_EQ(NormalizedPath(u"junk").ToVolumeGuidPath().kind, PathKind::None);
    EXPECT_THROW(Path::VolumeGuidToDevicePath(NormalizedPath(u"\\\\?\\Volume{")),
                 std::out_of_range);
}

TEST(PathText, JoinAndSplitTables) {
    struct Case {
        const char* what;
        std::u16string got;
        std::u16string expected;
    };
    const Case cases[] = {
        {"combine empty folder", Path::Combine(u"", u"n"), u"\\n"},
        {"combine ends in \\", Path::Combine(u"C:\\dir\\", u"n"), u"C:\\dir\\n"},
        {"combine ends in /", Path::Combine(u"C:\\dir/", u"n"), u"C:\\dir/\\n"},
        {"combine plain", Path::Combine(u"C:\\dir", u"n"), u"C:\\dir\\n"},
        {"combine native", Path::Combine(u"/srv", u"a\\b"), u"/srv/a\\b"},
        {"combine native root", Path::Combine(u"/", u"a"), u"/a"},
        {"extension after dir dot", Path::GetExtension(u"C:\\dir.old\\file"), u""},
        {"extension last dot", Path::GetExtension(u"archive.tar.gz"), u".gz"},
        {"extension empty", Path::GetExtension(u""), u""},
        {"extension native", Path::GetExtension(u"/a.b\\c"), u".b\\c"},
        {"extension native dir", Path::GetExtension(u"/a.b/c"), u""},
        {"file name slash not separator", Path::GetFileName(u"C:/dir/file"), u"C:/dir/file"},
        {"file name", Path::GetFileName(u"C:\\dir\\file"), u"file"},
        {"file name native", Path::GetFileName(u"/srv/a\\b"), u"a\\b"},
        {"directory slash", Path::GetDirectoryName(u"C:/dir/file"), u"C:/dir"},
        {"directory of drive root", Path::GetDirectoryName(u"C:\\"), u"C:"},
        {"directory none", Path::GetDirectoryName(u"file"), u""},
        {"directory native", Path::GetDirectoryName(u"/srv/a\\b"), u"/srv"},
        {"directory native top", Path::GetDirectoryName(u"/srv"), u"/"},
        {"velnor file name", Velnor::IO::Path::GetFileName(u"C:a/b\\c:d"), u"d"},
        {"velnor file name whole", Velnor::IO::Path::GetFileName(u"plain"), u"plain"},
        {"velnor file name empty", Velnor::IO::Path::GetFileName(u""), u""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(PathText, ModulePathIsThisTestProgram) {
    const std::u16string module = Velnor::IO::Path::GetModulePath();
    EXPECT_TRUE(Path::IsNative(module));
    EXPECT_NE(Utf8(module).find("path_test"), std::string::npos) << Utf8(module);
}

}  // namespace
