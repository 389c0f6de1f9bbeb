// Header lists, URIs, query parameters and the method table.
#include <gtest/gtest.h>

#include <functional>

#include "umbrane/net/http_client.h"
#include "umbrane/net/http_headers.h"
#include "umbrane/net/uri.h"
#include "velnor/exceptions.h"

namespace {

using namespace Umbrane::Net;

TEST(HttpHeaders, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
    HttpHeaders headers;
    headers.Add("Accept", "a");
    headers.Add("ACCEPT", "b");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].GetName(), "Accept");
    EXPECT_EQ(headers[0].GetValue(), "a, b");
    EXPECT_TRUE(headers.Set("accept", "c"));
    EXPECT_EQ(headers[0].GetName(), "Accept");
    EXPECT_EQ(headers[0].GetValues(), std::vector<std::string>{"c"});
    EXPECT_FALSE(headers.Set("Host", "h"));
    EXPECT_EQ(headers.size(), 2u);
}

TEST(HttpHeaders, RemoveKeepsTheOrderOfTheRest) {
    HttpHeaders headers;
    headers.Add("A", "1");
    headers.Add("B", "2");
    headers.Add("C", "3");
    EXPECT_FALSE(headers.Remove("D"));
    EXPECT_EQ(headers.size(), 3u);
    EXPECT_TRUE(headers.Remove("b"));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].GetName(), "A");
    EXPECT_EQ(headers[1].GetName(), "C");
}

TEST(HttpHeaders, ToStringJoinsValuesAndEndsEachLine) {
    HttpHeaders headers;
    EXPECT_EQ(headers.ToString(), "");
    headers.Add("Host", "h");
    headers.AddRange("X-Two", {"a", "b"});
    EXPECT_EQ(headers.ToString(), "Host: h\r\nX-Two: a, b\r\n");
}

TEST(Uri, ParsesAndPrintsTheTable) {
    struct Case {
        const char* text;
        uint16_t port;
        const char* all;   // printed with UriAll
        const char* path;  // printed with UriPathAndQuery
    };
    const Case cases[] = {
        {"http://example.com", 80, "http://example.com", ""},
        {"https://example.com/", 443, "https://example.com/", "/"},
        {"http://user:pw@example.com:8080/a/b?x=1&y=2#frag", 8080,
         "http://user:pw@example.com:8080/a/b?x=1&y=2#frag", "/a/b?x=1&y=2"},
        {"ftp://example.com/file", 0, "ftp://example.com:0/file", "/file"},
        {"http://example.com?q", 80, "http://example.com/?q", "/?q"},
    };
    for (const Case& c : cases) {
        Uri uri;
        ASSERT_TRUE(Uri::Parse(c.text, &uri)) << c.text;
        EXPECT_EQ(uri.GetPort(), c.port) << c.text;
        EXPECT_EQ(uri.ToString(UriAll), c.all);
        EXPECT_EQ(uri.ToString(UriPathAndQuery), c.path);
    }
    EXPECT_EQ(Uri().ToString(UriAll), "://:0");
}

TEST(Uri, RejectsWhatIsNotAnAbsoluteUrl) {
    Uri uri("keep", "", "", 1, "", "", "");
    for (const char* text : {"", "not a url", "http://host:99999/", "http://"}) {
        EXPECT_FALSE(Uri::Parse(text, &uri)) << text;
    }
    EXPECT_EQ(uri.GetScheme(), "keep");
}

TEST(Uri, QueryPairsAreSplitButNotDecoded) {
    const NameValueCollection q = Uri::ParseQuery("a=1=2&plain&&b=%41+c&");
    EXPECT_EQ(q.GetNames(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(q.GetValues("a"), std::vector<std::string>{"1=2"});
    EXPECT_EQ(q.GetValues(""), (std::vector<std::string>{"plain", "", ""}));
    EXPECT_EQ(q.GetValues("b"), std::vector<std::string>{"%41+c"});
    NameValueCollection copy = q;
    try {
        copy.Add("x", "y");
        FAIL() << "a parsed query must be read-only";
    } catch (const Velnor::NotSupportedException& e) {
        EXPECT_STREQ(e.what(), "Read only collections cannot be changed.");
    }
}

TEST(HttpNames, MethodTableAndHostPort) {
    EXPECT_EQ(HttpMethodNames::Get(0), "");
    EXPECT_EQ(HttpMethodNames::Get(1), "GET");
    EXPECT_EQ(HttpMethodNames::Get(24), "M-SEARCH");
    EXPECT_EQ(HttpMethodNames::Get(32), "UNLINK");
    EXPECT_EQ(HttpMethodNames::Get(33), "");
    EXPECT_EQ(FormatHostPort("example.com", 8080), "example.com:8080");
}

}  // namespace

namespace {

using Umbrane::Net::HttpClientContext;
using Umbrane::Net::HttpRequestMessage;

std::string Head(const std::string& url,
                 const std::function<void(HttpRequestMessage&)>& edit = {}) {
    HttpRequestMessage request;
    EXPECT_TRUE(Umbrane::Net::Uri::Parse(url, &request.uri));
    if (edit) edit(request);
    return HttpClientContext::BuildRequestHead(request);
}

TEST(RequestHead, TargetAndHostFollowTheUri) {
    EXPECT_EQ(Head("http://example.com"),
              "GET / HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Head("http://example.com?q=1").substr(0, 22), "GET /?q=1 HTTP/1.0\r\nHo");
    EXPECT_NE(Head("https://example.com/").find("Host: example.com:443\r\n"), std::string::npos);
    EXPECT_NE(Head("http://example.com:8080/").find("Host: example.com:8080\r\n"),
              std::string::npos);
}

TEST(RequestHead, CallerHeadersMergeAndAnExactHostIsDropped) {
    const std::string head = Head("http://example.com/", [](HttpRequestMessage& r) {
        r.headers.Add("Accept", "text/html");
        r.headers.Add("host", "extra");
        r.headers.Add("X-Custom", "1");
        auto body = std::make_shared<Velnor::IO::MemoryStream>();
        body->Write("abc", 3);
        body->SetPosition(0);
        r.content = std::make_shared<Umbrane::Net::StreamContent>(body);
    });
    EXPECT_EQ(head,
              "GET / HTTP/1.0\r\nHost: example.com, extra\r\nConnection: close\r\n"
              "Content-Length: 3\r\nAccept: text/html\r\nX-Custom: 1\r\n\r\n");
    const std::string exact = Head("http://example.com/",
                                   [](HttpRequestMessage& r) { r.headers.Add("Host", "dropped"); });
    EXPECT_EQ(exact.find("dropped"), std::string::npos);
}

}  // namespace
