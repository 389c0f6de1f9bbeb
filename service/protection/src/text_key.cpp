#include "text_key.h"

#include <cstring>
#include <vector>

#include "kestrin/globalization.h"
#include "platform/text.h"
#include "umbrane/hash.h"
#include "velnor/service/hash_algorithm.h"

namespace Velnor::Protection {

std::optional<TextKey> HashUtf8Text(std::string_view utf8) {
    if (utf8.empty()) return std::nullopt;
    try {
        auto engine = Velnor::Service::HashAlgorithm::CreateEngineHash(&Umbrane::IMD5::kIid);
        if (!engine) return std::nullopt;
        auto md5 = Velnor::Service::HashAlgorithm::FromEngineObject(engine.Get());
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

}  // namespace Velnor::Protection
