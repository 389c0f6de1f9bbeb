// The engine's HTTP objects: the parser object that the service's web protection feeds
// with intercepted payloads, and the HTTP client with its request, response, content and
// header objects.
//
// Creatable classes (class id = interface id): IHttpParser, IHttpClient,
// IHttpRequestMessage. Texts cross as BSTR (UTF-16); header names, values and URIs are
// UTF-8 inside; an empty text goes out as a null BSTR. Null output pointers give
// E_POINTER; list indexes out of range E_BOUNDS.
#pragma once

#include "umbrane/certificates.h"
#include "umbrane/object_model.h"
#include "umbrane/stream.h"
#include "umbrane/task.h"

namespace Umbrane {

struct IHttpParser;

// Implemented by the caller of the parser. Called inside IHttpParser::Execute, on the
// caller's thread. data points into the buffer given to Execute and is valid only during
// the call. S_OK goes on; any other result stops the parser with an error that sticks
// until the next Reset.
struct IHttpParserCallback : IUnknown {
    static constexpr IID kIid = MakeGuid("CE09BE74-7A3E-4139-AEE7-9472A435E79C");
    // kind: 0 message begin, 1 URL, 2 status, 3 header field, 4 header value, 5 headers
    // complete, 6 body (chunked coding removed), 7 message complete, 8 chunk header,
    // 9 chunk complete.
    virtual HRESULT OnEvent(IHttpParser* parser, int32_t kind, const char* data,
                            int32_t length) = 0;

  protected:
    ~IHttpParserCallback() = default;
};

// An incremental HTTP/1.x parser. One thread at a time.
struct IHttpParser : IUnknown {
    static constexpr IID kIid = MakeGuid("F8580C5F-0FE0-477C-8184-797878C9B1A0");
    virtual HRESULT GetCallback(IHttpParserCallback** callback) = 0;
    // null: E_INVALIDARG (the callback cannot be removed). Takes a reference.
    virtual HRESULT SetCallback(IHttpParserCallback* callback) = 0;
    virtual HRESULT GetHttpMajor(int16_t* major) = 0;
    virtual HRESULT GetHttpMinor(int16_t* minor) = 0;
    virtual HRESULT GetStatusCode(int32_t* status) = 0;  // 0 for requests
    virtual HRESULT GetMethod(BSTR* method) = 0;         // null for responses
    virtual HRESULT GetContentLength(uint64_t* length) = 0;
    virtual HRESULT GetBytesRead(uint64_t* count) = 0;
    // type 1 requests, 2 responses, 3 either; anything else E_INVALIDARG and the parser
    // stays unusable until a valid Reset.
    virtual HRESULT Reset(int32_t type) = 0;
    // length < 0, or data null with length > 0: E_INVALIDARG. E_FAIL when the input is
    // malformed or the callback refused (and at every later call until Reset), when no
    // valid Reset came first, or when no callback is set. parsed may be null.
    virtual HRESULT Execute(const char* data, int32_t length, int32_t* parsed) = 0;

  protected:
    ~IHttpParser() = default;
};

// Implemented by the caller of the client; called on the client's I/O thread once for each
// certificate OpenSSL verifies in a TLS handshake. It can only add refusals: any result but
// S_OK fails the handshake, and S_OK does not overrule a failed verification. The chain
// object is valid only during the call.
struct IHttpClientCallback : IUnknown {
    static constexpr IID kIid = MakeGuid("56EBC668-65A7-44C7-B698-C140A46A041E");
    virtual HRESULT ValidateCertificate(IX509Certificate* certificate, IX509Chain* chain) = 0;

  protected:
    ~IHttpClientCallback() = default;
};

struct IHttpHeader : IReadOnlyList {
    static constexpr IID kIid = MakeGuid("5A964A26-E2B9-4D40-A238-7315F831A52D");
    virtual HRESULT GetName(BSTR* name) = 0;

