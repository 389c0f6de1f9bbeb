// The HTTPS request against servers on 127.0.0.1 with a test authority.
#include "velnor/cloud/http_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "support/update_fixture.h"

namespace Kestrin::Net {
namespace {

using testing_support::Reply;
using testing_support::Response;

Reply Ok(const std::string& headers, const std::string& body) {
    return {Response("HTTP/1.1 200 OK",
                     headers + "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n",
                     body)};
}

class HttpRequestTest : public ::testing::Test {
  protected:
    std::string Url(const testing_support::TestHttpServer& server, const std::string& path = "/x") {
        return "https://127.0.0.1:" + std::to_string(server.Port()) + path;
    }
    HttpRequest MakeRequest() { return HttpRequest({authority.caFile}); }
    static std::string HeadOf(const std::string& request) {
        return request.substr(0, request.find("\r\n\r\n") + 2);
    }

    testing_support::LocalAuthority authority{"velnor-http"};
    testing_support::TempFolder temp;
};

TEST_F(HttpRequestTest, JsonPostsCarryTheirHeadersOnlyOnceAndOnlyForTheirOwnSend) {
    testing_support::TestHttpServer server(
        [](const std::string&) {
            return Ok("Date: Mon, 01 Jan 2024 10:20:30 GMT\r\nX-Empty:\r\n", R"({"a":1})");
        },
        &authority.server);
    HttpRequest request = MakeRequest();
    request.SetUrl(Url(server));
    request.SetHeader("Accept", "text/plain");
    request.SetHeader("X-First", "1");
    ASSERT_TRUE(request.SendJson(R"({"q":1})"));
    EXPECT_TRUE(request.Succeeded());
    EXPECT_EQ(request.ResponseBody(), R"({"a":1})");
    EXPECT_EQ(request.GetResponseText(), u"{\"a\":1}");
    // The value keeps the colons of the time of day; a header without a value is dropped.
    bool dateSeen = false;
    for (const auto& [name, value] : request.ResponseHeaders()) {
        EXPECT_NE(name, "X-Empty");
        if (name == "Date") dateSeen = value == "Mon, 01 Jan 2024 10:20:30 GMT";
    }
    EXPECT_TRUE(dateSeen);
    ASSERT_TRUE(request.SendJson(R"({"q":2})"));

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = HeadOf(requests[0]), second = HeadOf(requests[1]);
    EXPECT_NE(first.find("\r\nAccept: text/plain\r\n"), std::string::npos);
    EXPECT_NE(first.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_EQ(first.find("Accept: application/json"), std::string::npos);
    EXPECT_NE(first.find("\r\nX-First: 1\r\n"), std::string::npos);
    EXPECT_NE(second.find("\r\nAccept: application/json\r\n"), std::string::npos);
    EXPECT_NE(second.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_EQ(second.find("X-First"), std::string::npos);
    for (const std::string& head : {first, second}) {
        EXPECT_EQ(head.rfind("POST /x HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(head.find("Expect"), std::string::npos);
        EXPECT_EQ(head.find("User-Agent"), std::string::npos);
    }
    EXPECT_EQ(requests[1].substr(requests[1].find("\r\n\r\n") + 4), R"({"q":2})");
}

TEST_F(HttpRequestTest, OnlyVerifiedHttpsWithAFinished2xxAnswerSucceeds) {
    testing_support::TestHttpServer tls(
        [](const std::string& request) {
            if (request.rfind("GET /missing", 0) == 0)
                return Reply{Response("HTTP/1.1 404 Not Found",
                                      "Content-Length: 4\r\nConnection: close\r\n", "gone")};
            if (request.rfind("GET /endless", 0) == 0)  // no length: read to the close
                return Reply{Response("HTTP/1.1 200 OK", "Connection: close\r\n",
                                      std::string(5000, 'x'))};
            return Ok("", "package bytes");
        },
        &authority.server);
    testing_support::TestHttpServer plain([](const std::string&) { return Ok("", "plain"); });

    const std::string target = temp.Join("file.7z");
    HttpRequest request = MakeRequest();
    request.SetUrl(Url(tls, "/missing"));
    EXPECT_FALSE(request.DownloadTo(target));
    EXPECT_EQ(request.GetResponseCode(), 404);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".download"));

    request.SetUrl(Url(tls, "/package"));
    EXPECT_TRUE(request.DownloadTo(target));
    EXPECT_EQ(Velnor::Cloud::Testing::ReadText(target), "package bytes");
    const std::u16string second = platform::FromUtf8(temp.Join("second.7z"));
    EXPECT_TRUE(HttpDownload::Run(platform::FromUtf8(Url(tls, "/package")), second, {}, 0,
                                  {authority.caFile}, {})
                    .get());
    EXPECT_FALSE(HttpDownload::Run(platform::FromUtf8(Url(tls, "/missing")), second, {}, 0,
                                   {authority.caFile}, {})
                     .get());

    TransferLimits small;
    small.maxBodyBytes = 1000;
    request.SetLimits(small);
    request.SetUrl(Url(tls, "/endless"));
    EXPECT_FALSE(request.Get());
    EXPECT_TRUE(request.BodyCapExceeded());
    EXPECT_FALSE(request.Succeeded());

    // Plain HTTP is never spoken.
    HttpRequest cleartext = MakeRequest();
    EXPECT_FALSE(cleartext.Get("http://127.0.0.1:" + std::to_string(plain.Port()) + "/"));
    EXPECT_EQ(cleartext.GetResponseCode(), -1);
    EXPECT_TRUE(plain.Requests().empty());

    // Nobody listening: no answer at all.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    HttpRequest nobody = MakeRequest();
    EXPECT_FALSE(nobody.Get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
    EXPECT_EQ(nobody.GetResponseCode(), -1);
}

TEST_F(HttpRequestTest, MultipartSendsItsPartsOrNothingWhenAFileIsMissing) {
    testing_support::TestHttpServer server([](const std::string&) { return Ok("", "{}"); },
                                           &authority.server);
    HttpRequest request = MakeRequest();
    request.SetUrl(Url(server, "/upload"));
    request.AddTextPart("Md5", "abc");
    request.AddFilePart("File", temp.Join("missing.bin"), "sample.bin", "");
    EXPECT_FALSE(request.SendMultipart());
    EXPECT_TRUE(server.Requests().empty());

    const std::string file = temp.WriteFile("sample.bin", "sample file bytes");
    request.AddTextPart("Md5", "abc");
    request.AddFilePart("File", file, "shown.bin", "application/octet-stream");
    ASSERT_TRUE(request.SendMultipart());
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string sent = server.Requests()[0];
    EXPECT_NE(sent.find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_NE(sent.find("name=\"Md5\"\r\n\r\nabc\r\n"), std::string::npos);
    EXPECT_NE(sent.find("name=\"File\"; filename=\"shown.bin\""), std::string::npos);
    EXPECT_NE(sent.find("sample file bytes"), std::string::npos);
}

}  // namespace
}  // namespace Kestrin::Net
