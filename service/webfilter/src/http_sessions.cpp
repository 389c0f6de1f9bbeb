#include "http_sessions.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "host_canonical.h"
#include "packet_headers.h"

namespace Velnor::NetFilter {

namespace {

uint64_t Fnv1a(const uint8_t* data, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

void Combine(size_t& seed, uint64_t h) { seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2); }

// Request methods at which a connection's bytes may begin a request again.
constexpr std::string_view kMethods[] = {"GET ",    "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                         "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

bool MethodAt(const uint8_t* data, size_t length, size_t offset) {
    for (std::string_view m : kMethods)
        if (length - offset >= m.size() && std::memcmp(data + offset, m.data(), m.size()) == 0)
            return true;
    return false;
}

constexpr size_t kMaxSegments = 64;

}  // namespace

ConnectionKey::ConnectionKey(const uint8_t* a, uint16_t portA, const uint8_t* b, uint16_t portB) {
    const bool aLow = std::memcmp(a, b, 4) <= 0;
    std::memcpy(lowAddress.data(), aLow ? a : b, 4);
    std::memcpy(highAddress.data(), aLow ? b : a, 4);
    lowPort = std::min(portA, portB);
    highPort = std::max(portA, portB);
}

size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const {
    size_t seed = 0;
    Combine(seed, Fnv1a(k.lowAddress.data(), 4));
    Combine(seed, Fnv1a(reinterpret_cast<const uint8_t*>(&k.lowPort), 2));
    Combine(seed, Fnv1a(k.highAddress.data(), 4));
    Combine(seed, Fnv1a(reinterpret_cast<const uint8_t*>(&k.highPort), 2));
    return seed;
}

TcpSegment MakeConnectionKey(const uint8_t* ipv4, const uint8_t* tcp, const uint8_t* payload,
                             size_t length) {
    TcpSegment s;
    s.key = ConnectionKey(ipv4 + 12, Read16(tcp), ipv4 + 16, Read16(tcp + 2));
    std::memcpy(s.ipHeader.data(), ipv4, 20);
    std::memcpy(s.tcpHeader.data(), tcp, 20);
    s.flags = tcp[13] & 0x3F;
    if (payload != nullptr && length > 0) s.payload.assign(payload, payload + length);
    return s;
}

std::vector<std::string> RequestUrls(const std::string& host, const std::string& target) {
    std::vector<std::string> urls{host};
    if (target.size() > 1) {
        if (target[0] == '/')
            urls.push_back(host + target);
        else if (target != "http://" + host + "/" && target != "https://" + host + "/")
            urls.push_back(target);
    }
    return urls;
}

// The service's side of the engine parser. The parser reports a token in pieces when it
// spans two Execute calls, so a piece of the same kind as the one before is appended; a
// host or target counts as known only once an event of another kind followed it.
class HttpParser::Callback final : public Umbrane::IHttpParserCallback {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IUnknown::kIid || iid == Umbrane::IHttpParserCallback::kIid) {
            *object = static_cast<Umbrane::IHttpParserCallback*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
    ULONG Release() override {
        const int32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return ULONG(left);
    }
    HRESULT OnEvent(Umbrane::IHttpParser*, int32_t kind, const char* data, int32_t length) override {
        const std::string_view piece(data ? data : "", data && length > 0 ? size_t(length) : 0);
        const bool continues = kind == lastKind_;
        if (!continues) {
            if (lastKind_ == 1) targetDone_ = !target_.empty();
            if (lastKind_ == 4 && inHost_) hostDone_ = !host_.empty();
        }
        switch (kind) {
            case 1:
                if (!continues) target_.clear(), targetDone_ = false;
                target_.append(piece.substr(0, kMaxUrl - std::min(kMaxUrl, target_.size())));
                break;
            case 3:
                if (!continues) field_.clear();
                for (char c : piece.substr(0, 64 - std::min<size_t>(64, field_.size())))
                    field_.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
                break;
            case 4:
                if (!continues) {
                    inHost_ = field_ == "host";
                    if (inHost_) host_.clear(), hostDone_ = false;
                }
                if (inHost_)
                    host_.append(piece.substr(0, kMaxHost - std::min(kMaxHost, host_.size())));
                break;
            default:
                break;
        }
        lastKind_ = kind;
        return S_OK;
    }
    void Clear() {
        field_.clear(), host_.clear(), target_.clear();
        hostDone_ = targetDone_ = inHost_ = false;
        lastKind_ = -1;
    }

    std::string field_, host_, target_;
    bool hostDone_ = false, targetDone_ = false, inHost_ = false;
    int32_t lastKind_ = -1;

