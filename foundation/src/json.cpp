#include "kestrin/json.h"

#include <rapidjson/memorystream.h>

#include "kestrin/encoding.h"

namespace Kestrin::Json {

Document Parse(std::string_view text) {
    // Each step looks only at the byte in front of it, so any leading part of the UTF-8
    // byte-order mark is skipped too.
    size_t start = 0;
    for (unsigned char mark : {0xEF, 0xBB, 0xBF})
        if (start < text.size() && static_cast<unsigned char>(text[start]) == mark) ++start;
    text.remove_prefix(start);

    Document result;
    // Iterative parsing: the server's nesting depth must not decide our stack depth.
    // A plain memory stream: RapidJSON's own length-taking Parse would skip a second mark.
    rapidjson::MemoryStream stream(text.data(), text.size());
    result.document_.ParseStream<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(stream);
    return result;
}

std::runtime_error MakeInvalidJsonDataError() { return std::runtime_error("Invalid JSON data."); }

bool FindMember(const ReaderView& view, const char* name, const rapidjson::Value*& member) {
    if (view.document == nullptr || view.document->HasParseError())
        throw MakeInvalidJsonDataError();
    if (view.object == nullptr || !view.object->IsObject()) return false;
    const auto it = view.object->FindMember(name);
    if (it == view.object->MemberEnd()) return false;
    member = &it->value;
    return true;
}

std::u16string GetString(const ReaderView& view, const char* name) {
    const rapidjson::Value* member = nullptr;
    if (!FindMember(view, name, member) || !member->IsString()) return {};
    return Encoding::FromUtf8Trimmed(
        std::string_view(member->GetString(), member->GetStringLength()));
}

int32_t GetInt32(const ReaderView& view, const char* name) {
    const rapidjson::Value* member = nullptr;
    if (!FindMember(view, name, member) || !member->IsInt()) return 0;
    return member->GetInt();
}

int64_t GetInt64(const ReaderView& view, const char* name) {
    const rapidjson::Value* member = nullptr;
    if (!FindMember(view, name, member) || !member->IsInt64()) return 0;
    return member->GetInt64();
}

bool GetBool(const ReaderView& view, const char* name) {
    const rapidjson::Value* member = nullptr;
    return FindMember(view, name, member) && member->IsTrue();
}

}  // namespace Kestrin::Json
