// The engine's HTTP/1.0 client: one request message becomes one exchange on a fresh TCP or
// TLS connection, and the response arrives through a future.
//
// Every exchange sends "Connection: close" and never reuses a connection; there are no
// redirects, authentication, proxies or compression. TLS is TLS 1.2 or later and always
// verifies the server: its chain against the trust anchors (the CA file of the options, or
// the system store), its name against the URI host, and OpenSSL's own verdict stands; the
// verification function can only refuse more. Connecting (resolve, connect, handshake) and
// each read have time-outs; a body larger than the cap is an error. A response body is
// read as HTTP frames it (Content-Length, chunked coding, or until the server closes), so
// it is never cut short silently nor read past its end.
//
// Threads: each context runs one I/O thread for all its sockets; each exchange runs on a
// thread of its own; a response body is read on the reader's thread. A context may be used
// from any number of threads. Destroying the context stops its I/O: exchanges still running
// and bodies still being read then fail with an error, never hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "umbrane/cryptography/x509.h"
#include "umbrane/net/http_content.h"
#include "umbrane/net/http_headers.h"
#include "umbrane/net/uri.h"

namespace Umbrane::Net {

struct HttpMessage {
    HttpHeaders headers;
    std::shared_ptr<HttpContent> content;  // may be null
};

struct HttpRequestMessage : HttpMessage {
    std::string method = "GET";
    Uri uri;
};

struct HttpResponseMessage : HttpMessage {
    int32_t statusCode = 0;  // 0 when no status line was received
};

struct HttpClientOptions {
    // PEM file of the trust anchors; empty: the environment variable VELNOR_CA_FILE when it
    // is set, else the system's trust store.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{30000};  // resolve, connect and handshake
    std::chrono::milliseconds readTimeout{60000};     // each read of the response
    uint64_t maxBodySize = uint64_t{256} << 20;
};

// Asked once for each certificate that OpenSSL accepted during a handshake, with that
// certificate and the chain built so far (valid only during the call); false refuses it.
using VerificationFunction =
    std::function<bool(const Cryptography::X509Certificate&, const Cryptography::X509Chain&)>;

class HttpClientContext {
  public:
    // Throws std::system_error (OpenSSL's error, with the step "context" or "trust store")
    // when the TLS context cannot be set up.
    explicit HttpClientContext(HttpClientOptions options = {});
    ~HttpClientContext();
    HttpClientContext(const HttpClientContext&) = delete;
    HttpClientContext& operator=(const HttpClientContext&) = delete;

    // Replaces the verification function; exchanges that start later use the new one.
    void SetVerificationFunction(VerificationFunction function);

    // Starts the exchange on a thread of its own. The future gives the response, whose
    // content (when the server sent a status line) reads the body from the still open
    // connection. A connection or handshake failure (refusal, unreachable, a certificate
    // refused) gives a response with status 0, no headers and no content. Errors in the
    // future: std::system_error for name resolution, time-outs, broken connections, a
    // malformed response head, or a body over the cap.
    std::future<HttpResponseMessage> SendAsync(const HttpRequestMessage& request);

    // The request line and header block for request.
    static std::string BuildRequestHead(const HttpRequestMessage& request);

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

// The error category of the client's own failures (time-out, closed mid-body, body too
// large, malformed response, client released).
const std::error_category& HttpErrorCategory() noexcept;

enum class HttpError {
    TimedOut = 1,
    ClosedMidBody = 2,
    BodyTooLarge = 3,
    MalformedResponse = 4,
    ClientReleased = 5,
};

std::error_code make_error_code(HttpError error) noexcept;

}  // namespace Umbrane::Net

template <>
struct std::is_error_code_enum<Umbrane::Net::HttpError> : std::true_type {};
