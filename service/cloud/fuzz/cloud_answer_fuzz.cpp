// The cloud service's verdict answers, as the hash check and the sample upload read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velnor/cloud/cloud_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto verdicts = Velnor::Cloud::ParseCloudAnswer(body);
    if (!verdicts) return 0;
    for (const Velnor::Cloud::CloudVerdict& verdict : *verdicts) {
        // Texts end at their first NUL: a hash read from an answer never carries one.
        if (verdict.md5.find(u'\0') != std::u16string::npos) __builtin_trap();
        if (verdict.threatName.find(u'\0') != std::u16string::npos) __builtin_trap();
    }
    (void)Velnor::Cloud::BuildHashCheckBody({{u"0123456789abcdef0123456789ABCDEF", {}, 0}});
    return 0;
}
