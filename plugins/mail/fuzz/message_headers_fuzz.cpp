// The header block of a message from outside: parse it, take the sender and tag the
// subject. Checks that everything before the subject is kept and that the tagged field is
// one line with no CR or LF inside.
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
    const std::string_view tag = "[\xC5\x9E\xC3\xBCpheli]";
    const std::string header = TagSubject(message, *block, tag);
    const std::string ending = " " + EncodeWords(tag) + block->lineEnd;

    const HeaderField* subject = FindField(*block, "Subject");
    size_t begin = 0;
    if (subject != nullptr) {
        begin = subject->begin;
    } else {
        begin = header.size() - ending.size() - (block->bodyOffset - block->headerEnd) -
                std::string_view("Subject:").size();
    }
    // Before the field (a line end may be added after the last header line when it has none).
    const size_t kept = subject != nullptr ? subject->begin : block->headerEnd;
    if (header.compare(0, kept, message.substr(0, kept)) != 0) std::abort();
    const size_t lineEnd = header.find('\n', begin);
    if (lineEnd == std::string::npos) std::abort();
    const std::string_view line = std::string_view(header).substr(begin, lineEnd + 1 - begin);
    if (line.size() < ending.size() || line.substr(line.size() - ending.size()) != ending) {
        std::abort();
    }
    if (line.substr(0, line.size() - ending.size()).find('\r') != std::string_view::npos) {
        std::abort();
    }
    if (header.compare(header.size() - (block->bodyOffset - (subject ? subject->end : block->headerEnd)),
                       std::string::npos,
                       message.substr(subject ? subject->end : block->headerEnd,
                                      block->bodyOffset - (subject ? subject->end
                                                                   : block->headerEnd))) != 0) {
        std::abort();
    }
    (void)EncodeWords(message.substr(0, 256));
    return 0;
}
