// The HTTP client's COM-style objects: client, request, response, content, header, header
// collection and the task of one send.
#include <mutex>

#include "com_values.h"
#include "net/stream_adapters.h"
#include "umbrane/http.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/enumerable.h"
#include "umbrane/impl/task_impl.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/net/http_client.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;
using Velnor::Com::ComException;

HRESULT Utf8Variant(const std::string& text, VARIANT* out) {
    out->vt = VT_BSTR;
    out->bstrVal = nullptr;
    return Utf8Out(text, &out->bstrVal);
}

// The values of one header as VT_BSTR items.
using Values = std::vector<std::string>;

class ValuesImpl final : public UnknownImpl<IEnumerable> {
  public:
    explicit ValuesImpl(Values values) : values_(std::move(values)) {}
    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        return NewEnumerator<Values>(&values_, &Utf8Variant, enumerator);
    }

  private:
    Values values_;
};

class HttpHeaderImpl final : public UnknownImpl<IHttpHeader> {
  public:
    explicit HttpHeaderImpl(Net::HttpHeader header) : header_(std::move(header)) {}

    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        return NewEnumerator<Values>(&header_.GetValues(), &Utf8Variant, enumerator);
    }
    HRESULT GetCount(int32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int32_t>(header_.GetValues().size());
        return S_OK;
    }
    HRESULT GetItem(int32_t index, VARIANT* item) override {
        return ItemOf(header_.GetValues(), index, item, &Utf8Variant);
    }
    HRESULT GetName(BSTR* name) override {
        return AtBoundary([&] { return Utf8Out(header_.GetName(), name); });
    }

  private:
    Net::HttpHeader header_;
};

HRESULT HeaderVariant(const Net::HttpHeader& header, VARIANT* out) {
    PutUnknown(MakeObject<HttpHeaderImpl>(header).Get(), out);
    return S_OK;
}

// A view of a message's header list. It shares the list, so it stays valid when the
// message object goes before it.
class HttpHeaderCollectionImpl final
    : public UnknownImpl<IHttpHeaderCollection, IReadOnlyList, IReadOnlyCollection, IEnumerable> {
  public:
    HttpHeaderCollectionImpl(std::shared_ptr<Net::HttpHeaders> headers, bool readOnly)
        : headers_(std::move(headers)), readOnly_(readOnly) {}

    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        return NewEnumerator<Net::HttpHeaders>(headers_.get(), &HeaderVariant, enumerator);
    }
    HRESULT GetCount(int32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int32_t>(headers_->size());
        return S_OK;
    }
    HRESULT GetItem(int32_t index, VARIANT* item) override {
        return ItemOf(*headers_, index, item, &HeaderVariant);
    }
    HRESULT Add(BSTR name, BSTR value) override {
        return Change(name, [&](const std::string& n) {
            headers_->Add(n, Utf8In(value));
            return S_OK;
        });
    }
    HRESULT Set(BSTR name, BSTR value) override {
        return Change(name, [&](const std::string& n) {
            return headers_->Set(n, Utf8In(value)) ? S_OK : S_FALSE;
        });
    }
    HRESULT Remove(BSTR name) override {
        return Change(name,
                      [&](const std::string& n) { return headers_->Remove(n) ? S_OK : S_FALSE; });
    }
    HRESULT Clear() override {
        if (readOnly_) return E_FAIL;
        headers_->Clear();
        return S_OK;
    }
    HRESULT Contains(BSTR name) override {
        if (name == nullptr) return E_INVALIDARG;
        return AtBoundary(
            [&] { return headers_->Find(Utf8In(name)) != headers_->end() ? S_OK : S_FALSE; });
    }
    HRESULT GetValue(BSTR name, BSTR* value) override {
        if (value == nullptr) return E_POINTER;
        if (name == nullptr) return E_INVALIDARG;
        return AtBoundary([&] {
            const auto entry = headers_->Find(Utf8In(name));
            if (entry == headers_->end()) {
                *value = nullptr;
                return S_FALSE;
            }
            return Utf8Out(entry->GetValue(), value);
        });
    }
    HRESULT GetValues(BSTR name, IEnumerable** values) override {
        if (values == nullptr) return E_POINTER;
        if (name == nullptr) return E_INVALIDARG;
        return AtBoundary([&] {
            const auto entry = headers_->Find(Utf8In(name));
            if (entry == headers_->end()) {
                *values = nullptr;
                return S_FALSE;
            }
            return HandOut(MakeObject<ValuesImpl>(entry->GetValues()), values);
        });
    }

  private:
    template <class Body>
    HRESULT Change(BSTR name, Body body) {
        if (readOnly_) return E_FAIL;
        if (name == nullptr) return E_INVALIDARG;
        return AtBoundary([&] { return body(Utf8In(name)); });
    }

    std::shared_ptr<Net::HttpHeaders> headers_;
    bool readOnly_;
};

