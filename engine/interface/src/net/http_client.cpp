#include "umbrane/net/http_client.h"

#include <http_parser.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velnor/exceptions.h"

namespace Umbrane::Net {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class HttpErrorCategoryImpl final : public std::error_category {
  public:
    const char* name() const noexcept override { return "http"; }
    std::string message(int value) const override {
        switch (static_cast<HttpError>(value)) {
            case HttpError::TimedOut:
                return "The server did not answer in time.";
            case HttpError::ClosedMidBody:
                return "The connection closed before the body ended.";
            case HttpError::BodyTooLarge:
                return "The response body is larger than allowed.";
            case HttpError::MalformedResponse:
                return "The response is not valid HTTP.";
            case HttpError::ClientReleased:
                return "The HTTP client was released.";
        }
        return "HTTP client error";
    }
};

[[noreturn]] void Fail(HttpError error, const std::string& what = {}) {
    throw std::system_error(make_error_code(error), what);
}

}  // namespace

const std::error_category& HttpErrorCategory() noexcept {
    static const HttpErrorCategoryImpl category;
    return category;
}

std::error_code make_error_code(HttpError error) noexcept {
    return {static_cast<int>(error), HttpErrorCategory()};
}

// The state every socket of one client shares: the I/O context and its thread, the TLS
// context, the verification function. Sockets and body streams hold it, so it outlives the
// client object when a body is still being read; its I/O thread does not.
struct HttpClientContext::Core {
    explicit Core(HttpClientOptions opts)
        : options(std::move(opts)), tls(asio::ssl::context::tls_client) {}

    ~Core() { Stop(); }

    void Start(const std::shared_ptr<Core>& self) {
        work.emplace(asio::make_work_guard(io));
        exitedFuture = exited.get_future().share();
        // The thread keeps its Core alive; it ends when Stop stops the I/O context.
        worker = std::thread([self] {
            for (;;) {
                try {
                    self->io.run();
                    break;
                } catch (...) {
                    // A handler that throws must not end the client's I/O.
                }
            }
            self->exited.set_value();
        });
    }

    void Stop() {
        if (stopped.exchange(true)) return;
        work.reset();
        io.stop();
        if (!worker.joinable()) return;
        // Dropped on its own I/O thread (a verification callback released the client): the
        // thread cannot join itself; it ends as soon as the running handler returns.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }

    std::shared_ptr<const VerificationFunction> Verifier() {
        std::lock_guard lock(mutex);
        return verifier;
    }

    // Waits for an operation of the I/O thread until the deadline. On time-out the socket is
    // closed (which ends the operation) and TimedOut is raised; when the client is stopped,
    // ClientReleased, once the I/O thread can no longer touch the operation's buffers.
    template <class T, class Close>
    T Await(std::future<T>& pending, Clock::time_point deadline, Close close) {
        for (;;) {
            const auto now = Clock::now();
            const auto slice =
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
            if (slice > Clock::duration::zero() &&
                pending.wait_for(slice) == std::future_status::ready) {
                return pending.get();
            }
            if (stopped) {
                exitedFuture.wait();
                Fail(HttpError::ClientReleased);
            }
            if (Clock::now() >= deadline) {
                // Close on the I/O thread, which ends the operation with "aborted"; wait for
                // both, so that neither the close nor the operation outlives its objects.
                std::promise<void> closed;
                auto closing = closed.get_future();
                asio::post(io, [&] {
                    close();
                    closed.set_value();
                });
                if (WaitOrStopped(closing)) WaitOrStopped(pending);
                Fail(HttpError::TimedOut);
            }
        }
    }

    // true when the future became ready; false when the client stopped first (the I/O
    // thread has then ended and will touch nothing more).
    template <class T>
    bool WaitOrStopped(std::future<T>& pending) {
        while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (stopped) {
                exitedFuture.wait();
                return false;
            }
        }
        return true;
    }

    HttpClientOptions options;
    asio::io_context io;
    asio::ssl::context tls;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<bool> stopped{false};
    std::thread worker;
    std::promise<void> exited;
    std::shared_future<void> exitedFuture;
    std::mutex mutex;
    std::shared_ptr<const VerificationFunction> verifier;
};

namespace {

using Core = HttpClientContext::Core;

[[noreturn]] void ThrowOpenSsl(const char* step) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown OpenSSL error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw std::system_error(static_cast<int>(code), asio::error::get_ssl_category(),
                            std::string(step) + ": " + text);
}

