// Scans the input as an archive through the real 7-Zip library: the format the file-type
// table detects, else one chosen by the first byte, so that every handler the step opens
// gets input. Members that are archives are scanned in turn up to a small depth. After each
// input, nothing but the input may have been written under the run's root.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/unique_fd.h"
#include "umbrane/archive_scan.h"
#include "umbrane/file_type.h"
#include "umbrane/memory_view.h"

namespace {

namespace fs = std::filesystem;

// The root folder of the run, removed with everything in it when the program ends.
struct RunRoot {
    fs::path path;
    RunRoot() {
        std::string pattern = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("VELNOR_ROOT", pattern.c_str(), 1);
        path = pattern;
    }
    ~RunRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& Root() {
    static const RunRoot root;
    return root.path;
}

const Umbrane::FileTypeTable& Types() {
    static const Umbrane::FileTypeTable table = Umbrane::FileTypeTable::Build();
    return table;
}

const GUID* FormatOf(const std::string& bytes) {
    Umbrane::detail::RawMemoryViewImpl view(bytes.data(), bytes.size());
    return Umbrane::ArchiveFormatOfType(Types().Detect(view).id);
}

void ScanSource(const SevenZipArchive::ArchiveSource& source, const GUID& format, uint64_t depth,
                SevenZipArchive::ExtractTotals& totals) {
    static const Umbrane::ArchiveScanSettings settings = [] {
        Umbrane::ArchiveScanSettings s;
        s.maxDepth = 2;
        s.maxMembers = 64;
        s.maxTotalBytes = 8 << 20;
        return s;
    }();
    Umbrane::ScanArchiveMembers(
        format, source, depth, settings, totals, {}, [&totals](const Umbrane::ArchiveMember& m) {
            std::string bytes(m.content.size, '\0');
            SevenZipArchive::ArchiveSource inner;
            if (m.content.bytes != nullptr) {
                bytes.assign(m.content.bytes->begin(), m.content.bytes->end());
                inner.bytes = *m.content.bytes;
            } else {
                if (::pread(m.content.fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
                    std::abort();
                }
                inner.fd = m.content.fd;
            }
            if (const GUID* format = FormatOf(bytes)) ScanSource(inner, *format, m.depth, totals);
        });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const GUID kFormats[] = {
        SevenZipArchive::Format::kGZip,     SevenZipArchive::Format::kBZip2,
        SevenZipArchive::Format::kZip,      SevenZipArchive::Format::kRar,
        SevenZipArchive::Format::kArj,      SevenZipArchive::Format::kTar,
        SevenZipArchive::Format::kSevenZip, SevenZipArchive::Format::kCab,
        SevenZipArchive::Format::kXar,      SevenZipArchive::Format::kGpt,
    };
    if (size == 0) return 0;
    const fs::path input = Root() / "input";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const GUID* format = FormatOf(bytes);
    const platform::UniqueFd file(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) std::abort();
    SevenZipArchive::ArchiveSource source;
    source.fd = file.Get();
    SevenZipArchive::ExtractTotals totals;
    ScanSource(source, format ? *format : kFormats[data[0] % 10], 0, totals);

    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
        if (!entry.is_directory() && entry.path() != input) std::abort();
    }
    return 0;
}
