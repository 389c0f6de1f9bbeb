// The parser object over the http-parser library, through its COM-style interface.
#include <gtest/gtest.h>

#include "support/recording_parser_callback.h"
#include "umbrane/impl/creators.h"
#include "velnor/com/com_helpers.h"

namespace {

using platform::com::ComPtr;
using Umbrane::IHttpParser;
using Umbrane::Testing::RecordingParserCallback;

constexpr char kRequest[] =
    "GET /index.html?q=1 HTTP/1.1\r\nHost: example.com\r\nX-Long: abc\r\n\r\n";
constexpr char kChunkedResponse[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

struct Parser {
    Parser() {
        object = Umbrane::Impl::NewHttpParser().As<IHttpParser>();
        callback = Umbrane::Impl::MakeObject<RecordingParserCallback>();
        EXPECT_EQ(object->SetCallback(callback.Get()), S_OK);
    }
    HRESULT Feed(std::string_view bytes, size_t step) {
        for (size_t at = 0; at < bytes.size(); at += step) {
            const int32_t n = static_cast<int32_t>(std::min(step, bytes.size() - at));
            int32_t parsed = -1;
            const HRESULT hr = object->Execute(bytes.data() + at, n, &parsed);
            if (FAILED(hr)) return hr;
            EXPECT_EQ(parsed, n);
        }
        return S_OK;
    }
    ComPtr<IHttpParser> object;
    ComPtr<RecordingParserCallback> callback;
};

std::u16string Method(IHttpParser* parser) {
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(parser->GetMethod(&text), S_OK);
    std::u16string value = text != nullptr ? std::u16string(text) : u"(null)";
    Velnor::Com::FreeBstr(text);
    return value;
}

TEST(HttpParserObject, ByteByByteGivesTheSameEventsAsAllAtOnce) {
    for (const auto& [type, message] : {std::pair{1, std::string_view(kRequest)},
                                        std::pair{2, std::string_view(kChunkedResponse)}}) {
        Parser whole;
        Parser bytewise;
        ASSERT_EQ(whole.object->Reset(type), S_OK);
        ASSERT_EQ(bytewise.object->Reset(type), S_OK);
        ASSERT_EQ(whole.Feed(message, message.size()), S_OK);
        ASSERT_EQ(bytewise.Feed(message, 1), S_OK);
        EXPECT_EQ(whole.callback->events, bytewise.callback->events);
        EXPECT_EQ(whole.callback->events.back().first, 7);  // message complete
    }
}

TEST(HttpParserObject, ReportsTheRequestAndResponseFields) {
    Parser p;
    ASSERT_EQ(p.object->Reset(1), S_OK);
    ASSERT_EQ(p.Feed(kRequest, sizeof kRequest - 1), S_OK);
    int16_t major = 0;
    int16_t minor = 0;
    p.object->GetHttpMajor(&major);
    p.object->GetHttpMinor(&minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(Method(p.object.Get()), u"GET");
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {0, ""},       {1, "/index.html?q=1"},
        {3, "Host"},   {4, "example.com"},
        {3, "X-Long"}, {4, "abc"},
        {5, ""},       {7, ""}};
    EXPECT_EQ(p.callback->events, expected);

    ASSERT_EQ(p.object->Reset(1), S_OK);
    ASSERT_EQ(p.Feed("DELETE /x HTTP/1.1\r\n\r\n", 22), S_OK);
    EXPECT_EQ(Method(p.object.Get()), u"(null)");  // number 0 has no text

    Parser r;
    ASSERT_EQ(r.object->Reset(2), S_OK);
    ASSERT_EQ(r.Feed(kChunkedResponse, sizeof kChunkedResponse - 1), S_OK);
    int32_t status = 0;
    r.object->GetStatusCode(&status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Method(r.object.Get()), u"(null)");
    std::string body;
    for (const auto& [kind, data] : r.callback->events) {
        if (kind == 6) body += data;
    }
    EXPECT_EQ(body, "hello world");
}

TEST(HttpParserObject, StateAndArgumentErrors) {
    Parser p;
    int32_t parsed = -1;
    // Not yet reset: nothing can be parsed, but an empty feed is fine.
    EXPECT_EQ(p.object->Execute("GET", 3, &parsed), E_FAIL);
    EXPECT_EQ(p.object->Execute(nullptr, 0, &parsed), S_OK);
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(p.object->Execute(nullptr, 1, &parsed), E_INVALIDARG);
    EXPECT_EQ(p.object->Execute("x", -1, &parsed), E_INVALIDARG);

    EXPECT_EQ(p.object->Reset(4), E_INVALIDARG);
    EXPECT_EQ(p.object->Execute("GET", 3, nullptr), E_FAIL);
    EXPECT_EQ(p.object->Reset(1), S_OK);
    EXPECT_EQ(p.object->Execute("GET", 3, nullptr), S_OK);

    // The callback cannot be removed; setting the same one again changes nothing.
    EXPECT_EQ(p.object->SetCallback(nullptr), E_INVALIDARG);
    EXPECT_EQ(p.object->SetCallback(p.callback.Get()), S_OK);
    ComPtr<Umbrane::IHttpParserCallback> current;
    EXPECT_EQ(p.object->GetCallback(current.Put()), S_OK);
    EXPECT_EQ(current.Get(), p.callback.Get());
    EXPECT_EQ(p.object->GetCallback(nullptr), E_POINTER);
}

TEST(HttpParserObject, ARefusalOrMalformedInputSticksUntilReset) {
    Parser p;
    p.callback->refuseKind = 3;  // header field
    ASSERT_EQ(p.object->Reset(1), S_OK);
    EXPECT_EQ(p.Feed(kRequest, sizeof kRequest - 1), E_FAIL);
    EXPECT_EQ(p.object->Execute("x", 1, nullptr), E_FAIL);

    p.callback->refuseKind = -1;
    ASSERT_EQ(p.object->Reset(1), S_OK);
    EXPECT_EQ(p.Feed(kRequest, sizeof kRequest - 1), S_OK);

    ASSERT_EQ(p.object->Reset(2), S_OK);
    EXPECT_EQ(p.Feed("NOT HTTP AT ALL\r\n", 17), E_FAIL);
    EXPECT_EQ(p.object->Execute("HTTP/1.1 200 OK\r\n", 17, nullptr), E_FAIL);
}

}  // namespace