bool IsEndOfStream(const std::error_code& e) {
    return e == asio::error::eof || e == asio::ssl::error::stream_truncated;
}

// The transport of one exchange: a TCP socket, or TLS over one.
class Socket {
  public:
    explicit Socket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    virtual ~Socket() = default;

    // Connects to the first endpoint that accepts and, for TLS, shakes hands. The error of
    // the last attempt, or a handshake error, is returned; time-outs raise.
    virtual std::error_code Connect(const tcp::resolver::results_type& endpoints,
                                    Clock::time_point deadline) {
        auto pending = asio::async_connect(Tcp(), endpoints, asio::use_future);
        try {
            core_->Await(pending, deadline, Closer());
        } catch (const std::system_error& e) {
            if (e.code().category() == HttpErrorCategory()) throw;
            return e.code();
        }
        return {};
    }
    // Up to count bytes; 0 at the end of the stream.
    virtual size_t ReadSome(void* buffer, size_t count) = 0;
    virtual void Write(const void* buffer, size_t count) = 0;

  protected:
    virtual tcp::socket& Tcp() = 0;
    std::function<void()> Closer() {
        return [this] {
            std::error_code ignored;
            Tcp().close(ignored);
        };
    }
    Clock::time_point ReadDeadline() const { return Clock::now() + core_->options.readTimeout; }

    template <class Stream>
    size_t ReadFrom(Stream& stream, void* buffer, size_t count) {
        auto pending = stream.async_read_some(asio::buffer(buffer, count), asio::use_future);
        try {
            return core_->Await(pending, ReadDeadline(), Closer());
        } catch (const std::system_error& e) {
            if (IsEndOfStream(e.code())) return 0;
            throw;
        }
    }
    template <class Stream>
    void WriteTo(Stream& stream, const void* buffer, size_t count) {
        auto pending = asio::async_write(stream, asio::buffer(buffer, count), asio::use_future);
        core_->Await(pending, ReadDeadline(), Closer());
    }

    std::shared_ptr<Core> core_;  // first member: the I/O context outlives the socket
};

class HttpSocket final : public Socket {
  public:
    explicit HttpSocket(std::shared_ptr<Core> core) : Socket(core), socket_(core->io) {}
    size_t ReadSome(void* buffer, size_t count) override {
        return ReadFrom(socket_, buffer, count);
    }
    void Write(const void* buffer, size_t count) override { WriteTo(socket_, buffer, count); }

  protected:
    tcp::socket& Tcp() override { return socket_; }

  private:
    tcp::socket socket_;
};

class SslSocket final : public Socket {
  public:
    SslSocket(std::shared_ptr<Core> core, const std::string& host)
        : Socket(core), stream_(core->io, core->tls) {
        SSL* ssl = stream_.native_handle();
        std::error_code parse;
        asio::ip::make_address(host, parse);
        if (!parse) {
            // An address is checked against the certificate's IP entries; no SNI for it.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
                ThrowOpenSsl("host");
            }
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, host.c_str()) != 1 ||
                SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
                ThrowOpenSsl("host");
            }
        }
    }

    std::error_code Connect(const tcp::resolver::results_type& endpoints,
                            Clock::time_point deadline) override {
        if (auto error = Socket::Connect(endpoints, deadline)) return error;
        auto pending = stream_.async_handshake(asio::ssl::stream_base::client, asio::use_future);
        try {
            core_->Await(pending, deadline, Closer());
        } catch (const std::system_error& e) {
            if (e.code().category() == HttpErrorCategory()) throw;
            const long verdict = SSL_get_verify_result(stream_.native_handle());
            std::string reason = e.code().message();
            if (verdict != X509_V_OK) {
                reason += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
            }
            throw std::system_error(e.code(), "TLS handshake failed: " + reason);
        }
        return {};
    }
    size_t ReadSome(void* buffer, size_t count) override {
        return ReadFrom(stream_, buffer, count);
    }
    void Write(const void* buffer, size_t count) override { WriteTo(stream_, buffer, count); }

  protected:
    tcp::socket& Tcp() override { return stream_.next_layer(); }

  private:
    asio::ssl::stream<tcp::socket> stream_;
};

