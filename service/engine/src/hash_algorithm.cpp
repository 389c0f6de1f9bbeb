#include "velnor/engine/hash_algorithm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kestrin/string_util.h"
#include "platform/text.h"
#include "velnor/io/stream.h"

namespace Kestrin::Cryptography {

// The whole-input loop shared by stream hashing and descriptor hashing.
template <class Read>
std::vector<uint8_t> HashAlgorithm::ComputeBlocks(Read read) {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> buffer(static_cast<uint8_t*>(std::aligned_alloc(32, kReadSize)));
    if (!buffer) throw std::bad_alloc();
    std::memset(buffer.get(), 0, kReadSize);
    return DigestAll(buffer.get(), kReadSize, [&](uint8_t* block, uint64_t size) {
        const int64_t n = read(block, size);
        if (n < 0) throw Velnor::Engine::HashFailure("The content could not be read.");
        return n;
    });
}

std::vector<uint8_t> HashAlgorithm::ComputeHash(Velnor::IO::Stream& stream) {
    return ComputeBlocks([&](uint8_t* buffer, uint64_t size) -> int64_t {
        return static_cast<int64_t>(stream.Read(buffer, size));
    });
}

}  // namespace Kestrin::Cryptography

namespace Velnor::Service {

using platform::com::ComPtr;
using Velnor::Engine::EngineLibrary;
using Velnor::Engine::HashFailure;

namespace {

int32_t EngineHashSize(Umbrane::IHashAlgorithm& engine) {
    int32_t size = 0;
    if (FAILED(engine.GetHashSize(&size)) || size <= 0) {
        throw HashFailure("The engine's hash object gave no digest size.");
    }
    return size;
}

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw HashFailure(what);
}

}  // namespace

ComPtr<Umbrane::IHashAlgorithm> HashAlgorithm::CreateEngineHash(EngineLibrary& engine,
                                                                 const GUID* classId) {
    const auto create = engine.CreateInstance();
    if (create == nullptr || classId == nullptr) return nullptr;
    void* object = nullptr;
    const HRESULT hr = create(classId, &Umbrane::IHashAlgorithm::kIid, &object);
    auto hash =
        ComPtr<Umbrane::IHashAlgorithm>::Attach(static_cast<Umbrane::IHashAlgorithm*>(object));
    // An object handed out together with a failure is released here, not used.
    if (FAILED(hr)) return nullptr;
    return hash;
}

HashAlgorithm::HashAlgorithm(EngineLibrary& engine, const GUID& classId)
    : engine_(CreateEngineHash(engine, &classId)) {
    if (!engine_) throw HashFailure("The engine's hash object is not available.");
    hashSize_ = EngineHashSize(*engine_);
}

HashAlgorithm::HashAlgorithm(ComPtr<Umbrane::IHashAlgorithm> engine) : engine_(std::move(engine)) {
    hashSize_ = EngineHashSize(*engine_);
}

std::unique_ptr<HashAlgorithm> HashAlgorithm::FromEngineObject(Umbrane::IHashAlgorithm* object) {
    if (object == nullptr) throw std::invalid_argument("No engine hash object was given.");
    return std::unique_ptr<HashAlgorithm>(
        new HashAlgorithm(ComPtr<Umbrane::IHashAlgorithm>(object)));
}

void HashAlgorithm::Initialize() {
    Check(engine_->Initialize(), "The digest could not be started.");
}

void HashAlgorithm::HashCore(const uint8_t* data, uint64_t count) {
    static const uint8_t kNothing = 0;  // the engine refuses a null pointer even for 0 bytes
    Check(engine_->TransformBlock(count == 0 ? &kNothing : data, count),
          "The engine refused the bytes to hash.");
}

std::vector<uint8_t> HashAlgorithm::HashFinal() {
    SAFEARRAY* array = nullptr;
    const HRESULT hr = engine_->TransformFinalBlock(&array);
    platform::com::UniqueSafeArray owned(array);
    Check(hr, "The digest could not be finished.");
    VARTYPE vt = VT_EMPTY;
    if (!array || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_UI1) {
        throw HashFailure("The engine's digest is not an array of bytes.");
    }
    const auto bytes = platform::com::ByteArrayView(array);
    return {bytes.begin(), bytes.end()};
}

std::optional<std::u16string> ComputeSha256(EngineLibrary& engine, std::u16string_view text) {
    try {
        SHA256HashAlgorithm hash(engine);
        hash.Initialize();
        // UTF-16LE: the code units' own bytes on this little-endian machine.
        hash.HashCore(reinterpret_cast<const uint8_t*>(text.data()), text.size() * 2);
        return Kestrin::StringUtil::ToHexUpper(hash.HashFinal());
    } catch (const HashFailure&) {
        return std::nullopt;
    }
}

namespace {

// Reads the file descriptor from its own offset, or with pread from its start (leaving the
// offset alone); a read error is a failure, not an end.
class DescriptorMd5 : public MD5HashAlgorithm {
  public:
    using MD5HashAlgorithm::MD5HashAlgorithm;
    enum class From { Offset, Start };
    std::vector<uint8_t> Hash(int fd, From from) {
        uint64_t at = 0;
        return ComputeBlocks([fd, from, &at](uint8_t* buffer, uint64_t size) -> int64_t {
            ssize_t n;
            do {
                n = from == From::Start ? pread(fd, buffer, size, static_cast<off_t>(at))
                                        : read(fd, buffer, size);
            } while (n < 0 && errno == EINTR);
            if (n > 0) at += static_cast<uint64_t>(n);
            return n;
        });
    }
};

}  // namespace

std::optional<std::u16string> ComputeMd5OfHandle(EngineLibrary& engine, platform::UniqueFd file) {
    if (!file) return std::nullopt;
    try {
        DescriptorMd5 hash(engine);
        return Kestrin::StringUtil::ToHexUpper(hash.Hash(file.Get(), DescriptorMd5::From::Offset));
    } catch (const HashFailure&) {
        return std::nullopt;
    }
}

std::optional<std::u16string> ComputeMd5OfOpenFile(EngineLibrary& engine, int fd) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    try {
        DescriptorMd5 hash(engine);
        return Kestrin::StringUtil::ToHexUpper(hash.Hash(fd, DescriptorMd5::From::Start));
    } catch (const HashFailure&) {
        return std::nullopt;
    }
}

std::optional<std::u16string> ComputeFileMd5(EngineLibrary& engine, std::u16string_view path) {
    // O_NONBLOCK so that opening a FIFO cannot hang; it is refused below anyway.
    const platform::UniqueFd file(
        open(platform::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return std::nullopt;
    return ComputeMd5OfOpenFile(engine, file.Get());
}

}  // namespace Velnor::Service
