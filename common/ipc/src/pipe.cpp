#include "ipc/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "listener.h"
#include "platform/locations.h"
#include "platform/nearest_folder_watch.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace Kestrin {

namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";
constexpr uint8_t kMoreRecords = 1;
constexpr uint8_t kLastRecord = 0;
// A record of its own, before any message: the client's key, 8 bytes little-endian.
constexpr uint8_t kKeyRecord = 2;
constexpr size_t kKeyRecordSize = 9;

bool IsBrokenError(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED;
}

bool ReadPeer(int fd, PeerCredentials& peer) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    peer = {cred.pid, cred.uid, cred.gid};
    return true;
}

}  // namespace

std::string SocketPathOf(const std::u16string& pipe_name) {
    std::u16string_view name = pipe_name;
    if (name.substr(0, kPipePrefix.size()) == kPipePrefix) name.remove_prefix(kPipePrefix.size());
    if (name.empty() || name.find(u'/') != name.npos) return {};
    return platform::UnderRoot(std::string(platform::locations::kRunFolder) + "/" +
                               platform::ToUtf8(name));
}

Pipe::Pipe(std::u16string name, int32_t end, int32_t mode)
    : name_(std::move(name)),
      end_(end),
      mode_(mode),
      listener_(std::make_unique<detail::ListenerRef>()) {}

Pipe::~Pipe() {
    Close();
    ReleaseMessageBytes();
}

bool MessageBudget::TryTake(uid_t uid, uint64_t bytes) {
    const char* why = nullptr;
    {
        std::lock_guard hold(lock_);
        const uint64_t share = limit_ / 2;
        const uint64_t forUsers = limit_ - limit_ / 4;
        uint64_t& mine = perUser_[uid];
        if (bytes > limit_ - std::min(used_, limit_)) {
            why = "the message budget is spent";
        } else if (uid != 0 && bytes > share - std::min(mine, share)) {
            why = "beyond the user's share of the message budget";
        } else if (uid != 0 && bytes > forUsers - std::min(usersUsed_, forUsers)) {
            why = "the message budget left to users is spent";
        } else {
            used_ += bytes;
            mine += bytes;
            if (uid != 0) usersUsed_ += bytes;
            return true;
        }
        if (mine == 0) perUser_.erase(uid);
    }
    if (log_) log_(uid, bytes, why);
    return false;
}

void MessageBudget::Give(uid_t uid, uint64_t bytes) noexcept {
    std::lock_guard hold(lock_);
    auto found = perUser_.find(uid);
    if (found == perUser_.end()) return;
    bytes = std::min(bytes, found->second);
    found->second -= bytes;
    if (found->second == 0) perUser_.erase(found);
    used_ -= std::min(bytes, used_);
    if (uid != 0) usersUsed_ -= std::min(bytes, usersUsed_);
}

uint64_t MessageBudget::InUse() const {
    std::lock_guard hold(lock_);
    return used_;
}

uint64_t MessageBudget::InUseBy(uid_t uid) const {
    std::lock_guard hold(lock_);
    auto found = perUser_.find(uid);
    return found == perUser_.end() ? 0 : found->second;
}

uint64_t MessageBudget::Limit() const {
    std::lock_guard hold(lock_);
    return limit_;
}

void MessageBudget::SetLimit(uint64_t limit) {
    std::lock_guard hold(lock_);
    limit_ = limit;
}

void Pipe::ReleaseMessageBytes() noexcept {
    if (budget_ != nullptr && budget_held_ != 0) budget_->Give(budget_uid_, budget_held_);
    budget_held_ = 0;
}

PeerCredentials Pipe::Peer() const {
    std::lock_guard lock(peer_lock_);
    return peer_;
}

Pipe::BusyFlagGuard::BusyFlagGuard(Pipe& pipe, int bit) noexcept : pipe_(pipe), bit_(bit) {
    // Flag first, then look for a close: Close sets closing before it waits for the flags,
    // so either it sees this flag and waits, or this sees closing and keeps off the socket.
    pipe_.flags_.fetch_or(bit_);
    usable_ = !pipe_.closing_.load() && pipe_.fd_.load() >= 0;
}