class HttpContentImpl final : public UnknownImpl<IHttpContent> {
  public:
    explicit HttpContentImpl(std::shared_ptr<Net::HttpContent> content)
        : content_(std::move(content)) {}

    HRESULT CopyToAsync(IStream* destination, IUnknown* context, ITask** task) override {
        if (destination == nullptr) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            ComPtr<IStream> target(destination);
            ComPtr<IUnknown> keep(context);
            ComPtr<IStream> source;
            if (content_) {
                if (auto stream = content_->ReadAsStream()) source = NewStream(std::move(stream));
            }
            // The copy runs on a job of its own through the stream's own asynchronous copy;
            // a failure to start it or take its result is the job's error.
            std::shared_future<int64_t> done =
                std::async(std::launch::async, [source, target, keep]() -> int64_t {
                    if (!source) return 0;
                    return static_cast<int64_t>(
                        Interop::CopyThroughTask(*source, target.Get(), keep.Get()));
                }).share();
            return HandOut(MakeObject<Interop::TaskImpl<int64_t>>(std::move(done)), task);
        });
    }
    HRESULT GetStream(IStream** stream) override {
        if (stream == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *stream = nullptr;
            if (!content_) return S_OK;
            auto shared = content_->ReadAsStream();
            if (shared) *stream = NewStream(std::move(shared)).Detach();
            return S_OK;
        });
    }
    HRESULT TryComputeLength(uint64_t* length) override {
        if (length == nullptr) return E_POINTER;
        return AtBoundary([&] {
            uint64_t value = 0;
            if (!content_ || !content_->TryComputeLength(value)) return S_FALSE;
            *length = value;
            return S_OK;
        });
    }

  private:
    std::shared_ptr<Net::HttpContent> content_;
};

HRESULT NewContent(const std::shared_ptr<Net::HttpContent>& content, IHttpContent** out) {
    if (out == nullptr) return E_POINTER;
    return AtBoundary([&] { return HandOut(MakeObject<HttpContentImpl>(content), out); });
}

class HttpRequestMessageImpl final : public UnknownImpl<IHttpRequestMessage, IHttpMessage> {
  public:
    HRESULT GetContent(IHttpContent** content) override { return NewContent(content_, content); }
    HRESULT GetHeaders(IHttpHeaderCollection** headers) override {
        if (headers == nullptr) return E_POINTER;
        return AtBoundary([&] {
            return HandOut(MakeObject<HttpHeaderCollectionImpl>(headers_, false), headers);
        });
    }
    HRESULT GetMethod(BSTR* method) override {
        if (method == nullptr) return E_POINTER;
        return AtBoundary([&] {
            Velnor::Com::ToBstr(Velnor::Text::Widen(method_), method);
            return S_OK;
        });
    }
    HRESULT SetMethod(BSTR method) override {
        if (method == nullptr) return E_INVALIDARG;
        return AtBoundary([&] {
            method_ = Velnor::Text::ToAnsi(platform::com::BstrView(method));
            return S_OK;
        });
    }
    HRESULT GetRequestUri(BSTR* uri) override {
        return AtBoundary([&] { return Utf8Out(uri_.ToString(Net::UriAll), uri); });
    }
    HRESULT SetRequestUri(BSTR uri) override {
        if (uri == nullptr) return E_INVALIDARG;
        return AtBoundary(
            [&] { return Net::Uri::Parse(Utf8In(uri), &uri_) ? S_OK : E_INVALIDARG; });
    }
    HRESULT SetContent(IHttpContent* content) override {
        if (content == nullptr) return E_INVALIDARG;
        return AtBoundary([&] {
            content_ = std::make_shared<HttpContentWrapper>(ComPtr<IHttpContent>(content));
            return S_OK;
        });
    }

