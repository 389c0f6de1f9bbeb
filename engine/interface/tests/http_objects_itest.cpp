// The HTTP client as a caller of libumbrane.so sees it: objects made through
// CreateInstance, talking TLS to a server the test starts, trusting the CA the test makes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "umbrane/http.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "velnor/com/com_helpers.h"
#include "velnor/io/stream.h"
#include "velnor/text.h"

namespace {

using platform::com::ComPtr;
using platform::com::MakeBstr;
using namespace Umbrane;
using namespace testing_support;

class Callback final : public Impl::UnknownImpl<IHttpClientCallback> {
  public:
    HRESULT ValidateCertificate(IX509Certificate* certificate, IX509Chain* chain) override {
        ComPtr<IX500DistinguishedName> subject;
        certificate->GetSubjectName(subject.Put());
        BSTR name = nullptr;
        subject->GetSimpleName(&name);
        names.emplace_back(name != nullptr ? name : u"");
        SysFreeString(name);
        int32_t count = 0;
        chain->GetCount(&count);
        if (count < 1) return E_FAIL;
        return answer;
    }
    std::vector<std::u16string> names;
    HRESULT answer = S_OK;
};

class HttpObjects : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        authority_ = new LocalAuthority("velnor-objects-ca");
        ca_ = &authority_->ca;
        server_ = &authority_->server;
        caFile_ = authority_->caFile;
        setenv("VELNOR_CA_FILE", caFile_.c_str(), 1);
        library_ = dlopen(UMBRANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        create_ = reinterpret_cast<CreateInstanceFunction>(dlsym(library_, "CreateInstance"));
    }
    static void TearDownTestSuite() {
        unsetenv("VELNOR_CA_FILE");
        delete authority_;
    }

    template <class I>
    static ComPtr<I> Create() {
        ComPtr<I> object;
        EXPECT_EQ(create_(&I::kIid, &I::kIid, object.PutVoid()), S_OK);
        return object;
    }
    static ComPtr<IHttpRequestMessage> Request(const std::string& url, const char16_t* method) {
        auto request = Create<IHttpRequestMessage>();
        EXPECT_EQ(request->SetMethod(MakeBstr(method).get()), S_OK);
        EXPECT_EQ(request->SetRequestUri(MakeBstr(Velnor::Text::FromUtf8(url)).get()), S_OK);
        return request;
    }
    static ComPtr<IHttpResponseMessage> Send(IHttpClient* client, IHttpRequestMessage* request) {
        ComPtr<ITask> task;
        EXPECT_EQ(client->SendAsync(request, task.Put()), S_OK);
        Velnor::Com::ComVariant result;
        EXPECT_EQ(task->GetResult(result.Put()), S_OK);
        if (result.Get().vt != VT_UNKNOWN) return {};
        return ComPtr<IUnknown>(result.Get().punkVal).As<IHttpResponseMessage>();
    }
    static std::string Body(IHttpResponseMessage* response) {
        ComPtr<IHttpContent> content;
        response->GetContent(content.Put());
        ComPtr<IStream> stream;
        content->GetStream(stream.Put());
        std::string body;
        if (!stream) return body;
        uint8_t buffer[7];
        int32_t n = 0;
        while (stream->Read(buffer, sizeof buffer, &n) == S_OK && n > 0) {
            body.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        }
        return body;
    }
    static std::string Url(const TestHttpServer& server) {
        return "https://127.0.0.1:" + std::to_string(server.Port()) + "/path";
    }

    static inline LocalAuthority* authority_ = nullptr;
    static inline Certificate* ca_ = nullptr;
    static inline Certificate* server_ = nullptr;
    static inline std::string caFile_;
    static inline void* library_ = nullptr;
    static inline CreateInstanceFunction create_ = nullptr;
};

