// The magic bytes a content is typed by: rows of an offset, the bytes there (pairs of
// hexadecimal digits), a name and the type id that selects the engine's scan pipeline
// branch. The first row that matches a content gives its type, so the order is part of the
// table. Read by the file-type detection alone (umbrane/file_type.h), which the engine and
// the service's test of what may go to the cloud share.
//
// Two rows hold the same magic at the same offset ("[aliases]" at 0: "mirc ini" and, later,
// "TAR-POSIX-CVE-2012-1419"): the later can never match, and the detection's table leaves
// it out.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Umbrane {

struct FileTypeMagic {
    uint64_t offset;
    std::string_view hex;
    std::string_view name;
    int32_t id;
};

inline constexpr FileTypeMagic kFileTypeMagic[] = {
    {0, "0000000c6a5020200d0a870a", "JPEG2000", 2},
    {0, "000001b3", "MPEG video stream", 1},
    {0, "000001ba", "MPEG sys stream", 1},
    {0, "1f8b", "GZip", 3},
    {0, "23407e5e", "SCRENC", 4},
    {0, "252150532d41646f62652d", "PostScript", 1},
    {0,
     "28546869732066696c65206d75737420626520636f6e76657274656420776974682042696e48"
     "657820342e3029",
     "BinHex", 5},
    {0, "2e524d46", "Real Media File", 1},
    {0, "3e46726f6d20", "Mail", 6},
    {0, "424d", "BMP", 2},
    {0, "425a68", "BZip", 7},
    {0, "446174653a20", "Mail", 6},
    {0, "44656c6976657265642d546f3a20", "Mail", 6},
    {0, "44656c69766572792d646174653a20", "Mail", 6},
    {0, "456e76656c6f70652d746f3a20", "Mail", 6},
    {0, "466f723a20", "Eserv mail", 6},
    {0, "46726f6d20", "MBox", 6},
    {0, "46726f6d3a20", "Exim mail", 6},
    {0, "474946", "GIF", 2},
    {0, "48692e20546869732069732074686520716d61696c2d73656e64", "Qmail bounce", 6},
    {0, "494433", "MP3", 1},
    {0, "49545346", "MS CHM", 8},
    {0, "4d5a", "MS-EXE/DLL", 9},
    {0, "4d6573736167652d49443a20", "Mail", 6},
    {0, "4d6573736167652d49643a20", "Mail", 6},
    {0, "4f676753", "Ogg Stream", 1},
    {0, "504b0304", "ZIP", 10},
    {0, "504b3030504b0304", "ZIP", 10},
    {0, "52494646", "RIFF", 11},
    {0, "52494658", "RIFX", 11},
    {0, "52617221", "RAR", 12},
    {0, "52656365697665643a20", "Raw mail", 6},
    {0, "52657475726e2d506174683a20", "Maildir", 6},
    {0, "52657475726e2d706174683a20", "Maildir", 6},
    {0, "535a4444", "compress.exed", 13},
    {0, "5375626a6563743a20", "Mail", 6},
    {0, "546f3a20", "Mail", 6},
    {0, "582d4170706172656e746c792d546f3a20", "Mail", 6},
    {0, "582d455653", "EVS mail", 6},
    {0, "582d456e76656c6f70652d46726f6d3a20", "Mail", 6},
    {0, "582d4f726967696e616c2d546f3a20", "Mail", 6},
    {0, "582d5265616c2d546f3a20", "Mail", 6},
    {0, "582d53696576653a20", "Mail", 6},
    {0, "582d53796d616e7465632d", "Symantec", 6},
    {0, "582d5549444c3a20", "Mail", 6},
    {0, "60ea", "ARJ", 14},
    {0, "626567696e20", "UUencoded", 15},
    {0, "763a0a52656365697665643a20", "VPOP3 Mail (UNIX)", 6},
    {0, "763a0d0a52656365697665643a20", "VPOP3 Mail (DOS)", 6},
    {0, "789f3e22", "TNEF", 16},
    {0, "7f454c46", "ELF", 17},
    {0, "89504e47", "PNG", 2},
    {0, "b6b9acaefeffffff", "CryptFF", 18},
    {0, "d0cf11e0a1b11ae1", "OLE2 container", 19},
    {0, "ffd8ff", "JPEG", 2},
    {0, "fffb90", "MP3", 1},
    {0, "5349502d48495420285349502f48", "SIP log", 1},
    {0, "7b5c727466", "RTF", 20},
    {257, "7573746172", "TAR-POSIX", 21},
    {0, "5b616c69617365735d", "mirc ini", 22},
    {0, "cefaedfe", "Mach-O LE", 23},
    {0, "cffaedfe", "Mach-O LE 64-bit", 23},
    {0, "feedface", "Mach-O BE", 23},
    {0, "feedfacf", "Mach-O BE 64-bit", 23},
    {0, "cafebabe", "Universal Binary/Java Bytecode", 24},
    {0, "377abcaf271c", "7zip", 25},
    {0, "52656365697665642d5350463a20", "Mail file", 6},
    {0, "303730373031", "CPIO NEWC", 26},
    {0, "303730373032", "CPIO CRC", 27},
    {0, "303730373037", "CPIO ODC", 28},
    {0, "71c7", "CPIO OLD BINARY BE", 29},
    {0, "c771", "CPIO OLD BINARY LE", 29},
    {0, "255044462d", "PDF document", 30},
    {0, "53594d430100", "SYM DATFILE", 1},
    {0, "377f0682002de218", "SQLite WAL", 1},
    {0, "377f0683002de218", "SQLite WAL", 1},
    {0, "53514c69746520666f726d6174203300", "SQLite database", 1},
    {0, "d9d505f920a163d7", "SQLite journal", 1},
    {0, "5a5753", "SWF (LZMA compressed)", 31},
    {0, "435753", "SWF (zlib compressed)", 31},
    {0, "465753", "SWF (uncompressed)", 31},
    {0, "4d53434600000000", "MS CAB", 32},
    {0, "5b616c69617365735d", "TAR-POSIX-CVE-2012-1419", 21},
    {0, "78617221", "XAR container file", 33},
    {512, "4546492050415254", "Disk Image - GUID Partition Table", 34},
    {0, "7b20224d61676963223a2022434c414d4a534f4e763022", "Internal properties", 35},
    {0, "49492a00", "TIFF Little Endian", 2},
    {0, "4d4d", "TIFF Big Endian", 2},
};

// Whether an earlier row of the table holds the same magic at the same offset, so that the
// row at `index` can never match.
constexpr bool ShadowedMagic(std::span<const FileTypeMagic> rows, size_t index) {
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (rows[earlier].offset == rows[index].offset && rows[earlier].hex == rows[index].hex)
            return true;
    }
    return false;
}

}  // namespace Umbrane