  private:
    std::string method_ = "GET";
    Net::Uri uri_;
    std::shared_ptr<Net::HttpHeaders> headers_ = std::make_shared<Net::HttpHeaders>();
    std::shared_ptr<Net::HttpContent> content_;
};

class HttpResponseMessageImpl final : public UnknownImpl<IHttpResponseMessage, IHttpMessage> {
  public:
    explicit HttpResponseMessageImpl(const Net::HttpResponseMessage& response)
        : statusCode_(response.statusCode),
          headers_(std::make_shared<Net::HttpHeaders>(response.headers)),
          content_(response.content),
          collection_(MakeObject<HttpHeaderCollectionImpl>(headers_, true)) {}

    HRESULT GetContent(IHttpContent** content) override { return NewContent(content_, content); }
    HRESULT GetHeaders(IHttpHeaderCollection** headers) override {
        return HandOut(collection_, headers);
    }
    HRESULT IsSuccessStatusCode(int32_t* success) override {
        if (success == nullptr) return E_POINTER;
        *success = statusCode_ >= 200 && statusCode_ <= 299;
        return S_OK;
    }
    HRESULT GetStatusCode(int32_t* status) override {
        if (status == nullptr) return E_POINTER;
        *status = statusCode_;
        return S_OK;
    }

  private:
    int32_t statusCode_;
    std::shared_ptr<Net::HttpHeaders> headers_;
    std::shared_ptr<Net::HttpContent> content_;
    ComPtr<HttpHeaderCollectionImpl> collection_;
};

// The HRESULT of an exchange that ended with an error.
HRESULT ExchangeFailure(const std::system_error& e) {
    if (e.code() == Net::HttpError::TimedOut) return HRESULT_FROM_WIN32(1460);  // ERROR_TIMEOUT
    if (e.code() == Net::HttpError::ClientReleased) return E_ABORT;
    return E_FAIL;
}

class HttpResponseMessageTaskImpl final : public UnknownImpl<ITask> {
  public:
    HttpResponseMessageTaskImpl(ComPtr<IHttpRequestMessage> request,
                                std::shared_future<Net::HttpResponseMessage> response)
        : request_(std::move(request)), response_(std::move(response)) {}

    HRESULT GetId(uint64_t* id) override {
        if (id == nullptr) return E_POINTER;
        *id = 0;
        return S_OK;
    }
    HRESULT Cancel() override { return E_NOTIMPL; }
    HRESULT Wait(int32_t milliseconds) override {
        return Interop::WaitFor(response_, milliseconds);
    }
    HRESULT IsCompleted(int32_t* completed) override {
        if (completed == nullptr) return E_POINTER;
        *completed = response_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return S_OK;
    }
    HRESULT GetResult(VARIANT* result) override {
        if (result == nullptr) return E_POINTER;
        return AtBoundary([&] {
            ComPtr<HttpResponseMessageImpl> response;
            try {
                response = MakeObject<HttpResponseMessageImpl>(response_.get());
            } catch (const std::system_error& e) {
                return ExchangeFailure(e);
            }
            const HRESULT hr = VariantClear(result);
            if (FAILED(hr)) return hr;
            PutUnknown(static_cast<IHttpResponseMessage*>(response.Get()), result);
            return S_OK;
        });
    }

  private:
    ComPtr<IHttpRequestMessage> request_;
    std::shared_future<Net::HttpResponseMessage> response_;
};

// The caller's verification callback, shared with the client's I/O thread, which must not
// reach into the client object (the callback may release the client's last reference).
struct CallbackSlot {
    std::mutex mutex;
    ComPtr<IHttpClientCallback> callback;

    ComPtr<IHttpClientCallback> Get() {
        std::lock_guard lock(mutex);
        return callback;
    }
    ComPtr<IHttpClientCallback> Swap(ComPtr<IHttpClientCallback> next) {
        std::lock_guard lock(mutex);
        std::swap(callback, next);
        return next;
    }
};