TEST_F(HttpObjects, GetAndPostThroughTheLibrary) {
    TestHttpServer server(
        [](const std::string& request) {
            const std::string body = request.substr(request.find("\r\n\r\n") + 4);
            return Reply{Response(
                "HTTP/1.1 200 OK",
                "Transfer-Encoding: chunked\r\nX-Echo: " + std::to_string(body.size()) + "\r\n",
                "4\r\nsome\r\n5\r\nthing\r\n0\r\n\r\n")};
        },
        server_);
    auto client = Create<IHttpClient>();
    auto callback = Impl::MakeObject<Callback>();
    ASSERT_EQ(client->SetCallback(callback.Get()), S_OK);

    auto get = Request(Url(server), u"GET");
    ComPtr<IHttpHeaderCollection> headers;
    get->GetHeaders(headers.Put());
    headers->Add(MakeBstr(u"X-Caller").get(), MakeBstr(u"one").get());
    headers->Add(MakeBstr(u"X-Caller").get(), MakeBstr(u"two").get());
    auto response = Send(client.Get(), get.Get());
    ASSERT_TRUE(response);
    int32_t status = 0;
    int32_t success = 0;
    response->GetStatusCode(&status);
    response->IsSuccessStatusCode(&success);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(Body(response.Get()), "something");
    EXPECT_EQ(callback->names, (std::vector<std::u16string>{u"Velnor Test CA", u"127.0.0.1"}));

    ComPtr<IHttpHeaderCollection> got;
    response->GetHeaders(got.Put());
    EXPECT_EQ(got->Add(MakeBstr(u"X").get(), MakeBstr(u"y").get()), E_FAIL);
    EXPECT_EQ(got->Contains(MakeBstr(u"x-echo").get()), S_OK);

    auto post = Request(Url(server), u"POST");
    auto payload = std::make_shared<Velnor::IO::MemoryStream>();
    payload->Write("payload", 7);
    payload->SetPosition(0);
    struct Content final : Impl::UnknownImpl<IHttpContent> {
        ComPtr<IStream> stream;
        HRESULT CopyToAsync(IStream*, IUnknown*, ITask**) override { return E_NOTIMPL; }
        HRESULT GetStream(IStream** out) override {
            *out = ComPtr<IStream>(stream).Detach();
            return S_OK;
        }
        HRESULT TryComputeLength(uint64_t* length) override {
            *length = 7;
            return S_OK;
        }
    };
    auto content = Impl::MakeObject<Content>();
    content->stream = Impl::NewStream(payload);
    ASSERT_EQ(post->SetContent(content.Get()), S_OK);
    auto posted = Send(client.Get(), post.Get());
    ASSERT_TRUE(posted);
    BSTR echo = nullptr;
    ComPtr<IHttpHeaderCollection> postedHeaders;
    posted->GetHeaders(postedHeaders.Put());
    ASSERT_EQ(postedHeaders->GetValue(MakeBstr(u"X-Echo").get(), &echo), S_OK);
    EXPECT_EQ(std::u16string(echo), u"7");
    SysFreeString(echo);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("X-Caller: one, two\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].substr(requests[1].size() - 7), "payload");
}

TEST_F(HttpObjects, RefusalsAndStates) {
    TestHttpServer server([](const std::string&) { return Reply{"HTTP/1.0 200 OK\r\n\r\nx"}; },
                          server_);
    auto client = Create<IHttpClient>();
    auto callback = Impl::MakeObject<Callback>();
    callback->answer = S_FALSE;
    client->SetCallback(callback.Get());

    ComPtr<ITask> task;
    ASSERT_EQ(client->SendAsync(Request(Url(server), u"GET").Get(), task.Put()), S_OK);
    EXPECT_EQ(task->Wait(-2), E_INVALIDARG);
    EXPECT_EQ(task->Wait(-1), S_OK);
    int32_t completed = 0;
    task->IsCompleted(&completed);
    EXPECT_EQ(completed, 1);
    Velnor::Com::ComVariant result;
    EXPECT_EQ(task->GetResult(result.Put()), E_FAIL);  // the handshake was refused

    // Without the callback the same server is accepted; two results share one body.
    ASSERT_EQ(client->SetCallback(nullptr), S_OK);
    ASSERT_EQ(client->SendAsync(Request(Url(server), u"GET").Get(), task.Put()), S_OK);
    Velnor::Com::ComVariant first;
    Velnor::Com::ComVariant second;
    ASSERT_EQ(task->GetResult(first.Put()), S_OK);
    ASSERT_EQ(task->GetResult(second.Put()), S_OK);
    EXPECT_NE(first.Get().punkVal, second.Get().punkVal);

    // A request without a URI is refused before anything starts.
    ComPtr<ITask> none;
    EXPECT_EQ(client->SendAsync(Create<IHttpRequestMessage>().Get(), none.Put()), E_INVALID_STATE);
    EXPECT_FALSE(none);

    // A refused connection is a response with status 0.
    uint16_t closedPort = 0;
    {
        TestHttpServer gone([](const std::string&) { return Reply{}; });
        closedPort = gone.Port();
    }
    auto refused =
        Send(client.Get(),
             Request("http://127.0.0.1:" + std::to_string(closedPort) + "/", u"GET").Get());
    ASSERT_TRUE(refused);
    int32_t status = -1;
    refused->GetStatusCode(&status);
    EXPECT_EQ(status, 0);
}

}  // namespace
