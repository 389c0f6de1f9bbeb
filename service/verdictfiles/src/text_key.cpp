#include "velnor/verdictfiles/text_key.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "velnor/globalization/globalization.h"
#include "platform/text.h"
#include "umbrane/hash.h"
#include "velnor/engine/hash_algorithm.h"

namespace Velnor::VerdictFiles {

namespace {

// The calling thread's engine MD5 object from `engine`, made at its first key (null while
// the engine is not available). Keys are made per packet and per file open: a new engine
// object per key (a COM object, the library's lock, a digest context) cost more than the
// digest itself. A loaded engine library stays loaded for the life of the process, so the
// object may too; a key from another library makes the thread's object anew.
Velnor::Service::HashAlgorithm* ThreadMd5(Velnor::Engine::EngineLibrary& engine) {
    thread_local std::unique_ptr<Velnor::Service::HashAlgorithm> md5;
    thread_local Umbrane::CreateInstanceFunction madeBy = nullptr;
    const Umbrane::CreateInstanceFunction create = engine.CreateInstance();
    if (!md5 || madeBy != create) {
        md5.reset();
        madeBy = nullptr;
        auto object = Velnor::Service::HashAlgorithm::CreateEngineHash(engine, &Umbrane::IMD5::kIid);
        if (object) {
            md5 = Velnor::Service::HashAlgorithm::FromEngineObject(object.Get());
            madeBy = create;
        }
    }
    return md5.get();
}

}  // namespace

std::optional<TextKey> HashUtf8Text(Velnor::Engine::EngineLibrary& engine, std::string_view utf8) {
    if (utf8.empty()) return std::nullopt;
    try {
        Velnor::Service::HashAlgorithm* md5 = ThreadMd5(engine);
        if (md5 == nullptr) return std::nullopt;
        md5->Initialize();
        md5->HashCore(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
        const std::vector<uint8_t> digest = md5->HashFinal();
        if (digest.size() != 16) return std::nullopt;
        TextKey key{};
        std::memcpy(key.data() + 16, digest.data(), 16);
        return key;
    } catch (const Velnor::Engine::HashFailure&) {
        return std::nullopt;
    }
}

std::optional<TextKey> HashCaseFoldedPath(Velnor::Engine::EngineLibrary& engine,
                                          std::u16string_view text, bool foldCase) {
    if (text.empty()) return std::nullopt;
    if (!foldCase) return HashUtf8Text(engine, platform::ToUtf8(text));
    const std::u16string upper = Kestrin::Globalization::TextInfo::ToUpper(
        Kestrin::Globalization::CultureInfo::SystemDefault(), text);
    if (upper.empty()) return std::nullopt;  // the mapping failed
    return HashUtf8Text(engine, platform::ToUtf8(upper));
}

std::optional<TextKey> HashCaseFoldedBytes(Velnor::Engine::EngineLibrary& engine,
                                           std::string_view text) {
    // A host name is ASCII but for a rare label: upper-cased and digested as it stands, with
    // no UTF-16 text made and converted back per name.
    std::string upper;
    if (Kestrin::Globalization::TextInfo::ToUpperAscii(Kestrin::Globalization::CultureInfo::SystemDefault(), text,
                                                       upper))
        return HashUtf8Text(engine, upper);
    std::u16string wide(text.size(), u'\0');
    std::copy(text.begin(), text.end(), wide.begin());
    return HashCaseFoldedPath(engine, wide);
}

}  // namespace Velnor::VerdictFiles