  protected:
    ~IHttpHeader() = default;
};

// Names are matched case-insensitively. A response's collection is read-only: changes
// answer E_FAIL.
struct IHttpHeaderCollection : IReadOnlyList {
    static constexpr IID kIid = MakeGuid("E10C636B-8DB4-4842-ADA5-39EEE44F1CDE");
    virtual HRESULT Add(BSTR name, BSTR value) = 0;
    // S_OK when an entry was replaced, S_FALSE when one was added.
    virtual HRESULT Set(BSTR name, BSTR value) = 0;
    virtual HRESULT Remove(BSTR name) = 0;  // S_FALSE when absent
    virtual HRESULT Clear() = 0;
    virtual HRESULT Contains(BSTR name) = 0;  // S_OK or S_FALSE
    // The values joined with ", "; S_FALSE with null when absent.
    virtual HRESULT GetValue(BSTR name, BSTR* value) = 0;
    // A snapshot of the values (VT_BSTR items); S_FALSE with null when absent.
    virtual HRESULT GetValues(BSTR name, IEnumerable** values) = 0;

  protected:
    ~IHttpHeaderCollection() = default;
};

struct IHttpContent : IUnknown {
    static constexpr IID kIid = MakeGuid("63243932-6B48-4646-A879-E0C3A243FBBF");
    // A task whose VT_I8 result is the number of bytes copied. The caller keeps this object
    // until the task has ended.
    virtual HRESULT CopyToAsync(IStream* destination, IUnknown* context, ITask** task) = 0;
    // The content's one read stream (the same underlying stream at every call); null with
    // S_OK when there is no content.
    virtual HRESULT GetStream(IStream** stream) = 0;
    // S_OK with the length, or S_FALSE (out unchanged) when it cannot be told.
    virtual HRESULT TryComputeLength(uint64_t* length) = 0;

  protected:
    ~IHttpContent() = default;
};

struct IHttpMessage : IUnknown {
    static constexpr IID kIid = MakeGuid("C374496D-CFBB-480B-BEE8-411E869CCACF");
    virtual HRESULT GetContent(IHttpContent** content) = 0;
    virtual HRESULT GetHeaders(IHttpHeaderCollection** headers) = 0;

  protected:
    ~IHttpMessage() = default;
};

struct IHttpRequestMessage : IHttpMessage {
    static constexpr IID kIid = MakeGuid("8023360B-8310-4350-8C08-3EEAFC62F302");
    virtual HRESULT GetMethod(BSTR* method) = 0;
    virtual HRESULT SetMethod(BSTR method) = 0;  // null: E_INVALIDARG
    virtual HRESULT GetRequestUri(BSTR* uri) = 0;
    // null or not an absolute URL: E_INVALIDARG, the old URI stays.
    virtual HRESULT SetRequestUri(BSTR uri) = 0;
    virtual HRESULT SetContent(IHttpContent* content) = 0;  // null: E_INVALIDARG

  protected:
    ~IHttpRequestMessage() = default;
};

struct IHttpResponseMessage : IHttpMessage {
    static constexpr IID kIid = MakeGuid("33387F60-15E8-4981-B997-265F9C140EFD");
    virtual HRESULT IsSuccessStatusCode(int32_t* success) = 0;  // 1 for 200-299
    // 0 when no exchange took place (connection or handshake failed).
    virtual HRESULT GetStatusCode(int32_t* status) = 0;

  protected:
    ~IHttpResponseMessage() = default;
};

// An HTTP client with its own I/O thread. Releasing it stops the thread; sends still
// running then end with an error.
struct IHttpClient : IUnknown {
    static constexpr IID kIid = MakeGuid("B381FD08-5F13-41DE-9F52-FD779DE98A26");
    virtual HRESULT GetCallback(IHttpClientCallback** callback) = 0;
    // null removes the callback.
    virtual HRESULT SetCallback(IHttpClientCallback* callback) = 0;
    // Starts one exchange; the task's result is VT_UNKNOWN holding an
    // IHttpResponseMessage. A request without method or URI:
    // HRESULT_FROM_WIN32(ERROR_INVALID_STATE) and no task. GetResult of an exchange that
    // failed answers a failure HRESULT: HRESULT_FROM_WIN32(ERROR_TIMEOUT) for a time-out,
    // E_ABORT when the client was released, E_FAIL otherwise (name resolution, a refused
    // TLS handshake, a malformed head). Releasing a task waits until its exchange has ended,
    // which the client's time-outs bound.
    virtual HRESULT SendAsync(IHttpRequestMessage* request, ITask** task) = 0;

  protected:
    ~IHttpClient() = default;
};

}  // namespace Umbrane