class HttpClientImpl final : public UnknownImpl<IHttpClient> {
  public:
    HttpClientImpl() {
        context_.SetVerificationFunction(
            [slot = slot_](const Cryptography::X509Certificate& certificate,
                           const Cryptography::X509Chain& chain) {
                const ComPtr<IHttpClientCallback> callback = slot->Get();
                if (!callback) return true;
                const auto certificateObject = NewX509Certificate(certificate);
                const auto chainObject = NewX509Chain(chain);
                return callback->ValidateCertificate(certificateObject.Get(), chainObject.Get()) ==
                       S_OK;
            });
    }
    ~HttpClientImpl() override {
        // The callback goes first; the context's destructor then stops the I/O thread.
        slot_->Swap(nullptr);
    }

    HRESULT GetCallback(IHttpClientCallback** callback) override {
        if (callback == nullptr) return E_POINTER;
        *callback = slot_->Get().Detach();
        return S_OK;
    }
    HRESULT SetCallback(IHttpClientCallback* callback) override {
        // The old callback is released outside the lock.
        slot_->Swap(ComPtr<IHttpClientCallback>(callback));
        return S_OK;
    }

    HRESULT SendAsync(IHttpRequestMessage* request, ITask** task) override {
        if (request == nullptr) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            ComPtr<IHttpRequestMessage> kept(request);
            Net::HttpRequestMessage message;

            BSTR text = nullptr;
            HRESULT hr = request->GetMethod(&text);
            if (FAILED(hr)) return hr;
            platform::com::UniqueBstr method(text);
            message.method = Velnor::Text::ToAnsi(platform::com::BstrView(text));
            if (message.method.empty()) return E_INVALID_STATE;

            text = nullptr;
            hr = request->GetRequestUri(&text);
            if (FAILED(hr)) return hr;
            platform::com::UniqueBstr uri(text);
            const std::string uriText = Utf8In(text);
            if (uriText.empty() || !Net::Uri::Parse(uriText, &message.uri)) return E_INVALID_STATE;

            ComPtr<IHttpContent> content;
            hr = request->GetContent(content.Put());
            if (FAILED(hr)) return hr;
            if (content) {
                ComPtr<IStream> stream;
                hr = content->GetStream(stream.Put());
                if (FAILED(hr)) return hr;
                if (stream) {
                    message.content = std::make_shared<Net::StreamContent>(
                        std::make_shared<Interop::StreamWrapper>(stream));
                }
            }

            ComPtr<IHttpHeaderCollection> headers;
            if (SUCCEEDED(request->GetHeaders(headers.Put())) && headers) {
                CopyHeaders(headers.Get(), message.headers);
            }

            auto response = context_.SendAsync(message).share();
            return HandOut(MakeObject<HttpResponseMessageTaskImpl>(kept, std::move(response)),
                           task);
        });
    }

  private:
    static void CopyHeaders(IHttpHeaderCollection* collection, Net::HttpHeaders& out) {
        ComPtr<IEnumVARIANT> items;
        const HRESULT hr = collection->GetEnumerator(items.Put());
        if (FAILED(hr)) throw ComException(hr);
        for (const Velnor::Com::ComVariant& item : Velnor::Com::ComRange{items.Get()}) {
            if (item.Get().vt != VT_UNKNOWN || item.Get().punkVal == nullptr) continue;
            const auto header = ComPtr<IUnknown>(item.Get().punkVal).As<IHttpHeader>();
            if (!header) continue;
            BSTR name = nullptr;
            if (FAILED(header->GetName(&name))) continue;
            const platform::com::UniqueBstr owned(name);
            const std::string nameText = Utf8In(name);
            ComPtr<IEnumVARIANT> values;
            if (FAILED(header->GetEnumerator(values.Put()))) continue;
            for (const Velnor::Com::ComVariant& value : Velnor::Com::ComRange{values.Get()}) {
                if (value.Get().vt == VT_BSTR) out.Add(nameText, Utf8In(value.Get().bstrVal));
            }
        }
    }

    std::shared_ptr<CallbackSlot> slot_ = std::make_shared<CallbackSlot>();
    Net::HttpClientContext context_;
};

}  // namespace

ComPtr<IUnknown> NewHttpClient() { return ComPtr<IUnknown>(MakeObject<HttpClientImpl>().Get()); }

ComPtr<IUnknown> NewHttpRequestMessage() {
    return ComPtr<IUnknown>(MakeObject<HttpRequestMessageImpl>().Get());
}

}  // namespace Umbrane::Impl
