// The parser object: one http-parser instance whose ten callbacks become calls of the
// caller's IHttpParserCallback::OnEvent with a kind number.
#include <http_parser.h>

#include <cstring>

#include "umbrane/http.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/net/http_headers.h"
#include "velnor/com/com_helpers.h"
#include "velnor/text.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

enum HttpParserEventKind : int32_t {
    kMessageBegin = 0,
    kUrl = 1,
    kStatus = 2,
    kHeaderField = 3,
    kHeaderValue = 4,
    kHeadersComplete = 5,
    kBody = 6,
    kMessageComplete = 7,
    kChunkHeader = 8,
    kChunkComplete = 9,
};

class HttpParserImpl final : public UnknownImpl<IHttpParser> {
  public:
    HttpParserImpl() {
        std::memset(&parser_, 0, sizeof parser_);
        http_parser_settings_init(&settings_);
        settings_.on_message_begin = &Notify<kMessageBegin>;
        settings_.on_url = &NotifyData<kUrl>;
        settings_.on_status = &NotifyData<kStatus>;
        settings_.on_header_field = &NotifyData<kHeaderField>;
        settings_.on_header_value = &NotifyData<kHeaderValue>;
        settings_.on_headers_complete = &Notify<kHeadersComplete>;
        settings_.on_body = &NotifyData<kBody>;
        settings_.on_message_complete = &Notify<kMessageComplete>;
        settings_.on_chunk_header = &Notify<kChunkHeader>;
        settings_.on_chunk_complete = &Notify<kChunkComplete>;
    }

    HRESULT GetCallback(IHttpParserCallback** callback) override {
        if (callback == nullptr) return E_POINTER;
        *callback = callback_.Get();
        if (*callback != nullptr) (*callback)->AddRef();
        return S_OK;
    }
    HRESULT SetCallback(IHttpParserCallback* callback) override {
        if (callback == nullptr) return E_INVALIDARG;
        if (callback != callback_.Get()) callback_ = ComPtr<IHttpParserCallback>(callback);
        return S_OK;
    }
    HRESULT GetHttpMajor(int16_t* major) override {
        return Put(major, static_cast<int16_t>(parser_.http_major));
    }
    HRESULT GetHttpMinor(int16_t* minor) override {
        return Put(minor, static_cast<int16_t>(parser_.http_minor));
    }
    HRESULT GetStatusCode(int32_t* status) override {
        return Put(status, static_cast<int32_t>(parser_.status_code));
    }
    HRESULT GetMethod(BSTR* method) override {
        if (method == nullptr) return E_POINTER;
        // A response has no method, whatever the field holds.
        const std::string_view name = parser_.type == HTTP_RESPONSE
                                          ? std::string_view()
                                          : Net::HttpMethodNames::Get(parser_.method);
        return AtBoundary([&] {
            Velnor::Com::ToBstr(Velnor::Text::Widen(name), method);
            return S_OK;
        });
    }
    HRESULT GetContentLength(uint64_t* length) override {
        return Put(length, static_cast<uint64_t>(parser_.content_length));
    }
    HRESULT GetBytesRead(uint64_t* count) override {
        return Put(count, static_cast<uint64_t>(parser_.nread));
    }

    HRESULT Reset(int32_t type) override {
        std::memset(&parser_, 0, sizeof parser_);
        ready_ = false;
        http_parser_type kind;
        switch (type) {
            case 1:
                kind = HTTP_REQUEST;
                break;
            case 2:
                kind = HTTP_RESPONSE;
                break;
            case 3:
                kind = HTTP_BOTH;
                break;
            default:
                return E_INVALIDARG;
        }
        http_parser_init(&parser_, kind);
        parser_.data = this;
        ready_ = true;
        return S_OK;
    }

    HRESULT Execute(const char* data, int32_t length, int32_t* parsed) override {
        if (length < 0 || (data == nullptr && length > 0)) return E_INVALIDARG;
        if (parsed != nullptr) *parsed = 0;
        if (length == 0) return S_OK;
        // Without a valid Reset the parser state is meaningless; without a callback the
        // events would have nowhere to go.
        if (!ready_ || !callback_) return E_FAIL;
        const size_t consumed =
            http_parser_execute(&parser_, &settings_, data, static_cast<size_t>(length));
        if (parsed != nullptr) *parsed = static_cast<int32_t>(consumed);
        return HTTP_PARSER_ERRNO(&parser_) != HPE_OK ? E_FAIL : S_OK;
    }

  private:
    template <class T>
    static HRESULT Put(T* out, T value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }

    int Raise(int32_t kind, const char* data, size_t length) {
        // A callback that throws must not unwind through the C library.
        const HRESULT hr = AtBoundary(
            [&] { return callback_->OnEvent(this, kind, data, static_cast<int32_t>(length)); });
        return hr == S_OK ? 0 : -1;
    }
    template <int32_t Kind>
    static int Notify(http_parser* parser) {
        return static_cast<HttpParserImpl*>(parser->data)->Raise(Kind, nullptr, 0);
    }
    template <int32_t Kind>
    static int NotifyData(http_parser* parser, const char* data, size_t length) {
        return static_cast<HttpParserImpl*>(parser->data)->Raise(Kind, data, length);
    }

    http_parser parser_;
    http_parser_settings settings_;
    bool ready_ = false;
    ComPtr<IHttpParserCallback> callback_;
};

}  // namespace

ComPtr<IUnknown> NewHttpParser() { return ComPtr<IUnknown>(MakeObject<HttpParserImpl>().Get()); }

}  // namespace Umbrane::Impl