bool Pipe::Create() {
    std::lock_guard lock(open_close_);
    CloseLocked();
    const std::string path = SocketPathOf(name_);
    if (path.empty()) return false;
    // The new reference is taken before the old one goes, so a restarted instance never
    // lets the socket (and the clients waiting in its backlog) go.
    detail::ListenerRef listener = detail::ListenerRef::Acquire(path);
    *listener_ = std::move(listener);
    {
        std::lock_guard accepting(accept_lock_);
        accept_closed_ = false;
    }
    created_.store(static_cast<bool>(*listener_));
    return created_.load();
}

bool Pipe::WaitForConnection() {
    state_.store(Listening);
    BusyFlagGuard busy(*this, kAccepting);
    if (closing_.load() || !created_.load()) return false;
    for (;;) {
        pollfd fds[2] = {{listener_->Fd(), POLLIN, 0}, {stop_.Descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        std::unique_lock accepting(accept_lock_);
        if (accept_closed_) return false;
        const int fd = ::accept4(listener_->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Another instance of the name took this client; wait for the next.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            if (detail::IsOutOfDescriptors(errno)) {
                // The process has no descriptor for the client: it is turned away and the
                // instance keeps listening, rather than spin on it or end.
                const bool shed = detail::ShedPendingClient(listener_->Fd());
                accepting.unlock();
                if (!shed) {
                    pollfd stop = {stop_.Descriptor(), POLLIN, 0};
                    if (::poll(&stop, 1, 100) > 0) return false;
                }
                continue;
            }
            return false;
        }
        PeerCredentials peer;
        if (ReadPeer(fd, peer) && Admit(peer)) return Adopt(fd, peer);
        ::close(fd);
    }
}

bool Pipe::Adopt(int fd, const PeerCredentials& peer) {
    {
        std::lock_guard lock(peer_lock_);
        peer_ = peer;
    }
    fd_.store(fd);
    state_.store(Connected);
    return true;
}

uint64_t Pipe::NewClientKey() {
    uint64_t key = 0;
    while (key == 0) {
        if (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = 0;
    }
    return key;
}

bool Pipe::TakeKeyRecord(const uint8_t* record, size_t size) noexcept {
    if (end_ != ServerEnd || size != kKeyRecordSize || record[0] != kKeyRecord) return false;
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i) key = (key << 8) | record[1 + i];
    std::lock_guard lock(peer_lock_);
    if (peer_.Client == 0) peer_.Client = key;
    return true;
}

bool Pipe::Connect() {
    std::lock_guard lock(open_close_);
    CloseLocked();
    const auto fail = [this](int fd, int error) {
        if (fd >= 0) ::close(fd);
        connect_error_.store(error);
        return false;
    };
    const std::string path = SocketPathOf(name_);
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return fail(-1, EINVAL);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Where a wait is asked for, the connect waits in the kernel for room in a busy server's
    // queue, for that long; the socket is non-blocking from then on, as every other.
    const int wait = connect_wait_ms_.load();
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait > 0 ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return fail(-1, errno);
    if (wait > 0) {
        const timeval limit{wait / 1000, (wait % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    PeerCredentials peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !ReadPeer(fd, peer))
        return fail(fd, errno);
    if (wait > 0) {
        const timeval none{};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            return fail(fd, errno);
    }
    // A server run by another ordinary user could impersonate the service.
    if (peer.Uid != 0 && peer.Uid != ::getuid()) return fail(fd, EPERM);
    if (const uint64_t key = client_key_.load(); key != 0) {
        // The socket is new and empty: the one record always fits.
        uint8_t record[kKeyRecordSize] = {kKeyRecord};
        for (int i = 0; i < 8; ++i) record[1 + i] = static_cast<uint8_t>(key >> (8 * i));
        if (::send(fd, record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(sizeof record))
            return fail(fd, errno);
    }
    connect_error_.store(0);
    return Adopt(fd, peer);
}

void Pipe::Close() {
    std::lock_guard lock(open_close_);
    CloseLocked();
}

bool Pipe::CloseIfListening() {
    {
        std::lock_guard accepting(accept_lock_);
        if (state_.load() == Connected || fd_.load() >= 0) return false;
        accept_closed_ = true;
    }
    Close();
    return true;
}

void Pipe::CloseLocked() {
    closing_.store(true);
    stop_.Set();
    while (flags_.load() & (kReading | kWriting | kAccepting)) std::this_thread::yield();
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    created_.store(false);
    state_.store(Closed);
    stop_.Reset();
    closing_.store(false);
}

void Pipe::Interrupt() noexcept { stop_.Set(); }

void Pipe::Hangup() noexcept {
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int Pipe::StopFd() const noexcept { return stop_.Descriptor(); }

Pipe::WaitResult Pipe::WaitFor(short events, int timeout_ms) {
    for (;;) {
        pollfd fds[2] = {{fd_.load(), events, 0}, {stop_.Descriptor(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Stopped;
        }
        if (ready == 0) return WaitResult::TimedOut;
        return fds[1].revents == 0 ? WaitResult::Ready : WaitResult::Stopped;
    }
}

SerializedObject Pipe::ReadMessage() {
    SerializedObject message;
    Read(message);
    return message;
}

Pipe::ReadResult Pipe::Read(SerializedObject& message) {
    message = SerializedObject();
    ReleaseMessageBytes();
    BusyFlagGuard busy(*this, kReading);
    if (!busy.Usable()) return ReadResult::Failed;
    const int fd = fd_.load();
    std::vector<uint8_t> body;
    bool started = false;  // a record with more to follow has come
    bool refused = false;
    uint8_t record[1 + kPipeBufferSize];
    for (;;) {
        const ssize_t n = ::recv(fd, record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                const WaitResult wait =
                    WaitFor(POLLIN, started ? stall_timeout_ms_.load() : idle_timeout_ms_.load());
                if (wait == WaitResult::TimedOut) state_.store(Broken);
                if (wait != WaitResult::Ready) return ReadResult::Failed;
                continue;
            }
            if (IsBrokenError(errno)) state_.store(Broken);
            return ReadResult::Failed;
        }
        // The client's key, between messages.
        if (!started && body.empty() && !refused && n > 0 && record[0] == kKeyRecord &&
            TakeKeyRecord(record, static_cast<size_t>(n))) {
            continue;
        }
        // End of stream, or a record that breaks the framing: the peer is gone or does not
        // speak this protocol, and nothing after it can be trusted.
        if (n == 0 || n > static_cast<ssize_t>(sizeof record) || record[0] > kMoreRecords) {
            state_.store(Broken);
            return ReadResult::Failed;
        }
        const uint64_t payload = n - 1;
        if (record[0] == kLastRecord && body.empty() && !refused) {
            // The usual case, a message of one record: no accumulation.
            message = SerializedObject(record + 1, payload);
            return ReadResult::Message;
        }
        if (!refused && body.size() + payload > kMaxMessageSize) refused = true;
        if (!refused && !Reserve(body, body.size() + payload)) refused = true;
        if (refused && body.capacity() != 0) {
            std::vector<uint8_t>().swap(body);
            ReleaseMessageBytes();
        }
        if (!refused) body.insert(body.end(), record + 1, record + n);
        if (record[0] == kLastRecord) break;
        started = true;
    }
    if (refused) return ReadResult::Refused;
    // The message keeps the bytes read, without a second copy of them.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(body));
    message = SerializedObject(std::shared_ptr<const uint8_t[]>(bytes, bytes->data()), bytes->size());
    return ReadResult::Message;
}

bool Pipe::Reserve(std::vector<uint8_t>& body, uint64_t size) {
    if (size <= body.capacity()) return true;
    // Grows by half again, so that a long message costs few copies; the budget pays for
    // what the buffer holds, not merely what it uses.
    const uint64_t capacity = std::min<uint64_t>(
        kMaxMessageSize, std::max<uint64_t>(size, body.capacity() + body.capacity() / 2));
    const uint64_t more = capacity - body.capacity();
    if (budget_ != nullptr) {
        if (budget_held_ == 0) budget_uid_ = Peer().Uid;
        try {
            if (!budget_->TryTake(budget_uid_, more)) return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        budget_held_ += more;
    }
    body.reserve(capacity);
    return true;
}

bool Pipe::WriteMessage(const SerializedObject& message) { return WriteMessages(&message, 1) == 1; }

size_t Pipe::WriteMessages(const SerializedObject* messages, size_t count) {
    BusyFlagGuard busy(*this, kWriting);
    if (!busy.Usable()) return 0;
    size_t written = 0;
    while (written < count) {
        const SerializedObject& message = messages[written];
        if (message.Length() > kMaxMessageSize) return written;
        if (message.Length() > kPipeBufferSize) {
            if (!WriteRecords(message)) return written;
            ++written;
            continue;
        }
        // A run of one-record messages goes out in one call.
        constexpr size_t kBatch = 64;
        static const uint8_t last = kLastRecord;
        mmsghdr headers[kBatch];
        iovec parts[kBatch][2];
        size_t batch = 0;
        while (batch < kBatch && written + batch < count &&
               messages[written + batch].Length() <= kPipeBufferSize) {
            const SerializedObject& m = messages[written + batch];
            parts[batch][0] = {const_cast<uint8_t*>(&last), 1};
            parts[batch][1] = {const_cast<uint8_t*>(m.Data()), m.Length()};
            headers[batch] = {};
            headers[batch].msg_hdr.msg_iov = parts[batch];
            headers[batch].msg_hdr.msg_iovlen = m.Length() != 0 ? 2 : 1;
            ++batch;
        }
        const int sent = ::sendmmsg(Fd(), headers, batch, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += sent;
        } else if (!Resumable()) {
            return written;
        }
    }
    return written;
}

bool Pipe::WriteRecords(const SerializedObject& message) {
    uint64_t offset = 0;
    do {
        const uint64_t chunk = std::min(kPipeBufferSize, message.Length() - offset);
        uint8_t flag = offset + chunk < message.Length() ? kMoreRecords : kLastRecord;
        iovec parts[2] = {{&flag, 1}, {const_cast<uint8_t*>(message.Data()) + offset, chunk}};
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = chunk != 0 ? 2 : 1;
        if (::sendmsg(Fd(), &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            offset += chunk;
        } else if (!Resumable()) {
            return false;
        }
    } while (offset < message.Length());
    return true;
}

bool Pipe::Resumable() {
    if (errno == EAGAIN || errno == EINTR) {
        const WaitResult wait = WaitFor(POLLOUT, stall_timeout_ms_.load());
        // A peer that takes nothing for so long is not reading: give it up.
        if (wait == WaitResult::TimedOut) state_.store(Broken);
        return wait == WaitResult::Ready;
    }
    if (IsBrokenError(errno)) state_.store(Broken);
    return false;
}

bool ConnectWithin(Pipe& pipe, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // Without a watch of the socket's folder (no inotify instance or watch left), tries
    // again after this pause.
    constexpr std::chrono::milliseconds kUnwatchedPause{100};
    const Clock::time_point deadline = Clock::now() + limit;
    const std::string path = SocketPathOf(pipe.Name());
    // The socket's folder, or while that does not exist yet the nearest one above it.
    const size_t slash = path.rfind('/');
    platform::NearestFolderWatch changes(slash == std::string::npos ? std::string() : path.substr(0, slash),
                                         IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    for (;;) {
        // Watched before each attempt: a change after a failed one is told.
        const bool watched = changes.Rewatch();
        if (pipe.Connect()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pipe.ConnectError() == EAGAIN) {
            // The server runs, its queue full: the connect waits for room.
            pipe.SetConnectWait(left);
            const bool connected = pipe.Connect();
            pipe.SetConnectWait(std::chrono::milliseconds(0));
            if (connected) return true;
            continue;
        }
        const std::chrono::milliseconds wait = watched ? left : std::min(left, kUnwatchedPause);
        pollfd changed{changes.Descriptor(), POLLIN, 0};
        // What changed is looked at by trying again.
        if (::poll(&changed, 1, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX))) > 0) changes.Changed();
    }
}

}  // namespace Kestrin
