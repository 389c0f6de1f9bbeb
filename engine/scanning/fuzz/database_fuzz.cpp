// Opens the input as a database file and looks keys up in it. The digest is renewed first
// so that the fuzzer gets past it to the index, page and metadata decoding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"

namespace F = Umbrane::Data::Format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Umbrane::Data;
    DecodePage(std::span<const uint8_t>(data, size));

    std::vector<uint8_t> file(data, data + size);
    if (file.size() >= F::kHeaderSize) {
        Umbrane::Cryptography::MD5 md5;
        md5.TransformBlock(file.data(), F::kDigestAt);
        auto digest = md5.TransformFinalBlock(file.data() + F::kInfoAt, file.size() - F::kInfoAt);
        std::memcpy(file.data() + F::kDigestAt, digest.data(), digest.size());
    }
    platform::UniqueFd fd(::memfd_create("database", MFD_CLOEXEC));
    if (!fd || ::write(fd.Get(), file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        return 0;
    DatabaseReader reader;
    if (!reader.Open(std::move(fd))) return 0;
    reader.ReadMetadata();
    for (uint32_t page = 0; page < 4; ++page) reader.ReadPage(page);
    // Keys from the input itself: with luck one is a stored key.
    size_t width = reader.IndexCount() ? reader.KeyWidth(0) : 16;
    for (size_t at = 0; at + width <= size && at < 4096; at += 1 + at / 4) {
        try {
            reader.Find(Blob(data + at, width));
        } catch (const std::out_of_range&) {
        } catch (const std::overflow_error&) {
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
