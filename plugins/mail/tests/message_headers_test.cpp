#include "velnor/mail/message_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace Velnor::Mail {
namespace {

std::string Decode64(std::string_view text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Decodes a run of "=?UTF-8?B?...?=" words separated by blanks.
std::string DecodeWords(std::string_view words) {
    std::string out;
    size_t pos = 0;
    while ((pos = words.find("=?UTF-8?B?", pos)) != std::string_view::npos) {
        const size_t start = pos + 10;
        const size_t end = words.find("?=", start);
        out += Decode64(words.substr(start, end - start));
        pos = end + 2;
    }
    return out;
}

TEST(MessageHeaders, SenderAddressForms) {
    struct Case {
        const char* from;
        const char* address;
    } cases[] = {
        {"From: a@b.test\n", "a@b.test"},
        {"From: \"Doe, John\" <john@evil.test>\n", "john@evil.test"},
        {"From: John (x <not@this.test>) <john@evil.test>\n", "john@evil.test"},
        {"From: 'john@evil.test'\n", "john@evil.test"},
        {"From: <'o'brien'@evil.test>\n", "obrien@evil.test"},
        {"From: john@evil.test (John (the) Doe)\n", "john@evil.test"},
        {"FROM:\n  Folded\n\tName <f@evil.test>\n", "f@evil.test"},
        {"From: first@one.test, second@two.test\n", "first@one.test"},
        {"From: Team: one@team.test, two@team.test;\n", "one@team.test"},
        {"From: \"quoted <no@x.test>\" <yes@x.test>\n", "yes@x.test"},
        {"From: <unterminated@evil.test\n", "unterminated@evil.test"},
        {"From:\n", ""},
        {"From: a@b.test\r\nFrom: c@d.test\r\n", "a@b.test"},
    };
    for (const Case& c : cases) {
        const std::string message = std::string("Subject: s\n") + c.from + "\nbody\n";
        auto block = ParseHeaders(message);
        ASSERT_TRUE(block) << c.from;
        auto address = SenderAddress(message, *block);
        ASSERT_TRUE(address) << c.from;
        EXPECT_EQ(*address, c.address) << c.from;
    }
    std::string noFrom = "Subject: s\n\nFrom: a@b.test\n";
    EXPECT_FALSE(SenderAddress(noFrom, *ParseHeaders(noFrom)));
}

TEST(MessageHeaders, TagFollowsTheSubjectOnOneLineAndKeepsTheRest) {
    const std::string tag = "[Şüpheli]";
    struct Case {
        std::string message, expectedHeader;
    } cases[] = {
        {"From: a@b\nSubject: Hello\nX: y\n\nbody\n",
         "From: a@b\nSubject: Hello " + EncodeWords(tag) + "\nX: y\n\n"},
        {"From: a@b\r\nSubject: Hello\r\n there\r\n\r\nbody\r\n",
         "From: a@b\r\nSubject: Hello there " + EncodeWords(tag) + "\r\n\r\n"},
        // A stray CR inside the value never reaches the new line.
        {"Subject: a\rb\nX: y\n\nbody", "Subject: ab " + EncodeWords(tag) + "\nX: y\n\n"},
        // No subject: one is added before the blank line.
        {"From: a@b\n\nbody", "From: a@b\nSubject: " + EncodeWords(tag) + "\n\n"},
        // No body and no final line end.
        {"From: a@b", "From: a@b\nSubject: " + EncodeWords(tag) + "\n"},
        {"Subject: x", "Subject: x " + EncodeWords(tag) + "\n"},
    };
    for (const Case& c : cases) {
        auto block = ParseHeaders(c.message);
        ASSERT_TRUE(block);
        const std::string header = TagSubject(c.message, *block, tag);
        EXPECT_EQ(header, c.expectedHeader) << c.message;
        // The body is what follows the header block, unchanged.
        EXPECT_EQ(c.message.substr(block->bodyOffset),
                  c.message.substr(c.message.find("body") == std::string::npos
                                       ? c.message.size()
                                       : c.message.find("body")));
    }
    // An empty tag leaves one blank after the subject.
    std::string plain = "Subject: s\n\nb";
    EXPECT_EQ(TagSubject(plain, *ParseHeaders(plain), ""), "Subject: s \n\n");
}

TEST(MessageHeaders, EncodedWordsStayShortAndSplitBetweenCharacters) {
    for (const std::string text :
         {std::string("[Bilgilerinizi çalabilen veya silebilen tehlikeli yazılımlar yüklemeye "
                      "çalışabilir]"),
          std::string(200, 'a'), std::string("ş") + std::string(44, 'x') + "ğğğğ",
          std::string("\x80\x80\x80", 3) + std::string(100, '\x80')}) {
        const std::string words = EncodeWords(text);
        EXPECT_EQ(DecodeWords(words), text);
        EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos);
        size_t start = 0;
        while (start < words.size()) {
            size_t end = words.find(' ', start);
            if (end == std::string::npos) end = words.size();
            EXPECT_LE(end - start, 75u);
            const std::string piece = Decode64(words.substr(start + 10, end - start - 12));
            // Each word but a run of stray continuation bytes starts a character.
            if (static_cast<uint8_t>(text[0]) != 0x80) {
                EXPECT_NE(static_cast<uint8_t>(piece[0]) & 0xC0, 0x80) << words;
            }
            start = end + 1;
        }
    }
    EXPECT_EQ(EncodeWords(""), "");
}

TEST(MessageHeaders, LimitsRefuseOverlongHeaderBlocks) {
    std::string lines;
    for (size_t i = 0; i <= kMaxHeaderLines; ++i) lines += "X: y\n";
    EXPECT_FALSE(ParseHeaders(lines + "\nbody"));
    std::string longLine = "Subject: " + std::string(kMaxHeaderBytes, 'a') + "\n\nbody";
    EXPECT_FALSE(ParseHeaders(longLine));
    // A block cut off by the read limit is refused, not taken as ending there.
    EXPECT_FALSE(ParseHeaders(longLine.substr(0, kMaxHeaderBytes + 2)));
    std::string justFits = "Subject: " + std::string(kMaxHeaderBytes - 20, 'a') + "\n\nbody";
    EXPECT_TRUE(ParseHeaders(justFits.substr(0, kMaxHeaderBytes + 2)));
}

}  // namespace
}  // namespace Velnor::Mail
