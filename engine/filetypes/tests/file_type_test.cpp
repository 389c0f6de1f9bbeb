#include "umbrane/file_type.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/testing/temp_folder.h"
#include "platform/unique_fd.h"
#include "velnor/io/stream.h"

namespace Umbrane {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Box(const std::string& type, const std::string& payload) {
    const uint32_t size = static_cast<uint32_t>(8 + payload.size());
    return Bytes(
               {int(size >> 24), int(size >> 16 & 0xFF), int(size >> 8 & 0xFF), int(size & 0xFF)}) +
           type + payload;
}

std::string Brand(std::string code) {
    code.resize(4, '\0');
    return code;
}

std::string Padded(std::string prefix, size_t size, size_t at, const std::string& magic) {
    prefix.resize(size, 'x');
    prefix.replace(at, magic.size(), magic);
    return prefix.substr(0, size);
}

FileTypeDetection FromView(const FileTypeTable& table, const std::string& content) {
    return table.Detect(detail::RawMemoryViewImpl(content.data(), content.size()));
}

FileTypeDetection FromStream(const FileTypeTable& table, const std::string& content) {
    Velnor::IO::MemoryStream stream;
    stream.Write(content.data(), content.size());
    return table.Detect(stream);
}

TEST(FileTypeTable, BuildsTheTableInOrder) {
    const FileTypeTable table = FileTypeTable::Build();
    EXPECT_EQ(table.Entries().size(), 87u);
    EXPECT_EQ(table.LowestOffset(), 0u);
    EXPECT_EQ(table.HighestEnd(), 520u);
    EXPECT_EQ(table.Entries().front().name, "JPEG2000");
    EXPECT_EQ(table.Entries().back().name, "TIFF Big Endian");
    FileTypeTable bad;
    EXPECT_THROW(bad.Add(0, "4g", "x", 1), std::invalid_argument);
    EXPECT_THROW(bad.Add(0, "4", "x", 1), std::invalid_argument);
}

TEST(FileTypeTable, DetectsByViewAndStreamAlike) {
    const FileTypeTable table = FileTypeTable::Build();
    const std::string isoMedia =
        Box("ftyp", Brand("isom") + Bytes({0, 0, 2, 0}) + Brand("isom") + Brand("mp41")) +
        Box("moov", "") + Box("mdat", "data");
    struct Case {
        const char* what;
        std::string content;
        int32_t id;
        const char* name;
    };
    const Case cases[] = {
        {"PE", "MZ\x90\x00rest", 9, "MS-EXE/DLL"},
        {"tar whose first name starts with MZ", Padded("MZ", 600, 257, "ustar"), 9, "MS-EXE/DLL"},
        {"tar of 300 bytes", Padded("a.txt", 300, 257, "ustar"), 21, "TAR-POSIX"},
        {"tar cut after usta", Padded("a.txt", 261, 257, "ustar").substr(0, 261), 0, ""},
        {"tar of 260 bytes", Padded("a.txt", 262, 257, "ustar").substr(0, 260), 0, ""},
        {"exactly MM", "MM", 2, "TIFF Big Endian"},
        {"a lone M", "M", 0, ""},
        {"ZIP", "PK\x03\x04....", 10, "ZIP"},
        {"JPEG", Bytes({0xFF, 0xD8, 0xFF, 0xE0}), 2, "JPEG"},
        {"mail header", "Subject: hello\r\n", 6, "Mail"},
        {"GPT at 512", Padded("", 600, 512, "EFI PART"), 34, "Disk Image - GUID Partition Table"},
        {"BinHex sentence", "(This file must be converted with BinHex 4.0)\r\n", 5, "BinHex"},
        {"spanned ZIP", "PK00PK\x03\x04", 10, "ZIP"},
        {"ISO media", isoMedia, 36, ""},
        {"ISO media with qt and spaces",
         Box("ftyp", "qt  " + Bytes({0, 0, 0, 0}) + "qt  ") + Box("moov", ""), 0, ""},
        {"ISO media with qt padded",
         Box("ftyp", Brand("qt") + Bytes({0, 0, 0, 0}) + Brand("qt")) + Box("moov", ""), 36, ""},
        {"ISO media, no known compatible brand",
         Box("ftyp", Brand("isom") + Bytes({0, 0, 0, 0}) + Brand("zzzz")), 0, ""},
        {"box of size 0", Bytes({0, 0, 0, 0}) + "ftyp" + Brand("isom"), 0, ""},
        {"box of size 4", Bytes({0, 0, 0, 4}) + "ftyp" + Brand("isom"), 0, ""},
        {"bad box after ftyp",
         Box("ftyp", Brand("isom") + Brand("") + Brand("isom")) + Bytes({0, 0, 0, 3}) + "free", 0,
         ""},
        {"moov before ftyp", Box("moov", "") + isoMedia, 0, ""},
        {"64-bit box size",
         Bytes({0, 0, 0, 1}) + "ftyp" + Bytes({0, 0, 0, 0, 0, 0, 0, 28}) + Brand("isom") +
             Brand("") + Brand("mp42"),
         36, ""},
        {"text", "hello world", 0, ""},
        {"empty", "", 0, ""},
    };
    for (const Case& c : cases) {
        const FileTypeDetection v = FromView(table, c.content);
        const FileTypeDetection s = FromStream(table, c.content);
        EXPECT_EQ(v.id, c.id) << c.what;
        EXPECT_EQ(v.name, c.name) << c.what;
        EXPECT_EQ(s.id, v.id) << c.what;
        EXPECT_EQ(s.name, v.name) << c.what;
    }
}

TEST(FileTypeTable, EmptyAndMappedViews) {
    const FileTypeTable table = FileTypeTable::Build();
    EXPECT_EQ(table.Detect(detail::RawMemoryViewImpl()).id, 0);

    char path[] = "/tmp/file-type-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        detail::MappedMemoryViewImpl empty(fd);
        EXPECT_TRUE(empty.IsValid());
        EXPECT_EQ(empty.GetSize(), 0u);
        EXPECT_EQ(table.Detect(empty).id, 0);
    }
    ASSERT_EQ(write(fd,
                    "\x7f"
                    "ELF....",
                    8),
              8);
    detail::MappedMemoryViewImpl elf(fd);
    EXPECT_EQ(table.Detect(elf).name, "ELF");
    EXPECT_FALSE(detail::MappedMemoryViewImpl(-1).IsValid());
    close(fd);
    unlink(path);
}