// Collects the response head and frames the body as HTTP says; shared by the exchange,
// which reads the head, and the body stream, which reads the rest.
class ResponseReader {
  public:
    ResponseReader(std::shared_ptr<Socket> socket, uint64_t maxBody, bool headRequest)
        : socket_(std::move(socket)), maxBody_(maxBody), headRequest_(headRequest) {
        http_parser_init(&parser_, HTTP_RESPONSE);
        parser_.data = this;
        http_parser_settings_init(&settings_);
        settings_.on_header_field = [](http_parser* p, const char* at, size_t n) {
            return Self(p)->OnHeaderPiece(at, n, true);
        };
        settings_.on_header_value = [](http_parser* p, const char* at, size_t n) {
            return Self(p)->OnHeaderPiece(at, n, false);
        };
        settings_.on_headers_complete = [](http_parser* p) {
            Self(p)->headersDone_ = true;
            // 1: the response to HEAD has no body whatever its headers say.
            return Self(p)->headRequest_ ? 1 : 0;
        };
        settings_.on_body = [](http_parser* p, const char* at, size_t n) {
            return Self(p)->OnBody(at, n);
        };
        settings_.on_message_complete = [](http_parser* p) {
            Self(p)->messageDone_ = true;
            // Anything after the end of the message is not part of it.
            http_parser_pause(p, 1);
            return 0;
        };
    }

    // Reads until the head is complete; false when the server closed before sending
    // anything, or sent a head that does not parse (what was parsed stays readable).
    bool ReadHead() {
        while (!headersDone_) {
            if (!Fill()) return headersDone_;
        }
        return true;
    }

    // Body bytes into buffer: those already received first, then more from the socket.
    // 0 once the body has ended; a body that cannot end as framed raises its failure
    // after the bytes that came before it.
    size_t ReadBody(void* buffer, size_t count) {
        while (pending_.size() == offset_ && !messageDone_) {
            if (failure_) Fail(*failure_);
            Fill();
        }
        const size_t n = std::min(count, pending_.size() - offset_);
        std::memcpy(buffer, pending_.data() + offset_, n);
        offset_ += n;
        if (offset_ == pending_.size()) {
            pending_.clear();
            offset_ = 0;
        }
        return n;
    }

    int32_t StatusCode() const {
        return headersDone_ ? static_cast<int32_t>(parser_.status_code) : 0;
    }
    bool HeadersDone() const { return headersDone_; }
    HttpHeaders TakeHeaders() {
        HttpHeaders headers;
        for (auto& [name, value] : lines_) headers.AddRange(name, {value});
        lines_.clear();
        return headers;
    }

  private:
    static ResponseReader* Self(http_parser* p) { return static_cast<ResponseReader*>(p->data); }

    int OnHeaderPiece(const char* at, size_t n, bool field) {
        // A name or value split across two reads arrives in pieces; join them.
        if (field) {
            if (lastWasField_ && !lines_.empty()) {
                lines_.back().first.append(at, n);
            } else {
                lines_.emplace_back(std::string(at, n), std::string());
            }
        } else if (!lines_.empty()) {
            lines_.back().second.append(at, n);
        }
        lastWasField_ = field;
        return 0;
    }

    int OnBody(const char* at, size_t n) {
        bodySize_ += n;
        if (bodySize_ > maxBody_) {
            tooLarge_ = true;
            return -1;
        }
        pending_.append(at, n);
        return 0;
    }

    // One read from the socket into the parser; false at the end of the stream (after
    // telling the parser, which ends a body framed by the close), at a head that does not
    // parse, or once the body has failed (kept for ReadBody, so that the head and the
    // bytes before the failure are still delivered).
    bool Fill() {
        if (failure_) return false;
        char buffer[8192];
        const size_t n = socket_->ReadSome(buffer, sizeof buffer);
        http_parser_execute(&parser_, &settings_, buffer, n);  // n == 0 tells of the end
        const auto error = HTTP_PARSER_ERRNO(&parser_);
        if (tooLarge_) {
            failure_ = HttpError::BodyTooLarge;
        } else if (n == 0 && headersDone_ && !messageDone_) {
            failure_ = HttpError::ClosedMidBody;
        } else if (error != HPE_OK && error != HPE_PAUSED) {
            if (headersDone_) failure_ = HttpError::MalformedResponse;
            return false;
        }
        return n != 0 && !failure_;
    }

