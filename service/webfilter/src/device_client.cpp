#include "velnor/webfilter/device_client.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "netfilter/rings.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/unique_fd.h"
#include "velnor/webfilter/filter_language.h"
#include "packet_headers.h"

namespace Velnor::NetFilter {

using netfilter::ControlCode;

namespace {

constexpr int kAnswerTimeoutMs = 10000;
// RECV requests of the packet channels carry ids with the top bit set, so that whichever
// channel reads an answer knows whether it brings a packet.
constexpr uint32_t kReceiveId = 0x80000000;
std::atomic<uint32_t> nextRequestId{1};

uint32_t NextId(bool receive) {
    uint32_t id;
    do id = nextRequestId.fetch_add(1, std::memory_order_relaxed) & ~kReceiveId;
    while (id == 0);  // 0 asks for no answer
    return receive ? id | kReceiveId : id;
}

bool Fail(int error) {
    errno = error;
    return false;
}

}  // namespace

int OpenDevice() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = netfilter::DevicePath();
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !platform::drivers::PeerIsRoot(fd)) {
        int error = errno ? errno : EPERM;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

// A request and the wait for its answer; `descriptor` (when given) receives the one the
// answer carries, -1 when none or when the request failed.
bool Exchange(int handle, ControlCode code, uint8_t selector, uint64_t argument, void* data, uint32_t length,
              uint32_t* bytes, int* descriptor) {
    if (handle < 0) return Fail(EBADF);
    netfilter::Request request;
    request.code = uint32_t(code);
    request.id = NextId(false);
    request.bufferLength = length;
    request.header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, selector, argument});
    // The packets go through the channels and the ports, never through a request that waits.
    if (code == ControlCode::Recv || code == ControlCode::Send) return Fail(EINVAL);
    bool answerIntoData = !netfilter::CarriesData(request.code);
    if (!answerIntoData && length > 0) {
        if (!data || length > netfilter::kMaxPacket) return Fail(EINVAL);
        request.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    }
    auto message = netfilter::EncodeRequest(request);
    if (::send(handle, message.data(), message.size(), MSG_NOSIGNAL) < 0) return false;

    thread_local std::vector<uint8_t> buffer(netfilter::kMaxMessage + 1);
    for (;;) {
        pollfd p{handle, POLLIN, 0};
        int ready = ::poll(&p, 1, kAnswerTimeoutMs);
        if (ready == 0) return Fail(ETIMEDOUT);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A descriptor goes to the caller with the answer that carries it, and is closed
        // with any other message.
        int received = -1;
        ssize_t got = platform::drivers::ReceiveWithDescriptor(handle, buffer.data(), buffer.size(),
                                                               descriptor ? &received : nullptr, 0);
        platform::UniqueFd passed(received);
        if (got < 0) return false;
        if (got == 0) return Fail(EPIPE);
        // A ring's doorbell: the channels' business, nothing to answer.
        if (size_t(got) == sizeof netfilter::kDoorbell &&
            std::memcmp(buffer.data(), netfilter::kDoorbell, sizeof netfilter::kDoorbell) == 0)
            continue;
        netfilter::RecordReader records(std::span(buffer.data(), size_t(got)));
        for (std::span<const uint8_t> record; records.Next(record);) {
            auto answer = netfilter::DecodeAnswer(record);
            if (!answer) return Fail(EPROTO);
            if (answer->id != request.id) continue;  // the late answer of an abandoned request
            if (answer->status != netfilter::Status::Success)
                return Fail(netfilter::StatusErrno(answer->status));
            if (answerIntoData) {
                if (answer->data.size() > length) return Fail(EPROTO);
                if (!answer->data.empty())
                    std::memcpy(data, answer->data.data(), answer->data.size());
            }
            if (bytes) *bytes = answer->byteCount;
            if (descriptor) *descriptor = passed.Release();
            return true;
        }
        if (records.Broken()) return Fail(EPROTO);
    }
}

}  // namespace

bool IoControl(int handle, ControlCode code, uint8_t selector, uint64_t argument, void* data, uint32_t length,
               uint32_t* bytes) {
    return Exchange(handle, code, selector, argument, data, length, bytes, nullptr);
}

