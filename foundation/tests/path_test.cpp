#include "velnor/io/path.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace Velnor::IO;

struct Case {
    std::u16string input;
    std::u16string expected;
};

// Checks fn over a table of input and expected output.
template <size_t N>
void ExpectEach(const Case (&cases)[N], std::u16string (*fn)(std::u16string_view)) {
    for (const auto& c : cases) {
        EXPECT_EQ(fn(c.input), c.expected) << std::string(c.input.begin(), c.input.end());
    }
}

TEST(Path, Normalize) {
    const Case cases[] = {
        {u"", u""},
        {u"C:\\a\\\\b/", u"C:\\a\\b\\"},
        {u"C:/a//b", u"C:\\a\\b"},
        {u"\\\\\\server\\share", u"\\\\server\\share"},
        {u"\\a/b", u"\\a\\b"},
        {u"/var//lib///x/", u"/var/lib/x/"},
        {u"//x", u"/x"},
        {u"a\\\\b", u"a\\\\b"},  // native: backslashes are name characters
    };
    ExpectEach(cases, Path::Normalize);
}

TEST(Path, GetRootLength) {
    const std::pair<std::u16string, size_t> cases[] = {
        {u"C:\\dir", 3},
        {u"C:", 2},
        {u"C:dir", 2},
        {u"\\dir", 1},
        {u"\\\\srv\\share\\x", 11},
        {u"\\\\srv\\share", 11},
        {u"\\\\?\\C:\\x", 7},
        {u"\\\\?\\UNC\\srv\\share\\x", 17},
        {u"/usr/bin", 1},
        {u"rel/x", 0},
    };
    for (const auto& [path, length] : cases) EXPECT_EQ(Path::GetRootLength(path), length);
}

TEST(Path, GetDirectoryName) {
    const Case cases[] = {
        {u"", u""},
        {u"C:\\", u""},
        {u"C:\\file", u"C:\\"},
        {u"C:\\dir\\file", u"C:\\dir"},
        {u"C:\\dir/file", u"C:\\dir"},
        {u"\\\\srv\\share\\file", u"\\\\srv\\share"},
        {u"\\\\?\\C:\\file", u"\\\\?\\C:\\"},
        {u"file", u""},
        {u"/", u""},
        {u"/file", u"/"},
        {u"/var/lib/x", u"/var/lib"},
        {u"/dir/a\\b", u"/dir"},
        {u"dir/file", u"dir"},
    };
    ExpectEach(cases, Path::GetDirectoryName);
}

TEST(Path, GetExtension) {
    const Case cases[] = {
        {u"C:\\dir.x\\file", u""},
        {u"C:\\dir\\name.", u"."},
        {u"C:\\dir\\a.b.c", u".c"},
        {u"C:\\dir\\gms.cdb", u".cdb"},
        {u"/dir.x/file", u""},
        {u"/dir/a.tar.gz", u".gz"},
        {u"name", u""},
    };
    ExpectEach(cases, Path::GetExtension);
}

TEST(Path, GetFileNameWithoutExtension) {
    const Case cases[] = {
        {u"C:\\db\\gms.cdb", u"gms"},
        {u"C:\\db\\.hidden", u""},
        {u"C:\\db\\name", u"name"},
        {u"C:name.x", u"name"},
        {u"/db/gms.cdb", u"gms"},
        {u"/db/", u""},
        {u"", u""},
    };
    ExpectEach(cases, Path::GetFileNameWithoutExtension);
    EXPECT_THROW(Path::GetFileNameWithoutExtension(u"C:\\db\\"), std::invalid_argument);
}

TEST(Path, Combine) {
    const std::tuple<std::u16string, std::u16string, std::u16string> cases[] = {
        {u"C:\\db\\", u"gms.cdb", u"C:\\db\\gms.cdb"},
        {u"C:\\db", u"gms.cdb", u"C:\\db\\gms.cdb"},
        {u"C:\\db/", u"gms.cdb", u"C:\\db\\gms.cdb"},
        {u"", u"x/y", u"x/y"},
        {u"C:\\db", u"", u"C:\\db"},
        {u"C:\\db", u"D:\\x", u"C:\\db\\D:\\x"},
        {u"/var/lib", u"x", u"/var/lib/x"},
        {u"/var/lib/", u"x", u"/var/lib/x"},
        {u"/", u"x", u"/x"},
        {u"/tmp", u"a\\b", u"/tmp/a\\b"},
    };
    for (const auto& [first, second, expected] : cases) {
        EXPECT_EQ(Path::Combine(first, second), expected);
    }
    EXPECT_EQ(Path::Concat(u"gms.cdb", u".diff"), u"gms.cdb.diff");
}

TEST(Path, ResultsLoseTrailingNuls) {
    EXPECT_EQ(Path::Combine(u"/a", std::u16string(u"b\0\0", 3)), u"/a/b");
}

}  // namespace