  private:
    ~Callback() = default;
    std::atomic<int32_t> refs_{0};
};

HttpParser::HttpParser(Velnor::Engine::EngineLibrary& engine) : callback_(new Callback) {
    callback_->AddRef();
    const Umbrane::CreateInstanceFunction create = engine.CreateInstance();
    if (create == nullptr) return;
    Umbrane::IHttpParser* raw = nullptr;
    if (FAILED(create(&Umbrane::IHttpParser::kIid, &Umbrane::IHttpParser::kIid,
                      reinterpret_cast<void**>(&raw))) ||
        raw == nullptr)
        return;
    auto parser = platform::com::ComPtr<Umbrane::IHttpParser>::Attach(raw);
    if (FAILED(parser->SetCallback(callback_))) return;
    parser_ = parser;
    Reset();
}

HttpParser::~HttpParser() {
    parser_.Reset();
    callback_->Release();
}

void HttpParser::Reset() {
    callback_->Clear();
    if (parser_) parser_->Reset(1);
}

bool HttpParser::Execute(const uint8_t* data, size_t length) {
    if (!parser_ || length > 0x7FFFFFFF) return false;
    return SUCCEEDED(parser_->Execute(reinterpret_cast<const char*>(data), int32_t(length), nullptr));
}

bool HttpParser::Complete() const {
    return callback_->hostDone_ && callback_->targetDone_ && !callback_->host_.empty() &&
           !callback_->target_.empty();
}
const std::string& HttpParser::Host() const { return callback_->host_; }
const std::string& HttpParser::Target() const { return callback_->target_; }

bool HttpSession::Feed() {
    urls.clear();
    if (!parser || !parser->Usable()) {
        state = 0;
        return false;
    }
    auto found = [&] {
        if (!parser->Complete()) return false;
        host = parser->Host();
        target = parser->Target();
        state = 2;
        urls = RequestUrls(host, target);
        return true;
    };
    for (size_t s = 0; s < segments.size(); ++s) {
        parser->Reset();
        host.clear(), target.clear();
        for (size_t i = s; i < segments.size(); ++i) {
            const std::vector<uint8_t>& p = segments[i].payload;
            if (parser->Execute(p.data(), p.size())) {
                state = 1;
                if (found()) return true;
                continue;
            }
            // Out of step: try again where a request method begins in this segment.
            bool resynced = false;
            for (size_t k = 0; k < p.size() && !resynced; ++k) {
                if (!MethodAt(p.data(), p.size(), k)) continue;
                parser->Reset();
                resynced = parser->Execute(p.data() + k, p.size() - k);
            }
            if (!resynced) {
                state = 0;
                break;
            }
            state = 1;
            if (found()) return true;
        }
    }
    return false;
}

void ConnectionTable::Remove(std::unordered_map<ConnectionKey, Entry, ConnectionKeyHash>::iterator it) {
    bytes_ -= it->second.session.bytes;
    lru_.erase(it->second.order);
    entries_.erase(it);
}

void ConnectionTable::Evict(Clock::time_point now) {
    while (!lru_.empty()) {
        auto it = entries_.find(lru_.back());
        const bool idle = now - it->second.session.lastSeen > kIdleLimit;
        if (!idle && entries_.size() <= kMaxConnections && bytes_ <= kMaxTableBytes) break;
        Remove(it);
    }
}

bool ConnectionTable::OnHttpPayload(TcpSegment segment, std::vector<std::string>* urls,
                                    Clock::time_point now) {
    const ConnectionKey key = segment.key;
    const bool ends = segment.flags & (1 | 4);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (ends && segment.payload.empty()) return false;
        lru_.push_front(key);
        it = entries_.emplace(key, Entry{HttpSession{}, lru_.begin()}).first;
        it->second.session.parser = std::make_unique<HttpParser>(engine_);
    } else {
        lru_.splice(lru_.begin(), lru_, it->second.order);
    }
    HttpSession& session = it->second.session;
    session.lastSeen = now;
    if (ends) session.closing = true;
    const size_t added = segment.payload.size();
    session.segments.push_back(std::move(segment));
    session.bytes += added;
    bytes_ += added;
    if (session.Feed()) session.closing = true;

    bool produced = !session.urls.empty();
    if (produced) *urls = session.urls;
    // A request that fails to parse, ends with the connection, or outgrows its bounds is
    // forgotten; its packets pass.
    if (produced || session.state == 0 || session.closing ||
        session.segments.size() >= kMaxSegments || session.bytes > kMaxSessionBytes) {
        Remove(it);
    }
    Evict(now);
    return produced;
}

}  // namespace Velnor::NetFilter