std::unique_ptr<netfilter::SharedRings> OpenRings(int handle) {
    int fd = -1;
    if (!Exchange(handle, ControlCode::OpenRings, 0, 0, nullptr, 0, nullptr, &fd)) return nullptr;
    if (fd < 0) {
        errno = EPROTO;
        return nullptr;
    }
    return netfilter::SharedRings::Map(fd);
}

int OpenSender(int handle) {
    int fd = -1;
    if (!Exchange(handle, ControlCode::OpenSender, 0, 0, nullptr, 0, nullptr, &fd)) return -1;
    if (fd < 0) errno = EPROTO;
    return fd;
}

bool ProbeAnswerer::Start() {
    std::lock_guard hold(lock_);
    buffer_.resize(netfilter::kMaxMessage + 1);
    return Send();
}

bool ProbeAnswerer::Send() {
    pending_ = NextId(false);
    const auto header =
        netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 0});
    const auto request =
        netfilter::EncodeRequest(uint32_t(ControlCode::Probe), pending_, 0, header, {}, {});
    ssize_t sent;
    do sent = ::send(handle_, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(request.size());
}

bool ProbeAnswerer::Answer() {
    std::lock_guard hold(lock_);
    bool probed = false;
    for (;;) {
        const ssize_t got = ::recv(handle_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (errno != EAGAIN) return false;
            break;
        }
        if (got == 0) return false;
        // Only the PROBE is answered once the packet threads run (their other requests ask
        // for no answer); a failed PROBE (a daemon that does not probe) is not sent again.
        netfilter::RecordReader records(std::span(buffer_.data(), size_t(got)));
        for (std::span<const uint8_t> record; records.Next(record);)
            if (auto answer = netfilter::DecodeAnswer(record); answer && answer->id == pending_)
                probed = answer->status == netfilter::Status::Success;
    }
    // A PROBE that cannot be sent leaves the client silent: the daemon takes it back.
    if (probed) Send();
    return true;
}

bool IoControlSync(int handle, ControlCode code, uint8_t selector, uint64_t argument, void* data, uint32_t length) {
    // Every request already waits for its completion here; nothing is left pending.
    return IoControl(handle, code, selector, argument, data, length, nullptr);
}

bool SetParam(int handle, uint8_t parameter, uint64_t value) {
    bool ok = (parameter == 0 && value >= 1 && value <= 8192) || (parameter == 1 && value >= 128 && value <= 2048);
    if (!ok) return Fail(EINVAL);
    return IoControlSync(handle, ControlCode::SetParam, parameter, value, nullptr, 0);
}

// --- packet channels ------------------------------------------------------------------

struct PacketChannel::Shared {
    int handle = -1;
    // Whether the next packet is looked for without sleeping, and how long: the lead's.
    platform::drivers::SpinWait spin;
    // Only the channel that holds the lead reads the ring and the handle; a channel judges
    // what it read without the lead, so that one slow judgement never stops the reading. A
    // channel asleep on the handle itself would be woken by every packet the daemon sends,
    // whether or not the reading channel takes it (a wake-up the daemon pays for while
    // sending, on the query's path): the channels sleep on `waits` instead, where each
    // event wakes one of them.
    std::atomic<bool> led{false};
    // A channel woke for what came on the handle while another led: the holder reads the
    // handle at its next look, or hands the lead on when it gives it up.
    std::atomic<bool> handleWaiting{false};
    std::atomic<bool> closed{false};
    std::unique_ptr<netfilter::SharedRings> rings;
    std::mutex writing;  // the channels take turns at the ring to the daemon
    // What the channels without the lead sleep on: the handle (edge-triggered: the
    // daemon's doorbell, what did not fit in the ring, the end), `handOn` (edge-triggered:
    // a channel gave the lead up while work waits) and `ended` (level-triggered and never
    // read: once written, every channel wakes and ends).
    platform::UniqueFd waits, handOn, ended;
};

namespace {

enum WaitEvent : uint32_t { kOnHandle = 1, kHandedOn = 2, kEnded = 3 };

void Signal(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(eventFd, &one, sizeof one);
}

}  // namespace

