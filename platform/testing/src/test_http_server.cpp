#include "platform/testing/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

// Reads the head up to the blank line and then Content-Length bytes of body.
std::string ReadRequest(const std::function<int(char*, int)>& read) {
    std::string request;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        if (headEnd != std::string::npos && request.size() >= headEnd + wanted) break;
        const int n = read(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            const size_t blank = request.find("\r\n\r\n");
            if (blank == std::string::npos) continue;
            headEnd = blank + 4;
            std::string lower = request.substr(0, headEnd);
            for (char& c : lower) c = static_cast<char>(tolower(c));
            const size_t at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) wanted = std::stoul(lower.substr(at + 17));
        }
    }
    return request;
}

}  // namespace

TestHttpServer::TestHttpServer(Responder responder, const Certificate* certificate)
    : responder_(std::move(responder)) {
    if (certificate != nullptr) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, certificate->x509.get());
        SSL_CTX_use_PrivateKey(ctx, certificate->key.key.get());
        tls_ = ctx;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

TestHttpServer::~TestHttpServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<std::string> TestHttpServer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpServer::Serve() {
    std::vector<std::thread> handlers;
    while (!stopping_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        {
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
        }
        handlers.emplace_back([this, fd] { Handle(fd); });
    }
    for (auto& t : handlers) t.join();
}

void TestHttpServer::Handle(int fd) {
    // A client that hangs up mid-reply must not end the test process: TLS writes go
    // through write(), so the broken pipe is kept from this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = nullptr;
    std::function<int(char*, int)> read = [fd](char* b, int n) {
        return static_cast<int>(recv(fd, b, static_cast<size_t>(n), 0));
    };
    std::function<bool(const std::string&)> write = [fd](const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    if (tls_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
        read = [ssl](char* b, int n) { return SSL_read(ssl, b, n); };
        write = [ssl](const std::string& bytes) {
            return bytes.empty() ||
                   SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
        };
    }
    const std::string request = ReadRequest(read);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const Reply reply = responder_(request);
    if (reply.chunk == 0) {
        write(reply.bytes);
    } else {
        for (size_t sent = 0; sent < reply.bytes.size() && !stopping_; sent += reply.chunk) {
            if (!write(reply.bytes.substr(sent, reply.chunk))) break;
            std::this_thread::sleep_for(reply.pause);
        }
    }
    if (reply.hang) {
        pollfd p{fd, POLLIN, 0};
        while (!stopping_) poll(&p, 1, 50);
    }
    if (ssl != nullptr) {
        if (!reply.hang) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close(fd);
}

std::string Response(const std::string& statusLine, const std::string& headers,
                     const std::string& body) {
    return statusLine + "\r\n" + headers + "\r\n" + body;
}

}  // namespace testing_support