    std::shared_ptr<Socket> socket_;
    http_parser parser_;
    http_parser_settings settings_;
    std::vector<std::pair<std::string, std::string>> lines_;
    bool lastWasField_ = false;
    bool headersDone_ = false;
    bool messageDone_ = false;
    bool tooLarge_ = false;
    std::optional<HttpError> failure_;
    std::string pending_;
    size_t offset_ = 0;
    uint64_t bodySize_ = 0;
    uint64_t maxBody_;
    bool headRequest_;
};

// The request side of the socket: writes, gathered in an 8192-byte buffer.
class HttpRequestStream final : public Velnor::IO::Stream {
  public:
    explicit HttpRequestStream(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

    bool CanRead() override { return false; }
    bool CanSeek() override { return false; }
    bool CanWrite() override { return true; }
    uint64_t GetLength() override { return sent_ + fill_; }
    uint64_t GetPosition() override { return sent_ + fill_; }
    void SetLength(uint64_t) override { throw Velnor::NotSupportedException(); }
    uint64_t Seek(int64_t, int32_t) override { throw Velnor::NotSupportedException(); }
    void SetPosition(uint64_t) override { throw Velnor::NotSupportedException(); }
    uint64_t Read(void*, uint64_t) override { throw Velnor::NotSupportedException(); }
    std::future<uint64_t> ReadAsync(void*, uint64_t) override {
        throw Velnor::NotSupportedException();
    }

    uint64_t Write(const void* source, uint64_t count) override {
        const auto* bytes = static_cast<const uint8_t*>(source);
        if (count > sizeof buffer_) {
            Flush();
            socket_->Write(bytes, count);
            sent_ += count;
            return count;
        }
        uint64_t left = count;
        while (left > 0) {
            const uint64_t n = std::min<uint64_t>(left, sizeof buffer_ - fill_);
            std::memcpy(buffer_ + fill_, bytes, n);
            fill_ += n;
            bytes += n;
            left -= n;
            if (fill_ == sizeof buffer_ && left > 0) Flush();
        }
        return count;
    }
    void Flush() override {
        if (fill_ == 0) return;
        socket_->Write(buffer_, fill_);
        sent_ += fill_;
        fill_ = 0;
    }

  private:
    std::shared_ptr<Socket> socket_;
    std::atomic<uint64_t> sent_{0};
    uint8_t buffer_[8192];
    size_t fill_ = 0;
};

// The response body as a forward-only stream; the connection closes with it.
class HttpResponseStream final : public Velnor::IO::Stream {
  public:
    explicit HttpResponseStream(std::shared_ptr<ResponseReader> reader)
        : reader_(std::move(reader)) {}

    bool CanRead() override { return true; }
    bool CanSeek() override { return false; }
    bool CanWrite() override { return false; }
    uint64_t GetLength() override { return position_; }
    uint64_t GetPosition() override { return position_; }
    void SetLength(uint64_t) override { throw Velnor::NotSupportedException(); }
    uint64_t Seek(int64_t, int32_t) override { throw Velnor::NotSupportedException(); }
    void SetPosition(uint64_t) override { throw Velnor::NotSupportedException(); }
    uint64_t Write(const void*, uint64_t) override { throw Velnor::NotSupportedException(); }
    std::future<uint64_t> WriteAsync(const void*, uint64_t) override {
        throw Velnor::NotSupportedException();
    }
    void Flush() override { throw Velnor::NotSupportedException(); }

    uint64_t Read(void* destination, uint64_t count) override {
        if (count == 0) return 0;
        const size_t n = reader_->ReadBody(
            destination, static_cast<size_t>(std::min<uint64_t>(count, SIZE_MAX)));
        position_ += n;
        return n;
    }