// Answers are read straight into these, a batch of messages per system call.
struct PacketChannel::Buffers {
    static constexpr size_t kRoom = netfilter::kMaxMessage;
    std::vector<uint8_t> storage = std::vector<uint8_t>(kMaxBatch * kRoom);
    std::array<iovec, kMaxBatch> iov{};
    std::array<mmsghdr, kMaxBatch> headers{};
    Buffers() {
        for (size_t i = 0; i < kMaxBatch; ++i) {
            iov[i] = {storage.data() + i * kRoom, kRoom};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

std::vector<std::unique_ptr<PacketPort>> PacketChannel::Open(int handle, size_t count,
                                                              std::unique_ptr<netfilter::SharedRings> rings) {
    auto shared = std::make_shared<Shared>();
    shared->handle = handle;
    shared->rings = std::move(rings);
    shared->waits.Reset(::epoll_create1(EPOLL_CLOEXEC));
    shared->handOn.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared->ended.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->waits || !shared->handOn || !shared->ended) return {};
    for (auto [fd, events, tag] : {std::tuple{handle, uint32_t(EPOLLIN | EPOLLRDHUP | EPOLLET), kOnHandle},
                                   std::tuple{shared->handOn.Get(), uint32_t(EPOLLIN | EPOLLET), kHandedOn},
                                   std::tuple{shared->ended.Get(), uint32_t(EPOLLIN), kEnded}}) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = tag;
        if (::epoll_ctl(shared->waits.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return {};
    }
    std::vector<std::unique_ptr<PacketPort>> channels;
    for (size_t i = 0; i < count; ++i) channels.push_back(std::unique_ptr<PacketPort>(new PacketChannel(handle, shared)));
    return channels;
}

PacketChannel::PacketChannel(int handle, std::shared_ptr<Shared> shared)
    : handle_(handle), shared_(std::move(shared)), buffers_(std::make_unique<Buffers>()) {}

PacketChannel::~PacketChannel() = default;

void PacketChannel::Close() {
    shared_->closed.store(true);
    ::shutdown(handle_, SHUT_RDWR);
    Signal(shared_->ended.Get());
}

void PacketChannel::End() {
    shared_->closed.store(true);
    Signal(shared_->ended.Get());
}

netfilter::RingReader* PacketChannel::Ring() const {
    return shared_->rings ? &shared_->rings->FromDaemon() : nullptr;
}

int PacketChannel::Read(size_t max) {
    int got;
    do got = ::recvmmsg(handle_, buffers_->headers.data(), unsigned(max), MSG_DONTWAIT, nullptr);
    while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) return 0;
    return got;
}

int PacketChannel::TakeRing(netfilter::RingReader& ring, size_t first, size_t max) {
    size_t got = first;
    while (got < max) {
        const long length = ring.Read(buffers_->storage.data() + got * Buffers::kRoom);
        if (length < 0) {
            errno = EPROTO;
            return -1;
        }
        if (length == 0) break;
        buffers_->headers[got].msg_len = unsigned(length);
        ++got;
    }
    return int(got - first);
}

int PacketChannel::LookOnce(size_t max) {
    netfilter::RingReader* ring = Ring();
    // With rings, the handle brings only what did not fit in them, a doorbell and the end: a
    // look at the ring costs no system call, so it is looked at far more often than the
    // handle, which is read at once only when a channel woke for what came on it.
    constexpr unsigned kHandleEvery = 256;
    const bool woken = shared_->handleWaiting.load(std::memory_order_relaxed) && shared_->handleWaiting.exchange(false);
    int got = 0;
    if (!ring || woken || looks_++ % kHandleEvery == 0) {
        got = Read(max);
        if (got < 0) return -1;
    }
    if (ring && size_t(got) < max) {
        const int taken = TakeRing(*ring, size_t(got), max);
        if (taken < 0) return got > 0 ? got : -1;
        got += taken;
    }
    return got;
}

int PacketChannel::Fetch(size_t max) {
    looks_ = 0;
    int got = 0;
    auto look = [&] {
        got = LookOnce(max);
        return got != 0;
    };
    // Right after a batch, in a run of packets, the next is looked for without sleeping
    // first: a query waits for each wake-up of this thread.
    const bool hot = std::exchange(hot_, false);
    if (hot) shared_->spin.Idle();
    if (!look() && !(hot && shared_->spin.Look(look))) return 0;
    shared_->spin.Came();
    return got;
}

bool PacketChannel::TakeLead() {
    if (shared_->led.exchange(true)) return false;
    leading_ = true;
    if (netfilter::RingReader* ring = Ring()) ring->Awake();
    return true;
}

bool PacketChannel::GiveUp(HandOn handOn) {
    if (!leading_) return false;
    leading_ = false;
    netfilter::RingReader* ring = Ring();
    // From here the daemon rings the doorbell for what it writes (a judging thread's only
    // once it waited a while); what it wrote before it saw the mark is seen here.
    const bool inRing = ring && (handOn == HandOn::kNever ? ring->Sleep() : ring->Judge());
    shared_->led.store(false);
    // A channel that woke for the handle while this one led could not take the lead: its
    // flag is seen here, or it takes the lead itself after the store above.
    const bool waiting = inRing || shared_->handleWaiting.load();
    if (handOn == HandOn::kAlways || (handOn == HandOn::kIfWaiting && waiting)) {
        Signal(shared_->handOn.Get());
        return false;
    }
    return waiting && handOn == HandOn::kNever;
}

void PacketChannel::LetOthersRead(bool) { GiveUp(HandOn::kIfWaiting); }

void PacketChannel::WaitForWork() {
    epoll_event events[3];
    const int got = ::epoll_wait(shared_->waits.Get(), events, 3, -1);
    for (int i = 0; i < got; ++i)
        if (events[i].data.u32 == kOnHandle) shared_->handleWaiting.store(true);
}

bool PacketChannel::Receive(std::vector<ReceivedPacket>& packets, size_t max) {
    max = std::clamp<size_t>(max, 1, kMaxBatch);
    if (owed_ > 0) Flush();  // the first call, or a caller that did not flush
    for (;;) {
        if (shared_->closed.load()) {
            GiveUp(HandOn::kNever);
            errno = ECANCELED;
            return false;
        }
        if (!leading_ && !TakeLead()) {
            WaitForWork();
            continue;
        }
        // Takes what came, looking for it a while after a batch.
        const int got = Fetch(max);
        if (got < 0) {
            const int error = errno;
            GiveUp(HandOn::kNever);
            errno = error;
            return false;
        }
        if (got == 0) {
            // Nothing came: sleep until something does, unless it came just now.
            if (!GiveUp(HandOn::kNever)) WaitForWork();
            continue;
        }
        bool ended = false;
        for (int i = 0; i < got && !ended; ++i) {
            uint8_t* message = buffers_->storage.data() + size_t(i) * Buffers::kRoom;
            const size_t size = buffers_->headers[size_t(i)].msg_len;
            if (size == 0) {  // the handle was shut down, or the daemon went
                ended = true;
                break;
            }
            netfilter::RecordReader records(std::span(message, size));
            for (std::span<const uint8_t> record; records.Next(record);) {
                if (record.size() < netfilter::kAnswerPrefix) continue;
                uint32_t id, status, count;
                std::memcpy(&id, record.data(), 4);
                std::memcpy(&status, record.data() + 4, 4);
                std::memcpy(&count, record.data() + 8, 4);
                if (!(id & kReceiveId)) continue;  // not a RECV's answer
                ++owed_;
                if (status != uint32_t(netfilter::Status::Success)) continue;
                auto address =
                    netfilter::DecodeAddress(std::span<const uint8_t, netfilter::kAddressSize>(
                        record.data() + 12, netfilter::kAddressSize));
                ReceivedPacket packet;
                // The record lies in this channel's own buffer: the packet thread may write it.
                packet.bytes = const_cast<uint8_t*>(record.data()) + netfilter::kAnswerPrefix;
                packet.length =
                    uint32_t(std::min<size_t>(count, record.size() - netfilter::kAnswerPrefix));
                packet.address.interfaceIndex = address.interfaceIndex;
                packet.address.subInterfaceIndex = address.subInterfaceIndex;
                packet.address.direction = address.direction;
                if (shared_->rings) packet.id = id;
                packets.push_back(packet);
            }
        }
        if (ended) End();
        if (!packets.empty()) {
            hot_ = true;
            // Packets come faster than one thread judges them: another channel reads on
            // while this one judges. One at a time, this thread keeps reading itself (unless
            // a judgement may take long: LetOthersRead), and no other thread is woken.
            if (packets.size() > 1 || ended) GiveUp(HandOn::kAlways);
            return true;
        }
        if (ended) {
            GiveUp(HandOn::kNever);
            errno = ECANCELED;
            return false;
        }
        if (owed_ > 0) Flush();
    }
}

void PacketChannel::Queue(ControlCode code, const uint8_t* packet, uint32_t length, const NetFilterAddress& address) {
    // The argument names the address record on the wire protocol; it is no pointer there.
    const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 1});
    const auto record = netfilter::EncodeAddress({address.interfaceIndex, address.subInterfaceIndex, address.direction});
    // Request id 0: the packet thread ignores a failed SEND, so it asks for no answer.
    outgoing_.AddRequest(uint32_t(code), 0, length, header, record, std::span(packet, length));
}