// As the service's file judge types a file it holds open: through its descriptor, read at
// the stream's own offsets.
FileTypeDetection FromDescriptor(const FileTypeTable& table, int fd) {
    struct stat status {};
    const uint64_t size = fd >= 0 && ::fstat(fd, &status) == 0 ? uint64_t(status.st_size) : 0;
    Velnor::IO::FileStream file(Velnor::IO::FileStream::Borrowed{fd, size});
    return table.Detect(file);
}

std::string At(size_t offset, std::string magic, size_t size = 0) {
    std::string bytes(std::max(size, offset + magic.size()), 'x');
    bytes.replace(offset, magic.size(), magic);
    return bytes;
}

TEST(FileTypeTable, FilesAreTypedThroughTheirDescriptors) {
    const FileTypeTable table = FileTypeTable::Build();
    const struct {
        const char* name;
        std::string bytes;
        int32_t id;
        const char* typeName;
    } cases[] = {
        {"two-byte MZ file", "MZ", 9, "MS-EXE/DLL"},
        {"[aliases] is mirc ini, never the later tar entry", "[aliases]\nn0=x", 22, "mirc ini"},
        {"tar magic at 257", At(257, "ustar", 1024), 21, "TAR-POSIX"},
        {"tar whose first bytes match an earlier entry", At(257, "ustar", 1024).replace(0, 2, "BM"), 2, "BMP"},
        {"GUID partition table at 512", At(512, "EFI PART", 600), 34, "Disk Image - GUID Partition Table"},
        {"partition magic cut by the end of the file", At(512, "EFI PAR"), 0, ""},
        {"ELF", "\x7f" "ELF\x02\x01\x01", 17, "ELF"},
        {"OLE2", "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 19, "OLE2 container"},
        {"SWF", "FWS\x0a", 31, "SWF (uncompressed)"},
        {"TIFF big endian", std::string("MM\x00\x2a", 4), 2, "TIFF Big Endian"},
        {"ZIP", "PK\x03\x04", 10, "ZIP"},
        {"empty file", "", 0, ""},
        {"plain text", "hello world", 0, ""},
    };
    testing_support::TempFolder dir;
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.WriteFile("f" + std::to_string(n++), c.bytes);
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.name;
        ::lseek(fd.Get(), 3, SEEK_SET);
        const FileTypeDetection found = FromDescriptor(table, fd.Get());
        EXPECT_EQ(found.id, c.id) << c.name;
        EXPECT_EQ(found.name, c.typeName) << c.name;
        EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 3) << c.name << ": the descriptor's position stays";
    }
}

TEST(FileTypeTable, WhatCannotBeReadAsAFileHasNoType) {
    const FileTypeTable table = FileTypeTable::Build();
    testing_support::TempFolder dir;
    EXPECT_EQ(FromDescriptor(table, -1).id, 0);
    const platform::UniqueFd folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(FromDescriptor(table, folder.Get()).id, 0);
    ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    const platform::UniqueFd fifo(::open(dir.Join("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    EXPECT_EQ(FromDescriptor(table, fifo.Get()).id, 0);  // and does not block
}

}  // namespace
}  // namespace Umbrane
