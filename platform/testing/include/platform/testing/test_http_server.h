// A small HTTP(S) server on 127.0.0.1 for the tests of the suite's web clients: each
// connection's request is read (head, and a body of Content-Length bytes), handed to the
// test's responder, and the reply it returns is sent as raw bytes, at once or a few at a
// time (a slow server); the server then closes, or keeps the connection silent until it
// stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_certificates.h"

namespace testing_support {

struct Reply {
    std::string bytes;
    bool hang = false;  // stay connected and silent after the bytes
    // When not 0: the bytes go chunk bytes at a time with pause after each, until they are
    // sent, the client hangs up or the server stops.
    size_t chunk = 0;
    std::chrono::milliseconds pause{0};
};

// A reply that trickles: bytes sent `chunk` at a time, one chunk every `pause`.
inline Reply SlowReply(std::string bytes, size_t chunk, std::chrono::milliseconds pause) {
    Reply reply{std::move(bytes)};
    reply.chunk = chunk;
    reply.pause = pause;
    return reply;
}

class TestHttpServer {
  public:
    using Responder = std::function<Reply(const std::string& request)>;

    // TLS with this certificate when one is given, else plain TCP.
    explicit TestHttpServer(Responder responder, const Certificate* certificate = nullptr);
    ~TestHttpServer();

    uint16_t Port() const { return port_; }
    // Every request received so far (head and body), in order.
    std::vector<std::string> Requests();

  private:
    void Serve();
    void Handle(int fd);

    Responder responder_;
    void* tls_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::thread thread_;
};

// An HTTP/1.1 response with the given status line, headers and raw body bytes.
std::string Response(const std::string& statusLine, const std::string& headers,
                     const std::string& body);

// A complete answer with a JSON body and the given status ("200 OK"); the connection closes.
inline Reply JsonReply(const std::string& status, const std::string& body) {
    return {Response("HTTP/1.1 " + status,
                     "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n",
                     body)};
}

}  // namespace testing_support