  private:
    std::shared_ptr<ResponseReader> reader_;
    std::atomic<uint64_t> position_{0};
};

HttpResponseMessage Exchange(const std::shared_ptr<Core>& core, const HttpRequestMessage& request) {
    const Clock::time_point deadline = Clock::now() + core->options.connectTimeout;
    const std::string& host = request.uri.GetHost();

    tcp::resolver resolver(core->io);
    auto resolving =
        resolver.async_resolve(host, std::to_string(request.uri.GetPort()), asio::use_future);
    const auto endpoints = core->Await(resolving, deadline, [&resolver] { resolver.cancel(); });

    std::shared_ptr<Socket> socket;
    if (request.uri.GetScheme() == "https") {
        socket = std::make_shared<SslSocket>(core, host);
    } else {
        socket = std::make_shared<HttpSocket>(core);
    }
    if (socket->Connect(endpoints, deadline)) return {};  // no address accepted

    {
        HttpRequestStream out(socket);
        const std::string head = HttpClientContext::BuildRequestHead(request);
        out.Write(head.data(), head.size());
        if (request.content) request.content->SerializeToStreamAsync(out).get();
        out.Flush();
    }

    auto reader = std::make_shared<ResponseReader>(socket, core->options.maxBodySize,
                                                   request.method == "HEAD");
    HttpResponseMessage response;
    const bool complete = reader->ReadHead();
    response.statusCode = reader->StatusCode();
    response.headers = reader->TakeHeaders();
    if (complete) {
        response.content =
            std::make_shared<StreamContent>(std::make_shared<HttpResponseStream>(reader));
    }
    return response;
}

std::string TrustFile(const HttpClientOptions& options) {
    if (!options.caFile.empty()) return options.caFile;
    const char* configured = std::getenv("VELNOR_CA_FILE");
    return configured != nullptr ? configured : "";
}

}  // namespace

HttpClientContext::HttpClientContext(HttpClientOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {
    SSL_CTX* ctx = core_->tls.native_handle();
    if (ctx == nullptr) ThrowOpenSsl("context");
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_ALL);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) ThrowOpenSsl("context");
    const std::string trust = TrustFile(core_->options);
    if (!trust.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, trust.c_str(), nullptr) != 1) {
            ThrowOpenSsl("trust store");
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ThrowOpenSsl("trust store");
    }
    core_->tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    Core* core = core_.get();
    core_->tls.set_verify_callback([core](bool preverified, asio::ssl::verify_context& context) {
        // OpenSSL's verdict stands; the caller's function may only refuse more.
        if (!preverified) return false;
        const auto verifier = core->Verifier();
        if (!verifier || !*verifier) return true;
        X509_STORE_CTX* store = context.native_handle();
        try {
            const auto certificate =
                Cryptography::X509Certificate::Share(X509_STORE_CTX_get_current_cert(store));
            const Cryptography::X509Chain chain(
                OpenSsl::detail::SecurityObjectImpl<STACK_OF(X509)>::Unowned(
                    X509_STORE_CTX_get0_chain(store)));
            if ((*verifier)(certificate, chain)) return true;
        } catch (...) {
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
    });
    core_->Start(core_);
}

HttpClientContext::~HttpClientContext() { core_->Stop(); }

void HttpClientContext::SetVerificationFunction(VerificationFunction function) {
    auto shared = std::make_shared<const VerificationFunction>(std::move(function));
    std::lock_guard lock(core_->mutex);
    core_->verifier = std::move(shared);
}

std::future<HttpResponseMessage> HttpClientContext::SendAsync(const HttpRequestMessage& request) {
    if (core_->stopped) Fail(HttpError::ClientReleased);
    return std::async(std::launch::async,
                      [core = core_, request] { return Exchange(core, request); });
}

std::string HttpClientContext::BuildRequestHead(const HttpRequestMessage& request) {
    const Uri& uri = request.uri;
    std::string target = uri.ToString(UriPathAndQuery);
    if (target.empty()) target = "/";
    std::string head = request.method + " " + target + " HTTP/1.0\r\n";

    HttpHeaders headers;
    headers.Add(HttpHeaderNames::Host,
                uri.GetPort() == 80 ? uri.GetHost() : FormatHostPort(uri.GetHost(), uri.GetPort()));
    const HttpHeaders& own = request.headers;
    if (own.Find(HttpHeaderNames::Accept) == own.end()) headers.Add(HttpHeaderNames::Accept, "*/*");
    if (own.Find(HttpHeaderNames::Connection) == own.end()) {
        headers.Add(HttpHeaderNames::Connection, "close");
    }
    uint64_t length = 0;
    if (own.Find(HttpHeaderNames::ContentLength) == own.end() && request.content &&
        request.content->TryComputeLength(length)) {
        headers.Set(HttpHeaderNames::ContentLength, std::to_string(length));
    }
    for (const HttpHeader& header : own) {
        if (header.GetName() != HttpHeaderNames::Host) {
            headers.AddRange(header.GetName(), header.GetValues());
        }
    }
    return head + headers.ToString() + "\r\n";
}

}  // namespace Umbrane::Net
