#include "velnor/verdictfiles/table_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace Velnor::VerdictFiles::TableFile {

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    PutLittleEndian(bytes, value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetLittleEndian(p, 4)); }

void PutGuid(std::vector<uint8_t>& out, const GUID& guid) {
    PutU32(out, guid.Data1);
    out.push_back(static_cast<uint8_t>(guid.Data2));
    out.push_back(static_cast<uint8_t>(guid.Data2 >> 8));
    out.push_back(static_cast<uint8_t>(guid.Data3));
    out.push_back(static_cast<uint8_t>(guid.Data3 >> 8));
    out.insert(out.end(), guid.Data4, guid.Data4 + 8);
}

std::string ErrnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::vector<uint8_t> Encode(const GUID& guid, size_t recordSize, size_t keySize,
                            const Contents& contents) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + contents.records.size() + contents.keySlots.size() * (keySize + 4) +
                contents.freeSlots.size() * 4);
    out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
    PutGuid(out, guid);
    out.push_back(static_cast<uint8_t>(keySize));
    PutU32(out, contents.slots);
    PutU32(out, static_cast<uint32_t>(contents.freeSlots.size()));
    out.insert(out.end(), contents.records.begin(), contents.records.end());
    for (size_t i = 0; i < contents.keySlots.size(); ++i) {
        out.insert(out.end(), contents.keys.begin() + static_cast<ptrdiff_t>(i * keySize),
                   contents.keys.begin() + static_cast<ptrdiff_t>((i + 1) * keySize));
        PutU32(out, contents.keySlots[i]);
    }
    for (uint32_t slot : contents.freeSlots) PutU32(out, slot);
    (void)recordSize;
    return out;
}

bool Decode(std::span<const uint8_t> bytes, const GUID& guid, size_t recordSize,
            size_t keySize, Contents& contents, std::string& error) {
    if (bytes.size() < kHeaderSize) {
        error = "short header";
        return false;
    }
    const uint8_t* p = bytes.data();
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        error = "wrong magic";
        return false;
    }
    std::vector<uint8_t> expected;
    PutGuid(expected, guid);
    if (std::memcmp(p + 8, expected.data(), 16) != 0) {
        error = "another table's GUID";
        return false;
    }
    if (p[24] != keySize) {
        error = "key size " + std::to_string(p[24]) + " instead of " + std::to_string(keySize);
        return false;
    }
    const uint64_t n = GetU32(p + 25);
    const uint64_t f = GetU32(p + 29);
    if (f > n) {
        error = "more free slots than slots";
        return false;
    }
    // Each term is below 2^32 x 2^8, so the sum cannot overflow 64 bits.
    const uint64_t recordBytes = n * recordSize;
    const uint64_t indexBytes = (n - f) * (keySize + 4);
    const uint64_t freeBytes = f * 4;
    const uint64_t needed = kHeaderSize + recordBytes + indexBytes + freeBytes;
    if (needed > bytes.size()) {
        error = "file of " + std::to_string(bytes.size()) + " bytes shorter than the " +
                std::to_string(needed) + " its header promises";
        return false;
    }

    contents.slots = static_cast<uint32_t>(n);
    const uint8_t* at = p + kHeaderSize;
    contents.records.assign(at, at + recordBytes);
    at += recordBytes;
    contents.keys.clear();
    contents.keys.reserve(static_cast<size_t>((n - f) * keySize));
    contents.keySlots.clear();
    contents.keySlots.reserve(static_cast<size_t>(n - f));
    std::vector<bool> named(static_cast<size_t>(n), false);
    auto claim = [&](uint32_t slot) {
        if (slot >= n) {
            error = "slot " + std::to_string(slot) + " outside the table of " +
                    std::to_string(n);
            return false;
        }
        if (named[slot]) {
            error = "slot " + std::to_string(slot) + " named twice";
            return false;
        }
        named[slot] = true;
        return true;
    };
    for (uint64_t i = 0; i < n - f; ++i) {
        const uint32_t slot = GetU32(at + keySize);
        if (!claim(slot)) return false;
        contents.keys.insert(contents.keys.end(), at, at + keySize);
        contents.keySlots.push_back(slot);
        at += keySize + 4;
    }
    contents.freeSlots.clear();
    contents.freeSlots.reserve(static_cast<size_t>(f));
    for (uint64_t i = 0; i < f; ++i) {
        const uint32_t slot = GetU32(at);
        if (!claim(slot)) return false;
        contents.freeSlots.push_back(slot);
        at += 4;
    }
    return true;
}

bool WriteAtomically(const std::string& path, std::span<const uint8_t> bytes,
                     std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temporary = path + ".XXXXXX";
    platform::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error = ErrnoText("create temporary file", errno);
        return false;
    }
    auto fail = [&](const char* what) {
        error = ErrnoText(what, errno);
        ::unlink(temporary.c_str());
        return false;
    };
    if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.Get()) != 0) return fail("sync");
    if (::close(fd.Release()) != 0) return fail("close");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename");
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.Get());
    return true;
}

bool ReadWhole(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
               std::string& error) {
    error.clear();
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT) error = ErrnoText("open", errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        error = ErrnoText("stat", errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        error = "file of " + std::to_string(st.st_size) + " bytes is larger than any table";
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ErrnoText("read", errno);
            return false;
        }
        if (n == 0) break;  // shortened while being read: decode what is there
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return true;
}

}  // namespace Velnor::VerdictFiles::TableFile
