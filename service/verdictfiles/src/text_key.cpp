#include "velnor/verdictfiles/text_key.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "velnor/globalization/globalization.h"
#include "platform/text.h"
#include "umbrane/hash.h"
#include "velnor/service/hash_algorithm.h"

namespace Velnor::VerdictFiles {

namespace {

// The calling thread's engine MD5 object, made at its first key (null while the engine is
// not available). Keys are made per packet and per file open: a new engine object per key
// (a COM object, the library's lock, a digest context) cost more than the digest itself.
// The engine library stays loaded for the life of the process, so the object may too.
Velnor::Service::HashAlgorithm* ThreadMd5() {
    thread_local std::unique_ptr<Velnor::Service::HashAlgorithm> md5;
    if (!md5) {
        auto engine = Velnor::Service::HashAlgorithm::CreateEngineHash(&Umbrane::IMD5::kIid);
        if (engine) md5 = Velnor::Service::HashAlgorithm::FromEngineObject(engine.Get());
    }
    return md5.get();
}

}  // namespace

std::optional<TextKey> HashUtf8Text(std::string_view utf8) {
    if (utf8.empty()) return std::nullopt;
    try {
        Velnor::Service::HashAlgorithm* md5 = ThreadMd5();
        if (md5 == nullptr) return std::nullopt;
        md5->Initialize();
        md5->HashCore(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
        const std::vector<uint8_t> digest = md5->HashFinal();
        if (digest.size() != 16) return std::nullopt;
        TextKey key{};
        std::memcpy(key.data() + 16, digest.data(), 16);
        return key;
    } catch (const Kestrin::Cryptography::HashFailure&) {
        return std::nullopt;
    }
}

std::optional<TextKey> HashCaseFoldedPath(std::u16string_view text, bool foldCase) {
    if (text.empty()) return std::nullopt;
    if (!foldCase) return HashUtf8Text(platform::ToUtf8(text));
    const std::u16string upper = Kestrin::Globalization::TextInfo::ToUpper(
        Kestrin::Globalization::CultureInfo::SystemDefault(), text);
    if (upper.empty()) return std::nullopt;  // the mapping failed
    return HashUtf8Text(platform::ToUtf8(upper));
}

std::optional<TextKey> HashCaseFoldedBytes(std::string_view text) {
    // A host name is ASCII but for a rare label: upper-cased and digested as it stands, with
    // no UTF-16 text made and converted back per name.
    std::string upper;
    if (Kestrin::Globalization::TextInfo::ToUpperAscii(Kestrin::Globalization::CultureInfo::SystemDefault(), text,
                                                       upper))
        return HashUtf8Text(upper);
    std::u16string wide(text.size(), u'\0');
    std::copy(text.begin(), text.end(), wide.begin());
    return HashCaseFoldedPath(wide);
}

}  // namespace Velnor::VerdictFiles
