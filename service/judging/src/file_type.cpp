#include "velnor/judging/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrin/string_util.h"
#include "velnor/judging/file_open.h"

namespace Velnor::Protection {

FileTypeTable::FileTypeTable() {
    Add(0, "0000000c6a5020200d0a870a", "JPEG2000", 2);
    Add(0, "000001b3", "MPEG video stream", 1);
    Add(0, "000001ba", "MPEG sys stream", 1);
    Add(0, "1f8b", "GZip", 3);
    Add(0, "23407e5e", "SCRENC", 4);
    Add(0, "252150532d41646f62652d", "PostScript", 1);
    Add(0, "28546869732066696c65206d75737420626520636f6e76657274656420776974682042696e48657820342e3029", "BinHex", 5);
    Add(0, "2e524d46", "Real Media File", 1);
    Add(0, "3e46726f6d20", "Mail", 6);
    Add(0, "424d", "BMP", 2);
    Add(0, "425a68", "BZip", 7);
    Add(0, "446174653a20", "Mail", 6);
    Add(0, "44656c6976657265642d546f3a20", "Mail", 6);
    Add(0, "44656c69766572792d646174653a20", "Mail", 6);
    Add(0, "456e76656c6f70652d746f3a20", "Mail", 6);
    Add(0, "466f723a20", "Eserv mail", 6);
    Add(0, "46726f6d20", "MBox", 6);
    Add(0, "46726f6d3a20", "Exim mail", 6);
    Add(0, "474946", "GIF", 2);
    Add(0, "48692e20546869732069732074686520716d61696c2d73656e64", "Qmail bounce", 6);
    Add(0, "494433", "MP3", 1);
    Add(0, "49545346", "MS CHM", 8);
    Add(0, "4d5a", "MS-EXE/DLL", 9);
    Add(0, "4d6573736167652d49443a20", "Mail", 6);
    Add(0, "4d6573736167652d49643a20", "Mail", 6);
    Add(0, "4f676753", "Ogg Stream", 1);
    Add(0, "504b0304", "ZIP", 10);
    Add(0, "504b3030504b0304", "ZIP", 10);
    Add(0, "52494646", "RIFF", 11);
    Add(0, "52494658", "RIFX", 11);
    Add(0, "52617221", "RAR", 12);
    Add(0, "52656365697665643a20", "Raw mail", 6);
    Add(0, "52657475726e2d506174683a20", "Maildir", 6);
    Add(0, "52657475726e2d706174683a20", "Maildir", 6);
    Add(0, "535a4444", "compress.exed", 13);
    Add(0, "5375626a6563743a20", "Mail", 6);
    Add(0, "546f3a20", "Mail", 6);
    Add(0, "582d4170706172656e746c792d546f3a20", "Mail", 6);
    Add(0, "582d455653", "EVS mail", 6);
    Add(0, "582d456e76656c6f70652d46726f6d3a20", "Mail", 6);
    Add(0, "582d4f726967696e616c2d546f3a20", "Mail", 6);
    Add(0, "582d5265616c2d546f3a20", "Mail", 6);
    Add(0, "582d53696576653a20", "Mail", 6);
    Add(0, "582d53796d616e7465632d", "Symantec", 6);
    Add(0, "582d5549444c3a20", "Mail", 6);
    Add(0, "60ea", "ARJ", 14);
    Add(0, "626567696e20", "UUencoded", 15);
    Add(0, "763a0a52656365697665643a20", "VPOP3 Mail (UNIX)", 6);
    Add(0, "763a0d0a52656365697665643a20", "VPOP3 Mail (DOS)", 6);
    Add(0, "789f3e22", "TNEF", 16);
    Add(0, "7f454c46", "ELF", 17);
    Add(0, "89504e47", "PNG", 2);
    Add(0, "b6b9acaefeffffff", "CryptFF", 18);
    Add(0, "d0cf11e0a1b11ae1", "OLE2 container", 19);
    Add(0, "ffd8ff", "JPEG", 2);
    Add(0, "fffb90", "MP3", 1);
    Add(0, "5349502d48495420285349502f48", "SIP log", 1);
    Add(0, "7b5c727466", "RTF", 20);
    Add(257, "7573746172", "TAR-POSIX", 21);
    Add(0, "5b616c69617365735d", "mirc ini", 22);
    Add(0, "cefaedfe", "Mach-O LE", 23);
    Add(0, "cffaedfe", "Mach-O LE 64-bit", 23);
    Add(0, "feedface", "Mach-O BE", 23);
    Add(0, "feedfacf", "Mach-O BE 64-bit", 23);
    Add(0, "cafebabe", "Universal Binary/Java Bytecode", 24);
    Add(0, "377abcaf271c", "7zip", 25);
    Add(0, "52656365697665642d5350463a20", "Mail file", 6);
    Add(0, "303730373031", "CPIO NEWC", 26);
    Add(0, "303730373032", "CPIO CRC", 27);
    Add(0, "303730373037", "CPIO ODC", 28);
    Add(0, "71c7", "CPIO OLD BINARY BE", 29);
    Add(0, "c771", "CPIO OLD BINARY LE", 29);
    Add(0, "255044462d", "PDF document", 30);
    Add(0, "53594d430100", "SYM DATFILE", 1);
    Add(0, "377f0682002de218", "SQLite WAL", 1);
    Add(0, "377f0683002de218", "SQLite WAL", 1);
    Add(0, "53514c69746520666f726d6174203300", "SQLite database", 1);
    Add(0, "d9d505f920a163d7", "SQLite journal", 1);
    Add(0, "5a5753", "SWF (LZMA compressed)", 31);
    Add(0, "435753", "SWF (zlib compressed)", 31);
    Add(0, "465753", "SWF (uncompressed)", 31);
    Add(0, "4d53434600000000", "MS CAB", 32);
    Add(0, "5b616c69617365735d", "TAR-POSIX-CVE-2012-1419", 21);
    Add(0, "78617221", "XAR container file", 33);
    Add(512, "4546492050415254", "Disk Image - GUID Partition Table", 34);
    Add(0, "7b20224d61676963223a2022434c414d4a534f4e763022", "Internal properties", 35);
    Add(0, "49492a00", "TIFF Little Endian", 2);
    Add(0, "4d4d", "TIFF Big Endian", 2);
}

const FileTypeTable& FileTypeTable::Standard() {
    static const FileTypeTable table;
    return table;
}

void FileTypeTable::Add(int64_t offset, std::string_view magicHex, std::string name,
                        int32_t typeId) {
    FileTypeEntry entry;
    entry.offset = offset;
    entry.name = std::move(name);
    entry.typeId = typeId;
    // A text that does not convert leaves the magic empty.
    Kestrin::StringUtil::FromHex(magicHex, entry.magic);
    const int64_t end = offset + static_cast<int64_t>(entry.magic.size());
    if (entries_.empty()) {
        windowStart_ = offset;
        windowEnd_ = end;
    } else {
        windowStart_ = std::min(windowStart_, offset);
        windowEnd_ = std::max(windowEnd_, end);
    }
    entries_.push_back(std::move(entry));
}

FileTypeMatch FileTypeTable::Match(std::span<const uint8_t> header) const {
    const int64_t limit = windowStart_ + static_cast<int64_t>(header.size());
    for (const FileTypeEntry& entry : entries_) {
        // An empty magic would match anything; it stands for a text that did not convert.
        if (entry.magic.empty()) continue;
        if (entry.offset < windowStart_ || entry.offset >= limit) continue;
        if (entry.offset + static_cast<int64_t>(entry.magic.size()) > limit) continue;
        if (std::memcmp(header.data() + (entry.offset - windowStart_), entry.magic.data(),
                        entry.magic.size()) == 0) {
            return {entry.typeId, entry.name};
        }
    }
    return {};
}

FileTypeMatch FileTypeTable::MatchFile(const std::string& nativePath) const {
    OpenedFile file = OpenForInspection(nativePath);
    if (!file.readable) return {};
    std::vector<uint8_t> header(static_cast<size_t>(windowEnd_ - windowStart_), 0);
    size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ::pread(file.readable.Get(), header.data() + done,
                                  header.size() - done, windowStart_ + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;  // the rest of the window stays zero
        done += static_cast<size_t>(n);
    }
    return Match(header);
}

}  // namespace Velnor::Protection
