// Kestrin::Json: the thin layer over RapidJSON with which the service reads the JSON answers
// of its update and cloud servers and writes small request bodies.
//
// Parse never throws: a text that does not parse leaves its error code in the Document, and
// the first typed read on it throws std::runtime_error "Invalid JSON data.". A member that is
// missing or of another type reads as "", 0 or false. Parsing is iterative, so deeply
// nested input cannot exhaust the stack.
// A Document is used by one thread at a time; ReaderViews borrow it and must not outlive it.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Kestrin::Json {

// Where the typed reads look: the parsed document (for its error code) and the object
// whose members are read (the root after parsing, or any object inside the document).
struct ReaderView {
    const rapidjson::Document* document = nullptr;
    const rapidjson::Value* object = nullptr;
};

class Document {
  public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;

    rapidjson::ParseErrorCode ParseError() const { return document_.GetParseError(); }
    bool Ok() const { return !document_.HasParseError(); }
    const rapidjson::Document& Root() const { return document_; }
    ReaderView View() const { return {&document_, &document_}; }
    // A view over a value inside this document.
    ReaderView ViewOf(const rapidjson::Value& object) const { return {&document_, &object}; }

  private:
    friend Document Parse(std::string_view);
    rapidjson::Document document_;
};

// Parses UTF-8 text; a leading byte-order mark (or any leading part of it) is skipped.
Document Parse(std::string_view text);

// True and member set when the view's object has a member of that exact name (first
// match). Throws the invalid-data error when the view's document is missing or unparsed.
bool FindMember(const ReaderView& view, const char* name, const rapidjson::Value*& member);

std::u16string GetString(const ReaderView& view, const char* name);  // up to a NUL
int32_t GetInt32(const ReaderView& view, const char* name);          // only numbers that fit int32
int64_t GetInt64(const ReaderView& view, const char* name);          // only integers that fit int64
bool GetBool(const ReaderView& view, const char* name);              // only the literal true

// The key name, then the number (any RapidJSON writer).
template <class Writer>
void WriteInt(Writer& writer, const char* name, int32_t value) {
    writer.Key(name);
    writer.Int(value);
}

// std::runtime_error("Invalid JSON data."), to be thrown by value.
std::runtime_error MakeInvalidJsonDataError();

}  // namespace Kestrin::Json
