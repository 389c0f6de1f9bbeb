// The client transport against servers the test starts on 127.0.0.1, with a certificate
// authority and server certificates the test makes itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "umbrane/net/http_client.h"

namespace {

using namespace Umbrane::Net;
using namespace testing_support;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        authority_ = new LocalAuthority("velnor-http-ca");
        ca_ = &authority_->ca;
        server_ = &authority_->server;
        caFile_ = authority_->caFile;
    }
    static void TearDownTestSuite() { delete authority_; }

    static HttpClientOptions Options() {
        HttpClientOptions options;
        options.caFile = caFile_;
        options.connectTimeout = 5s;
        options.readTimeout = 5s;
        return options;
    }
    static HttpRequestMessage Request(const std::string& url, const std::string& method = "GET") {
        HttpRequestMessage request;
        request.method = method;
        EXPECT_TRUE(Uri::Parse(url, &request.uri)) << url;
        return request;
    }
    static std::string Url(const TestHttpServer& server, bool tls, const std::string& path = "/") {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    static std::string ReadAll(const HttpResponseMessage& response) {
        std::string body;
        if (!response.content) return body;
        auto stream = response.content->ReadAsStream();
        char buffer[3];  // small, so that bodies cross many reads
        while (const uint64_t n = stream->Read(buffer, sizeof buffer)) body.append(buffer, n);
        return body;
    }
    static std::error_code ErrorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::system_error& e) {
            return e.code();
        }
        return {};
    }

    static inline LocalAuthority* authority_ = nullptr;
    static inline Certificate* ca_ = nullptr;
    static inline Certificate* server_ = nullptr;
    static inline std::string caFile_;
};

