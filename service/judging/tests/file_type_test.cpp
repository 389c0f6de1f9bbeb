// File-type detection: the standard table and its header window, over real files.
#include "velnor/judging/file_type.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/temp_folder.h"

namespace Velnor::Protection {
namespace {

using testing_support::TempFolder;

TEST(FileTypes, StandardTableHasItsEntriesAndWindow) {
    const FileTypeTable& table = FileTypeTable::Standard();
    ASSERT_EQ(table.Entries().size(), 88u);
    EXPECT_EQ(table.WindowStart(), 0);
    EXPECT_EQ(table.WindowEnd(), 520);
    for (const FileTypeEntry& entry : table.Entries()) EXPECT_FALSE(entry.magic.empty()) << entry.name;
    EXPECT_EQ(table.Entries()[58].name, "TAR-POSIX");
    EXPECT_EQ(table.Entries()[84].offset, 512);
}

struct TypeCase {
    const char* name;
    std::string bytes;
    int32_t typeId;
    const char* typeName;
};

std::string At(size_t offset, std::string magic, size_t size = 0) {
    std::string bytes(std::max(size, offset + magic.size()), 'x');
    bytes.replace(offset, magic.size(), magic);
    return bytes;
}

TEST(FileTypes, FirstMatchingEntryOfTheFileHeaderWins) {
    const TypeCase cases[] = {
        {"two-byte MZ file, rest of the window zero", "MZ", 9, "MS-EXE/DLL"},
        {"[aliases] is mirc ini, never the later tar entry", "[aliases]\nn0=x", 22, "mirc ini"},
        {"tar magic at 257", At(257, "ustar", 1024), 21, "TAR-POSIX"},
        {"tar whose first bytes match an earlier entry", At(257, "ustar", 1024).replace(0, 2, "BM"),
         2, "BMP"},
        {"GUID partition table at 512", At(512, "EFI PART", 600), 34,
         "Disk Image - GUID Partition Table"},
        {"partition magic cut by the end of the file", At(512, "EFI PAR"), 0, ""},
        {"ELF", "\x7f" "ELF\x02\x01\x01", 17, "ELF"},
        {"OLE2", "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 19, "OLE2 container"},
        {"SWF", "FWS\x0a", 31, "SWF (uncompressed)"},
        {"TIFF big endian", "MM\x00\x2a", 2, "TIFF Big Endian"},
        {"ZIP", "PK\x03\x04", 10, "ZIP"},
        {"empty file", "", 0, ""},
        {"plain text", "hello world", 0, ""},
    };
    TempFolder dir;
    int n = 0;
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.WriteFile("f" + std::to_string(n++), c.bytes);
        const FileTypeMatch match = FileTypeTable::Standard().MatchFile(path);
        EXPECT_EQ(match.typeId, c.typeId);
        EXPECT_EQ(match.name, c.typeName);
    }
}

TEST(FileTypes, WhatCannotBeReadAsAFileHasNoType) {
    TempFolder dir;
    const FileTypeTable& table = FileTypeTable::Standard();
    EXPECT_EQ(table.MatchFile(dir.Join("missing")).typeId, 0);
    EXPECT_EQ(table.MatchFile(dir.Path()).typeId, 0);
    ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    EXPECT_EQ(table.MatchFile(dir.Join("fifo")).typeId, 0);  // and does not block
}

TEST(FileTypes, MagicTextThatIsNotHexNeverMatches) {
    FileTypeTable table;
    table.Add(0, "4d5", "odd", 100);
    table.Add(0, "4g", "not hex", 101);
    EXPECT_TRUE(table.Entries()[88].magic.empty());
    EXPECT_TRUE(table.Entries()[89].magic.empty());
    const uint8_t text[4] = {'t', 'e', 'x', 't'};
    EXPECT_EQ(table.Match(text).typeId, 0);
    // A header shorter than the window: entries beyond it are skipped, not read.
    const uint8_t mz[2] = {'M', 'Z'};
    EXPECT_EQ(table.Match(mz).typeId, 9);
}

}  // namespace
}  // namespace Velnor::Protection
