// The HTTP side of the packet thread: the direction-independent connection key, the
// per-connection request collection over the engine's HTTP parser, and the URL list of a
// request.
//
// The connection table is bounded: at most kMaxConnections entries, kMaxSessionBytes
// queued bytes per connection and kMaxTableBytes in all, kIdleLimit without a segment;
// the least recently used entry goes first. A FIN or RST ends an entry.
//
// Used by the packet thread only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/com_ptr.h"
#include "umbrane/http.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::NetFilter {

struct ConnectionKey {
    std::array<uint8_t, 4> lowAddress{}, highAddress{};
    uint16_t lowPort = 0, highPort = 0;

    ConnectionKey() = default;
    // From the two endpoints in either order (addresses in network order, ports in host order).
    ConnectionKey(const uint8_t* addressA, uint16_t portA, const uint8_t* addressB, uint16_t portB);
    bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
    size_t operator()(const ConnectionKey& key) const;
};

struct TcpSegment {
    ConnectionKey key;
    std::array<uint8_t, 20> ipHeader{}, tcpHeader{};
    uint8_t flags = 0;  // FIN 1, SYN 2, RST 4, PSH 8, ACK 16, URG 32
    std::vector<uint8_t> payload;
};

TcpSegment MakeConnectionKey(const uint8_t* ipv4, const uint8_t* tcp, const uint8_t* payload,
                             size_t length);

// The URL list of a request with host H and target T.
std::vector<std::string> RequestUrls(const std::string& host, const std::string& target);

inline constexpr size_t kMaxConnections = 4096;
inline constexpr size_t kMaxSessionBytes = 64 * 1024;
inline constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kIdleLimit{120};

// The engine's parser behind the service's callback.
class HttpParser {
  public:
    // A parser of the engine library's; a null parser when the library or its parser class
    // is unavailable.
    explicit HttpParser(Velnor::Engine::EngineLibrary& engine);
    ~HttpParser();
    bool Usable() const { return parser_.Get() != nullptr; }
    void Reset();
    bool Execute(const uint8_t* data, size_t length);
    // The request's Host value and target once each is complete.
    bool Complete() const;
    const std::string& Host() const;
    const std::string& Target() const;

    class Callback;

  private:
    Callback* callback_ = nullptr;
    platform::com::ComPtr<Umbrane::IHttpParser> parser_;
};

struct HttpSession {
    std::vector<TcpSegment> segments;
    size_t bytes = 0;
    bool closing = false;
    std::unique_ptr<HttpParser> parser;
    std::string host, target;
    std::vector<std::string> urls;
    int state = 0;  // 0 parse failed, 1 parsed without host and target, 2 both known
    std::chrono::steady_clock::time_point lastSeen;

    // Tries each queued segment as the first of the request; true with urls filled when a
    // request's host and target were found.
    bool Feed();
};

class ConnectionTable {
  public:
    using Clock = std::chrono::steady_clock;
    // Each connection's parser comes from `engine` (which outlives the table).
    explicit ConnectionTable(Velnor::Engine::EngineLibrary& engine) : engine_(engine) {}
    // True with the request's URL list when the segment completed a request's host and
    // target; the connection's entry is then gone.
    bool OnHttpPayload(TcpSegment segment, std::vector<std::string>* urls, Clock::time_point now);
    bool OnHttpPayload(TcpSegment segment, std::vector<std::string>* urls) {
        return OnHttpPayload(std::move(segment), urls, Clock::now());
    }
    size_t Size() const { return entries_.size(); }
    size_t Bytes() const { return bytes_; }
    bool Contains(const ConnectionKey& key) const { return entries_.count(key) != 0; }

  private:
    struct Entry {
        HttpSession session;
        std::list<ConnectionKey>::iterator order;
    };
    void Remove(std::unordered_map<ConnectionKey, Entry, ConnectionKeyHash>::iterator it);
    void Evict(Clock::time_point now);

    Velnor::Engine::EngineLibrary& engine_;
    std::unordered_map<ConnectionKey, Entry, ConnectionKeyHash> entries_;
    std::list<ConnectionKey> lru_;  // most recent first
    size_t bytes_ = 0;
};

}  // namespace Velnor::NetFilter