TEST_F(HttpClientTest, GetAndPostOverTlsToATrustedServer) {
    TestHttpServer server(
        [](const std::string& request) {
            if (request.rfind("GET ", 0) == 0) {
                return Reply{Response("HTTP/1.1 200 OK",
                                      "Content-Length: 5\r\nX-Twice: a\r\nX-Twice: b\r\n",
                                      "hello")};
            }
            return Reply{Response("HTTP/1.1 201 Created", "Transfer-Encoding: chunked\r\n",
                                  "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n")};
        },
        server_);
    HttpClientContext client(Options());

    const HttpResponseMessage got = client.SendAsync(Request(Url(server, true, "/a?b=1"))).get();
    EXPECT_EQ(got.statusCode, 200);
    ASSERT_NE(got.headers.Find("x-twice"), got.headers.end());
    EXPECT_EQ(got.headers.Find("x-twice")->GetValue(), "a, b");
    EXPECT_EQ(ReadAll(got), "hello");

    HttpRequestMessage post = Request(Url(server, true, "/upload"), "POST");
    const std::string payload(20000, 'p');  // larger than the request buffer
    auto body = std::make_shared<Velnor::IO::MemoryStream>();
    body->Write(payload.data(), payload.size());
    body->SetPosition(0);
    post.content = std::make_shared<StreamContent>(body);
    const HttpResponseMessage created = client.SendAsync(post).get();
    EXPECT_EQ(created.statusCode, 201);
    EXPECT_EQ(ReadAll(created), "abcdefg");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /a?b=1 HTTP/1.0");
    EXPECT_NE(requests[1].find("Content-Length: 20000\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].substr(requests[1].find("\r\n\r\n") + 4), payload);
}

TEST_F(HttpClientTest, AnUntrustedOrMisnamedServerFailsTheHandshake) {
    CertificateSpec otherName;
    otherName.subject = {{"CN", "other.example"}};
    otherName.altNames = "DNS:other.example";
    otherName.serial = 3;
    const Certificate misnamed = MakeCertificate(otherName, ca_);
    CertificateSpec strangerCa;
    strangerCa.subject = {{"CN", "Stranger CA"}};
    strangerCa.isAuthority = true;
    const Certificate stranger = MakeCertificate(strangerCa);
    CertificateSpec unknownSpec;
    unknownSpec.altNames = "IP:127.0.0.1";
    const Certificate unknown = MakeCertificate(unknownSpec, &stranger);

    struct Case {
        const Certificate* certificate;
        const char* reason;
    };
    for (const Case& c : {Case{&misnamed, "IP address mismatch"},
                          Case{&unknown, "unable to get local issuer certificate"}}) {
        TestHttpServer server([](const std::string&) { return Reply{"HTTP/1.0 200 OK\r\n\r\n"}; },
                              c.certificate);
        HttpClientContext client(Options());
        try {
            client.SendAsync(Request(Url(server, true))).get();
            ADD_FAILURE() << "handshake should fail: " << c.reason;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(server.Requests().empty());
    }
}

TEST_F(HttpClientTest, TheVerificationFunctionCanOnlyRefuse) {
    TestHttpServer server(
        [](const std::string&) { return Reply{"HTTP/1.0 204 No Content\r\n\r\n"}; }, server_);
    HttpClientContext client(Options());
    std::vector<std::string> seen;
    client.SetVerificationFunction([&](const Umbrane::Cryptography::X509Certificate& certificate,
                                       const Umbrane::Cryptography::X509Chain& chain) {
        seen.push_back(certificate.GetSubjectName().GetSimpleName());
        EXPECT_GE(chain.Count(), 1);
        return true;
    });
    EXPECT_EQ(client.SendAsync(Request(Url(server, true))).get().statusCode, 204);
    EXPECT_EQ(seen, (std::vector<std::string>{"Velnor Test CA", "127.0.0.1"}));

    client.SetVerificationFunction([](const auto&, const auto&) { return false; });
    try {
        client.SendAsync(Request(Url(server, true))).get();
        ADD_FAILURE() << "a refused certificate must fail the handshake";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("application verification failure"), std::string::npos)
            << e.what();
    }
}

TEST_F(HttpClientTest, BodiesEndWhereHttpSaysAndNowhereElse) {
    struct Case {
        const char* name;
        std::string reply;
        std::string body;       // expected when error is empty
        std::error_code error;  // expected from reading the body
    };
    const Case cases[] = {
        {"length, then junk after it",
         Response("HTTP/1.1 200 OK", "Content-Length: 4\r\n", "bodyEXTRA"),
         "body",
         {}},
        {"chunked with extensions and trailer",
         Response("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n",
                  "2;x=y\r\nab\r\n1\r\nc\r\n0\r\nTrailer: t\r\n\r\nEXTRA"),
         "abc",
         {}},
        {"until the server closes", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", {}},
        {"length, stopped short", Response("HTTP/1.1 200 OK", "Content-Length: 100\r\n", "short"),
         "", HttpError::ClosedMidBody},
        {"chunked, stopped short",
         Response("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "a\r\nonly"), "",
         HttpError::ClosedMidBody},
        {"bad chunk size",
         Response("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "zz\r\nab\r\n"), "",
         HttpError::MalformedResponse},
        {"over the cap",
         Response("HTTP/1.1 200 OK", "Content-Length: 2000\r\n", std::string(2000, 'x')), "",
         HttpError::BodyTooLarge},
    };
    for (const Case& c : cases) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            TestHttpServer server([&](const std::string&) { return Reply{c.reply}; },
                                  tls ? server_ : nullptr);
            HttpClientOptions options = Options();
            options.maxBodySize = 1000;
            HttpClientContext client(options);
            const HttpResponseMessage response = client.SendAsync(Request(Url(server, tls))).get();
            EXPECT_EQ(response.statusCode, 200);
            std::string body;
            EXPECT_EQ(ErrorOf([&] { body = ReadAll(response); }), c.error);
            if (!c.error) EXPECT_EQ(body, c.body);
        }
    }
}

TEST_F(HttpClientTest, SilenceTimesOutAndARefusalGivesStatusZero) {
    HttpClientOptions options = Options();
    options.readTimeout = 300ms;
    options.connectTimeout = 300ms;
    {
        TestHttpServer silent([](const std::string&) { return Reply{"", true}; });
        HttpClientContext client(options);
        auto pending = client.SendAsync(Request(Url(silent, false)));
        EXPECT_EQ(ErrorOf([&] { pending.get(); }), HttpError::TimedOut);
    }
    {
        // Silent in the middle of a body.
        TestHttpServer stalls([](const std::string&) {
            return Reply{Response("HTTP/1.1 200 OK", "Content-Length: 10\r\n", "12345"), true};
        });
        HttpClientContext client(options);
        const HttpResponseMessage response = client.SendAsync(Request(Url(stalls, false))).get();
        EXPECT_EQ(ErrorOf([&] { ReadAll(response); }), HttpError::TimedOut);
    }
    {
        // TLS that never shakes hands.
        TestHttpServer silent([](const std::string&) { return Reply{"", true}; });
        HttpClientContext client(options);
        auto pending = client.SendAsync(Request(Url(silent, true)));
        EXPECT_EQ(ErrorOf([&] { pending.get(); }), HttpError::TimedOut);
    }
    uint16_t closedPort = 0;
    {
        TestHttpServer gone([](const std::string&) { return Reply{}; });
        closedPort = gone.Port();
    }
    HttpClientContext client(options);
    const HttpResponseMessage refused =
        client.SendAsync(Request("http://127.0.0.1:" + std::to_string(closedPort) + "/")).get();
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_FALSE(refused.content);
}

TEST_F(HttpClientTest, ReleasingTheClientEndsAPendingExchange) {
    TestHttpServer silent([](const std::string&) { return Reply{"", true}; });
    std::future<HttpResponseMessage> pending;
    {
        HttpClientContext client(Options());
        pending = client.SendAsync(Request(Url(silent, false)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ErrorOf([&] { pending.get(); }), HttpError::ClientReleased);
}

}  // namespace
