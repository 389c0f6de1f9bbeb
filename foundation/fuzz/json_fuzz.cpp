// Parses the input as a server's JSON answer and reads it the way the service does: every
// member of every object reached, through each typed read. A text that does not parse must
// make the reads throw the invalid-data error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kestrin/json.h"

namespace {

using namespace Kestrin::Json;

void ReadObject(const Document& doc, const rapidjson::Value& object, int depth) {
    const ReaderView view = doc.ViewOf(object);
    if (!object.IsObject()) {
        if (GetString(view, "x") != u"" || GetInt64(view, "x") != 0) std::abort();
        return;
    }
    for (const auto& member : object.GetObject()) {
        const char* name = member.name.GetString();
        const rapidjson::Value* found = nullptr;
        if (!FindMember(view, name, found) || found == nullptr) std::abort();
        GetString(view, name);
        const int32_t small = GetInt32(view, name);
        const int64_t big = GetInt64(view, name);
        // A number that fits 32 bits reads the same both ways.
        if (small != 0 && big != 0 && small != big) std::abort();
        if (GetBool(view, name) && !found->IsTrue()) std::abort();
        if (depth < 8 && (found->IsObject() || found->IsArray())) {
            if (found->IsArray()) {
                for (const auto& element : found->GetArray()) ReadObject(doc, element, depth + 1);
            } else {
                ReadObject(doc, *found, depth + 1);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Document doc = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc.Ok()) {
        try {
            GetString(doc.View(), "a");
        } catch (const std::runtime_error&) {
            return 0;
        }
        std::abort();  // a broken text read without the error
    }
    ReadObject(doc, doc.Root(), 0);
    return 0;
}
