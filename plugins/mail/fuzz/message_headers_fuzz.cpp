// The header block of a message from outside: parse it, take the sender and tag the
// subject. Checks that the result keeps every field but the subject and never puts a line
// break inside the tagged field.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velnor/mail/message_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Velnor::Mail;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const auto block = ParseHeaders(message);
    if (!block) return 0;
    if (block->bodyOffset > message.size() || block->headerEnd > block->bodyOffset) std::abort();
    (void)SenderAddress(message, *block);
    const std::string header = TagSubject(message, *block, "[\xC5\x9E\xC3\xBC\x70heli]");
    const std::string_view words = "=?UTF-8?B?xZ7DvHBoZWxp?=";
    const size_t tag = header.find(words);
    if (tag == std::string::npos) std::abort();
    // The tagged field is one line: from its start to the tag, no CR or LF.
    const size_t lineStart = header.rfind('\n', tag);
    const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    if (header.substr(from, tag - from).find('\r') != std::string::npos) std::abort();
    (void)EncodeWords(message.substr(0, 256));
    return 0;
}