void PacketPort::Pass(ReceivedPacket& p) {
    CalcChecksums(p.bytes, p.length, ChecksumFlags::kOnlyWhereZero);
    Send(p.bytes, p.length, p.address);
}

void PacketPort::Drop(ReceivedPacket& p) { Discard(p.bytes, p.length, p.address); }

void PacketChannel::Pass(ReceivedPacket& p) {
    if (p.id == 0) return PacketPort::Pass(p);
    const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion,
                                                 netfilter::kVerdictPass, p.id});
    outgoing_.AddRequest(uint32_t(ControlCode::Verdict), 0, 0, header, {}, {});
}

void PacketChannel::Drop(ReceivedPacket& p) {
    if (p.id == 0) return PacketPort::Drop(p);
    const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion,
                                                 netfilter::kVerdictDrop, p.id});
    outgoing_.AddRequest(uint32_t(ControlCode::Verdict), 0, 0, header, {}, {});
}

void PacketChannel::Send(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) {
    Queue(ControlCode::Send, packet, length, address);
}

void PacketChannel::Discard(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) {
    Queue(ControlCode::Discard, packet, length, address);
}

void PacketChannel::Flush() {
    const auto header = netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 1});
    for (; owed_ > 0; --owed_)
        outgoing_.AddRequest(uint32_t(ControlCode::Recv), NextId(true), kReceiveBuffer, header, {},
                             {});
    // Through the ring while it has room, the rest (in order) through the handle.
    size_t first = 0;
    if (shared_->rings) {
        std::lock_guard hold(shared_->writing);
        first = shared_->rings->ToDaemon().PutAll(outgoing_, handle_);
    }
    SendRequests(handle_, outgoing_, first);
    outgoing_.Clear();
}

