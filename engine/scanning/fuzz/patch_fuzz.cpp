// Reads the input as a patch manifest (first byte even) or applies it as a diff to a small
// fixed file (first byte odd). The CRC at bytes 4 to 7 is renewed first so that the
// fuzzer gets past it to the entries, the varints and the bzip2 streams.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "umbrane/cryptography/crc32c.h"
#include "umbrane/data/bytes.h"
#include "umbrane/patch/patch.h"

namespace {

// The folder of the run, removed with everything in it when the program ends.
struct RunFolder {
    std::filesystem::path path;
    RunFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "patch-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path& Folder() {
    static const RunFolder folder;
    return folder.path;
}

void Write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

std::u16string Wide(const std::filesystem::path& p) { return platform::FromUtf8(p.string()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool manifest = (data[0] & 1) == 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    // The old file is made to be what the diff expects (up to a size), so that the fuzzer
    // need not guess its CRC.
    std::vector<uint8_t> old_file;
    if (!manifest && bytes.size() >= 8) {
        Umbrane::Data::ByteCursor cursor(std::span<const uint8_t>(bytes).subspan(8));
        auto old_size = cursor.Leb128(Umbrane::Data::kLeb128Max64);
        if (old_size && *old_size <= 4096 && cursor.Remaining() >= 4) {
            static const char kText[] = "The quick brown fox jumps over the lazy dog. 0123456789";
            for (size_t i = 0; i < *old_size; ++i)
                old_file.push_back(kText[i % (sizeof kText - 1)]);
            Umbrane::Data::StoreLE(
                bytes.data() + 8 + cursor.Position(),
                Umbrane::Cryptography::Crc32CUpdate(old_file.data(), old_file.size(), 0), 4);
        }
    }
    if (bytes.size() >= 8)
        Umbrane::Data::StoreLE(
            bytes.data() + 4,
            Umbrane::Cryptography::Crc32CUpdate(bytes.data() + 8, bytes.size() - 8, 0), 4);
    const auto& folder = Folder();
    if (manifest) {
        Write(folder / "patch.manifest", bytes.data(), bytes.size());
        Umbrane::Patch::ReadManifest(Wide(folder / "patch.manifest"));
        return 0;
    }
    Write(folder / "old", old_file.data(), old_file.size());
    Write(folder / "diff", bytes.data(), bytes.size());
    Umbrane::Patch::ApplyDiff(Wide(folder / "old"), Wide(folder / "diff"), Wide(folder / "new"));
    std::filesystem::remove(folder / "new");
    return 0;
}
