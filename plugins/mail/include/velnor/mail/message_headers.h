// The header block of one mail message as a Maildir file holds it: the fields, the sender's
// address and the subject tagged with a warning.
//
// Parsing is bounded: a header block longer than kMaxHeaderBytes or with more than
// kMaxHeaderLines lines is refused, and the address scan is linear with no recursion.
// Lines end with LF or CRLF; the line end of the first line is the one written back.
// Pure functions over the caller's bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Mail {

inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr size_t kMaxHeaderLines = 20000;

struct HeaderField {
    std::string_view name;  // as written, without the colon and trailing blanks
    size_t begin = 0;       // offset of the field's first byte
    size_t end = 0;         // offset past its last line's line end (or the message's end)
    size_t valueBegin = 0;  // offset right after the colon
    size_t valueEnd = 0;    // offset of the last line's line end
};

struct HeaderBlock {
    std::vector<HeaderField> fields;
    // Offset past the header lines, where the blank line (or the end of the message) is.
    size_t headerEnd = 0;
    // Offset of the body: past the blank line, or the message's length when it has none.
    size_t bodyOffset = 0;
    std::string lineEnd = "\n";
};

// The header block of a message; nullopt when its limits are passed before the block ends.
// message may be only the start of a file: parse it from a prefix of at least
// kMaxHeaderBytes + 2 bytes (or the whole file) so that a cut-off block is refused.
std::optional<HeaderBlock> ParseHeaders(std::string_view message);

// The first field of that name (compared without regard to ASCII case), or null.
const HeaderField* FindField(const HeaderBlock& block, std::string_view name);

// The field's value with its line breaks removed (folding undone; the blanks stay).
std::string UnfoldedValue(std::string_view message, const HeaderField& field);

// The sender's address from the first From field: the address in angle brackets, or else
// the first mailbox with its comments removed; every apostrophe removed. nullopt without a
// From field.
std::optional<std::string> SenderAddress(std::string_view message, const HeaderBlock& block);

// UTF-8 text as RFC 2047 encoded words (charset UTF-8, B encoding), each at most 75
// characters, split only between characters and joined by one blank; empty for empty text.
std::string EncodeWords(std::string_view utf8);

// The header bytes (message[0, bodyOffset)) with the tag after the subject: the first
// Subject field becomes one line, its value unfolded, followed by one blank and the tag as
// encoded words. A message without a subject gets one before its blank line. No CR or LF
// is written inside the field.
std::string TagSubject(std::string_view message, const HeaderBlock& block,
                       std::string_view tagUtf8);

// Whether the first Subject field already ends with the tag, as TagSubject writes it
// (encoded words) or as plain UTF-8; false for an empty tag and for a message without a
// subject.
bool CarriesTag(std::string_view message, const HeaderBlock& block, std::string_view tagUtf8);

}  // namespace Velnor::Mail