void SendRequests(int handle, const netfilter::MessageWriter& requests, size_t first) {
    if (first >= requests.Count()) return;
    std::vector<mmsghdr> headers(requests.Count() - first);
    std::vector<iovec> iov(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto message = requests.Message(first + i);
        iov[i] = {const_cast<uint8_t*>(message.data()), message.size()};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t done = 0; done < headers.size();) {
        int sent = ::sendmmsg(handle, headers.data() + done, unsigned(headers.size() - done), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the daemon went: the next Receive ends
        done += size_t(sent);
    }
}

bool StartNetFilterDevice(NetFilterDevice& device, const std::function<void()>& startPacketThread,
                          bool takeQueue, const std::function<void(std::string_view)>& log) {
    device.queue.Reset();
    device.handle.Reset(OpenDevice());
    if (!device.handle) return false;
    const int handle = device.handle.Get();
    auto close = [&device] {
        int error = errno;
        device.queue.Reset();
        device.handle.Reset();
        errno = error;
        return false;
    };
    NetFilterInstruction program[kMaxCompiledInstructions];
    uint32_t count = 0;
    if (CompileFilter(ServiceFilterText, program, &count) != 0) {
        errno = EINVAL;
        return close();
    }
    if (!IoControlSync(handle, ControlCode::SetPriority, 0, kServicePriorityArgument, nullptr, 0)) return close();
    // The length first: a handed queue keeps the one it was handed with.
    if (!SetParam(handle, 0, kServiceQueueLength) && log) log("failed to set packet queue length");
    // A daemon that cannot hand its queue over still serves the packets through the handle.
    if (takeQueue) {
        int queue = -1;
        if (Exchange(handle, ControlCode::TakeQueue, 0, 0, nullptr, 0, nullptr, &queue)) device.queue.Reset(queue);
    }
    auto bytes = netfilter::EncodeProgram(std::span(program, count));
    if (!IoControlSync(handle, ControlCode::StartFilter, 0, 0, bytes.data(), uint32_t(bytes.size())))
        return close();
    if (!SetParam(handle, 1, kServiceQueueTime) && log) log("failed to set packet queue time");
    if (startPacketThread) startPacketThread();
    return true;
}

}  // namespace Velnor::NetFilter
