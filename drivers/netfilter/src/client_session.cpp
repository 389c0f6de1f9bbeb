#include "client_session.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "netfilter/device_daemon.h"
#include "platform/driver_daemon.h"

namespace netfilter {
namespace {

constexpr int kRequestTurns = 16;  // system calls reading one client's requests per turn
// Answers sent to a client in one message: a reader woken once takes a handful of packets,
// while a burst is still spread over the several threads that share one handle.
constexpr size_t kAnswersPerMessage = 16;
constexpr size_t kRingMessages = kRequestTurns * 64;  // ring messages taken per turn

// Zeroes the TCP or UDP checksum that was not valid at capture.
void ApplyChecksumRule(std::vector<uint8_t>& bytes, const DecodedPacket& d) {
    const uint8_t validity = d.context.checksumValid;
    if (validity == 7) return;
    const size_t t = d.transport;
    if (d.tcp && !(validity & kTcpChecksumValid)) {
        bytes[t + 16] = bytes[t + 17] = 0;
    } else if (d.udp && !(validity & kUdpChecksumValid)) {
        bytes[t + 6] = bytes[t + 7] = 0;
    }
}

}  // namespace

ClientSession::ClientSession(platform::UniqueFd socket, uint32_t number, SessionSite& site)
    : socket_(std::move(socket)),
      number_(number),
      site_(site),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      prioritySet_((1000u << 16) | (++site.sequence & 0xFFFF)),
      priority_(prioritySet_),
      chains_(site.firewall, number),
      outbox_(kAnswersPerMessage),
      ringOutbox_(kAnswersPerMessage) {}

ClientSession::~ClientSession() = default;

// --- verdicts --------------------------------------------------------------------------

void ClientSession::Accept(const Packet& p) {
    if (p.queue >= 0) queues_[size_t(p.queue)].Accept(p.place);
}

void ClientSession::Drop(const Packet& p) {
    if (p.queue >= 0) queues_[size_t(p.queue)].Drop(p.place, site_.turn.verdicts);
}

void ClientSession::FlushVerdicts() {
    for (QueueVerdicts& q : queues_) q.Flush(site_.turn.verdicts);
}

// --- the packet path -------------------------------------------------------------------

void ClientSession::OnPacket(size_t index, const KernelPacket& k) {
    QueueVerdicts& q = queues_[index];
    const uint64_t place = q.Arrived(k.id);
    if (const uint64_t skipped = q.TakeSkipped()) {
        // Gone past while the queue was full (it fails open): counted in the log.
        shortage_ += skipped;
        site_.turn.rewatch = true;
    }
    if (closing_) ++unjudged_;  // on its way as the chains went
    if (!k.copied || closing_ || !started_) return q.Accept(place);
    PacketContext context;
    const bool inbound = k.hook == Hook::Inbound;
    context.direction = inbound ? 1 : 0;
    context.interfaceIndex = inbound ? k.inDevice : k.outDevice;
    const bool ipv6 = !k.bytes.empty() && (k.bytes[0] >> 4) == 6;
    if (k.loopback) {
        context.checksumValid = 0;
    } else if (inbound) {
        context.checksumValid = 7;
    } else {
        // Checksums the stack leaves to the device are not yet valid.
        context.checksumValid = uint8_t((ipv6 ? kIpv4ChecksumValid : 0) |
                                        (k.checksumPending ? 0 : kTcpChecksumValid | kUdpChecksumValid));
    }
    const auto decoded = DecodePacket(k.bytes, context);
    if (!decoded || !Evaluate(program_, *decoded)) return q.Accept(place);
    const bool sniff = flags_ & 1, drop = flags_ & 2;
    if (drop) return q.Drop(place, site_.turn.verdicts);
    Packet p;
    p.queue = sniff ? -1 : int(index);
    p.place = place;
    p.address = {context.interfaceIndex, 0, context.direction};
    p.epoch = epoch_;
    p.bytes.assign(k.bytes.begin(), k.bytes.end());
    ApplyChecksumRule(p.bytes, *decoded);
    p.checksumAt = ChecksumOffset(*decoded);
    if (sniff) q.Accept(place);
    else p.connection = TcpConnection(*decoded);
    packets_.Add(std::move(p));
    if (!timerArmed_) ArmTimer();
    ServiceReads();
}

void ClientSession::ServiceReads() {
    while (!closing_ && !reads_.empty()) {
        const Read read = reads_.front();
        // A reader with rings names its packets by the read's id; only what a read through
        // the socket delivered can come back by its bytes (and only that is hashed).
        const Packet* p = packets_.Deliver(read.id, !read.ring, epoch_);
        if (!p) return;
        reads_.pop_front();
        const size_t copied = std::min<size_t>(read.room, p->bytes.size());
        AnswerVia(read.ring, read.id, Status::Success, uint32_t(copied), EncodeAddress(p->address),
                  std::span(p->bytes.data(), copied));
        site_.turn.handedOut = site_.turn.handedOut || read.ring;
    }
}

// Drops what has waited between one and two queue times, then flips the epoch.
void ClientSession::OnTimer() {
    uint64_t expirations;
    while (::read(timer_.Get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    packets_.Expire(epoch_);
    epoch_ ^= 1;
    timerArmed_ = false;
    if (packets_.WaitingCount() + packets_.HeldCount() != 0) ArmTimer();
    ServiceReads();  // a connection whose segment expired may send its next one
}

void ClientSession::ArmTimer() {
    itimerspec spec{};
    spec.it_value.tv_sec = queueTime_ / 1000;
    spec.it_value.tv_nsec = long(queueTime_ % 1000) * 1000000;
    timerArmed_ = timerfd_settime(timer_.Get(), 0, &spec, nullptr) == 0;
}

// --- closing -----------------------------------------------------------------------------

void ClientSession::Close(Ending why) {
    closing_ = true;
    if (ending_ == Ending::None) ending_ = why;
}

void ClientSession::RemoveChains() {
    closing_ = true;
    watch_.Stop();
    chains_.Remove();
}

void ClientSession::DropAll() {
    packets_.DropAll();
    // Anything read but never decided (cannot happen, but nothing stays held).
    for (QueueVerdicts& q : queues_) q.DropAll(site_.turn.verdicts);
}

void ClientSession::CloseQueues() {
    if (handed_) {
        // What the client left queued, read or not, goes on: the chains' fail-safe, as if no
        // daemon listened, not a drop of traffic nobody judged.
        const std::optional<uint64_t> let = site_.kernel.TakeBack(handed_.Get(), QueueNumbers());
        handed_.Reset();
        return Report(let ? std::optional(*let + unjudged_) : std::nullopt);
    }
    for (const QueueVerdicts& q : queues_) site_.kernel.CloseQueue(q.Number());
    queues_.clear();
    Report(unjudged_);
}

void ClientSession::ReportShortage(Clock::time_point now) {
    if (shortage_ == 0) return;
    shortageLine_ = now;
    if (site_.log)
        site_.log(std::to_string(shortage_) + (shortage_ == 1 ? " packet" : " packets") +
                  " let through unjudged: the queue of filter " + std::to_string(number_) +
                  " was full");
    shortage_ = 0;
}

void ClientSession::Report(std::optional<uint64_t> count) {
    ReportShortage(Clock::now());
    if (!site_.log || (count == 0 && ending_ != Ending::Silent)) return;
    const std::string client = "the client of filter " + std::to_string(number_);
    std::string why;
    switch (ending_) {
        case Ending::Silent: {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          std::chrono::duration<double>(silence_).count());
            why = client + " did not answer for " + seconds + " s; its filter is taken back";
            break;
        }
        case Ending::Went:
            why = client + " went";
            break;
        case Ending::Broke:
            why = client + " broke the protocol";
            break;
        case Ending::Deaf:
            why = client + " stopped reading its answers";
            break;
        case Ending::Stopping:
            why = "the daemon stops";
            break;
        case Ending::None:
            why = "filter " + std::to_string(number_) + " closed";
            break;
    }
    if (!count) {
        site_.log("the packets still queued for filter " + std::to_string(number_) +
                  " were dropped, uncounted: the kernel's queue table cannot be read (" + why +
                  ")");
        return;
    }
    site_.log(std::to_string(*count) + (*count == 1 ? " packet" : " packets") +
              " let through unjudged: " + why);
}

std::vector<uint16_t> ClientSession::QueueNumbers() const {
    const int per = site_.queuesPerFilter;
    std::vector<uint16_t> numbers;
    for (int i = 0; i < per; ++i) numbers.push_back(uint16_t(kQueueBase + number_ * uint32_t(per) + uint32_t(i)));
    return numbers;
}

// --- answers -----------------------------------------------------------------------------

void ClientSession::AnswerVia(bool ring, uint32_t id, Status status, uint32_t count,
                              const std::array<uint8_t, kAddressSize>& address, std::span<const uint8_t> data) {
    (ring ? ringOutbox_ : outbox_).AddAnswer(id, status, count, address, data);
}

void ClientSession::Answer(uint32_t id, Status status, uint32_t count, const std::array<uint8_t, kAddressSize>& address,
                           std::span<const uint8_t> data) {
    AnswerVia(fromRing_, id, status, count, address, data);
}

void ClientSession::Reply(const Request& r, Status status, uint32_t count) {
    if (r.id != 0) Answer(r.id, status, count);
}

ClientSession::Clock::time_point ClientSession::CheckJudging(Clock::time_point now) {
    if (!left_.armed) return Clock::time_point::max();
    RingWriter& ring = rings_->ToClient();
    const uint64_t taken = ring.Taken();
    if (taken >= left_.until) {
        // Taken; what came after it and still waits is watched from now on.
        left_.armed = taken < ring.Put() && ring.Reader() == ReaderMark::kJudging;
        left_.until = ring.Put();
        left_.due = now + kJudgingWait;
        return left_.armed ? left_.due : Clock::time_point::max();
    }
    if (now < left_.due) return left_.due;
    left_.armed = false;
    if (ring.Reader() != ReaderMark::kLooking)
        ::send(socket_.Get(), kDoorbell, sizeof kDoorbell, MSG_DONTWAIT | MSG_NOSIGNAL);
    return Clock::time_point::max();
}

void ClientSession::Injected(uint32_t request, bool ring, Injection outcome) {
    if (request != 0) AnswerVia(ring, request, outcome.status, outcome.length);
}

// A reader that does not read its answers loses its handle.
void ClientSession::SendAnswers() {
    if (outbox_.Empty() && ringOutbox_.Empty()) return;
    std::vector<std::span<const uint8_t>> messages;
    // The ring's answers while it has room, the rest (in order) through the socket.
    if (!ringOutbox_.Empty()) {
        RingWriter& ring = rings_->ToClient();
        size_t put = ring.PutAll(ringOutbox_, socket_.Get());
        if (ring.Corrupt()) {
            Close(Ending::Broke);
            outbox_.Clear();
            return ringOutbox_.Clear();
        }
        if (put > 0 && !left_.armed && ring.Reader() == ReaderMark::kJudging)
            left_ = {true, ring.Put(), Clock::now() + kJudgingWait};
        for (; put < ringOutbox_.Count(); ++put) messages.push_back(ringOutbox_.Message(put));
    }
    for (size_t i = 0; i < outbox_.Count(); ++i) messages.push_back(outbox_.Message(i));
    std::vector<mmsghdr> headers(messages.size());
    std::vector<iovec> iov(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        iov[i] = {const_cast<uint8_t*>(messages[i].data()), messages[i].size()};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < headers.size() && !closing_) {
        const int sent = ::sendmmsg(socket_.Get(), headers.data() + done, unsigned(headers.size() - done),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent > 0) done += size_t(sent);
        else Close(sent < 0 && errno == EAGAIN ? Ending::Deaf : Ending::Went);
    }
    outbox_.Clear();
    ringOutbox_.Clear();
}

// --- requests ----------------------------------------------------------------------------

bool ClientSession::ReadSocket(MessageBatch& batch) {
    bool any = false;
    for (int turn = 0; turn < kRequestTurns && !closing_; ++turn) {
        const int got = batch.Read(socket_.Get());
        if (got < 0) {
            if (errno != EAGAIN) Close(Ending::Went);
            break;
        }
        any = any || got > 0;
        for (int i = 0; i < got && !closing_; ++i) {
            auto message = batch.Message(size_t(i));
            if (message.empty()) {  // the client closed its end
                Close(Ending::Went);
                break;
            }
            OnMessage(message, batch.Truncated(size_t(i)));
        }
        if (size_t(got) < batch.Count()) break;
    }
    if (any) Heard();
    return any;
}

void ClientSession::Heard() {
    if (watch_.Watching()) watch_.Answered(Clock::now());
}

bool ClientSession::ReadRing(std::vector<uint8_t>& scratch) {
    if (!rings_) return false;
    RingReader& ring = rings_->FromClient();
    size_t taken = 0;
    for (; taken < kRingMessages && !closing_; ++taken) {
        const long length = ring.Read(scratch.data());
        if (length <= 0) {
            if (length < 0) Close(Ending::Broke);  // a ring that cannot be read ends the handle
            break;
        }
        fromRing_ = true;
        OnMessage(std::span(scratch.data(), size_t(length)), false);
        fromRing_ = false;
    }
    if (taken > 0) Heard();
    return taken > 0;
}

void ClientSession::OnMessage(std::span<const uint8_t> message, bool truncated) {
    // A bad request is refused under its id; a cut batch, or one whose records cannot be
    // told apart, is dropped whole (no id in it can be trusted).
    auto refuse = [&](std::span<const uint8_t> record) {
        const uint32_t id =
            record.size() >= 8 ? uint32_t(record[4] | record[5] << 8 | record[6] << 16 | uint32_t(record[7]) << 24) : 0;
        if (id != 0) Answer(id, Status::InvalidParameter);
    };
    RecordReader records(message);
    if (truncated || message.size() > kMaxMessage) {
        if (!records.Batch()) refuse(message);
        return;
    }
    for (std::span<const uint8_t> record; !closing_ && records.Next(record);) {
        if (auto request = DecodeRequest(record))
            OnRequest(*request);
        else
            refuse(record);
    }
}

void ClientSession::OnRequest(const Request& r) {
    const IoctlHeader h = DecodeHeader(r.header);
    if (h.magic != kHeaderMagic || h.version != kHeaderVersion) return Answer(r.id, Status::InvalidParameter);
    switch (ControlCode(r.code)) {
        case ControlCode::StartFilter:
            return Answer(r.id, StartFilter(r));
        case ControlCode::Recv:
            if (h.argument == 0) return Answer(r.id, Status::InvalidParameter);
            reads_.push_back({r.id, std::min<uint32_t>(r.bufferLength, kMaxPacket), fromRing_});
            return ServiceReads();
        case ControlCode::Send: {
            if (h.argument == 0) return Reply(r, Status::InvalidParameter);
            const Address address = DecodeAddress(r.address);
            if (address.direction > 1) return Reply(r, Status::InvalidParameter);
            const auto& p = r.data;
            const bool ok = p.size() >= 20 && p.size() <= kMaxPacket &&
                            (((p[0] >> 4) == 4 && (size_t(p[2]) << 8 | p[3]) == p.size()) ||
                             ((p[0] >> 4) == 6 && p.size() >= 40 && (size_t(p[4]) << 8 | p[5]) + 40 == p.size()));
            if (!ok) return Reply(r, Status::InvalidParameter);
            Inject(r);
            return ServiceReads();
        }
        case ControlCode::Discard: {
            if (h.argument == 0) return Reply(r, Status::InvalidParameter);
            // Nothing held with these bytes (expired, or a copy): nothing to drop.
            if (!packets_.DropBytes(r.data)) return Reply(r, Status::Success, 0);
            Reply(r, Status::Success, uint32_t(r.data.size()));
            return ServiceReads();
        }
        case ControlCode::Verdict: {
            if (h.selector > kVerdictDrop || h.argument > UINT32_MAX || !r.data.empty())
                return Reply(r, Status::InvalidParameter);
            const uint32_t name = uint32_t(h.argument);
            Reply(r, Status::Success, h.selector == kVerdictPass ? packets_.Pass(name) : packets_.Drop(name));
            return ServiceReads();
        }
        case ControlCode::SetLayer:
            if (h.argument >= 2) return Answer(r.id, Status::InvalidParameter);
            layerSet_ = uint8_t(h.argument);
            return Answer(r.id, Status::Success);
        case ControlCode::SetPriority:
            if (h.argument < 31768 || h.argument - 31768 > 2000) return Answer(r.id, Status::InvalidParameter);
            prioritySet_ = uint32_t(h.argument - 31768) << 16 | (++site_.sequence & 0xFFFF);
            return Answer(r.id, Status::Success);
        case ControlCode::SetFlags:
            if (h.argument >= 3) return Answer(r.id, Status::InvalidParameter);
            flagsSet_ = h.argument;
            return Answer(r.id, Status::Success);
        case ControlCode::SetParam:
            // A handed queue's length is the kernel's, set when it was handed.
            if (handed_ && h.selector == 0) return Answer(r.id, Status::InvalidDeviceState);
            if (h.selector == 0 && h.argument >= 1 && h.argument <= 8192) {
                queueLength_ = uint32_t(h.argument);
                packets_.SetLength(queueLength_);
            } else if (h.selector == 1 && h.argument >= 128 && h.argument <= 2048) {
                queueTime_ = uint32_t(h.argument);
                WatchLimits();
            } else {
                return Answer(r.id, Status::InvalidParameter);
            }
            return Answer(r.id, Status::Success);
        case ControlCode::OpenRings:
            return OpenRings(r);
        case ControlCode::TakeQueue:
            return TakeQueue(r);
        case ControlCode::OpenSender:
            return OpenSender(r);
        case ControlCode::Probe:
            return Probe(r);
        case ControlCode::GetParam: {
            if (r.bufferLength != 8 || h.selector > 1) return Answer(r.id, Status::InvalidParameter);
            const uint64_t value = h.selector == 0 ? queueLength_ : queueTime_;
            std::array<uint8_t, 8> data;
            for (int i = 0; i < 8; ++i) data[size_t(i)] = uint8_t(value >> (8 * i));
            return Answer(r.id, Status::Success, 0, {}, data);
        }
    }
    Answer(r.id, Status::InvalidDeviceRequest);
}

Status ClientSession::StartFilter(const Request& r) {
    if (started_) return Status::InvalidDeviceState;
    started_ = true;  // one attempt per handle, also when it fails
    layer_ = layerSet_;
    flags_ = flagsSet_;
    priority_ = prioritySet_;
    auto program = DecodeProgram(r.data);
    if (!program || !ValidateProgram(*program)) return Status::InvalidParameter;
    // The reader of a handed queue gets every packet the chains divert: a copy or a drop by
    // the daemon cannot be had there.
    if (handed_ && flags_ != 0) return Status::InvalidParameter;
    program_ = std::move(*program);
    const LayerNeeds n = AnalyseProgram(program_, layer_);
    Status status = Status::Success;
    if (n.inboundIpv4 || n.outboundIpv4 || n.inboundIpv6 || n.outboundIpv6 || n.forwardIpv4 || n.forwardIpv6) {
        const int per = site_.queuesPerFilter;
        const QueueSpan span{uint16_t(kQueueBase + number_ * uint32_t(per)), uint16_t(per)};
        if (handed_) return chains_.Install(program_, n, span) == 0 ? Status::Success : Status::InsufficientResources;
        for (int i = 0; i < per; ++i) {
            const uint16_t queue = uint16_t(span.first + i);
            if (!site_.kernel.OpenQueue(queue)) {
                status = Status::InsufficientResources;
                break;
            }
            queues_.emplace_back(queue);
        }
        if (status == Status::Success && chains_.Install(program_, n, span) != 0) status = Status::InsufficientResources;
        if (status != Status::Success) CloseQueues();
    }
    return status;
}

// A held packet handed back goes on where it was stopped (answered at once); any other
// packet is queued for the raw sockets and answered when it is sent.
void ClientSession::Inject(const Request& r) {
    if (packets_.PassBytes(r.data)) return Reply(r, Status::Success, uint32_t(r.data.size()));
    site_.turn.injections.push_back({number_, r.id, fromRing_, r.data});
}

// A descriptor goes with its answer, at once and apart from the turn's others; a client
// that cannot take it is closed.
bool ClientSession::AnswerWith(const Request& r, int descriptor) {
    MessageWriter answer(1);
    answer.AddAnswer(r.id, Status::Success, 0, {}, {});
    const auto message = answer.Message(0);
    const iovec iov{const_cast<uint8_t*>(message.data()), message.size()};
    if (platform::drivers::SendWithDescriptor(socket_.Get(), std::span(&iov, 1), descriptor,
                                              MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        return true;
    Close(errno == EAGAIN ? Ending::Deaf : Ending::Went);
    return false;
}

void ClientSession::OpenRings(const Request& r) {
    if (rings_) return Answer(r.id, Status::InvalidDeviceState);
    auto rings = SharedRings::Create();
    if (!rings) return Answer(r.id, Status::InsufficientResources);
    if (AnswerWith(r, rings->Fd())) rings_ = std::move(rings);
}

// The queues are bound to a socket of their own before any chain diverts a packet to them,
// so none passes unjudged meanwhile; the socket goes with the answer, at once.
void ClientSession::TakeQueue(const Request& r) {
    if (started_ || handed_) return Answer(r.id, Status::InvalidDeviceState);
    if (!r.data.empty()) return Answer(r.id, Status::InvalidParameter);
    platform::UniqueFd queues = site_.kernel.HandQueues(QueueNumbers(), queueLength_);
    if (!queues) return Answer(r.id, Status::InsufficientResources);
    handed_ = std::move(queues);
    // From here its packets wait for its client alone: the client is watched.
    WatchLimits();
    watch_.Start(Clock::now());
    AnswerWith(r, handed_.Get());
}

// The queue time bounds how long a packet waits for a verdict where the daemon reads; where
// the client reads, it bounds how long the client may stay silent.
void ClientSession::WatchLimits() {
    const auto silent = std::max<Clock::duration>(
        kSilentAtLeast, kSilentQueueTimes * std::chrono::milliseconds(queueTime_));
    watch_.SetLimits(silent / 2, silent);
    site_.turn.rewatch = true;
}

// The client's ear for the next probe: one waits at a time, a newer one takes its place.
void ClientSession::Probe(const Request& r) {
    if (!handed_) return Answer(r.id, Status::InvalidDeviceState);
    if (!r.data.empty()) return Answer(r.id, Status::InvalidParameter);
    if (probe_.pending) AnswerVia(probe_.ring, probe_.id, Status::Cancelled);
    probe_ = {true, r.id, fromRing_};
}

ClientSession::Clock::time_point ClientSession::CheckDue(Clock::time_point now) {
    Clock::time_point due = Clock::time_point::max();
    if (shortage_ > 0) {
        if (now >= shortageLine_ + kShortageLineEvery)
            ReportShortage(now);
        else
            due = shortageLine_ + kShortageLineEvery;
    }
    switch (watch_.Check(now)) {
        case platform::drivers::PeerWatch::Due::Nothing:
            break;
        case platform::drivers::PeerWatch::Due::Probe:
            // Nothing waits for the client: its silence holds no packet up, so it is not woken
            // to answer and counts as heard. Once a packet waits it is probed as ever, and a
            // silent client is still taken back within the limit of that packet's coming.
            if (const std::optional<uint64_t> waiting = site_.kernel.Waiting(QueueNumbers()); waiting == 0u) {
                watch_.Answered(now);
                break;
            }
            if (std::exchange(probe_.pending, false))
                AnswerVia(probe_.ring, probe_.id, Status::Success);
            break;
        case platform::drivers::PeerWatch::Due::Silent:
            silence_ = watch_.Silence(now);
            watch_.Stop();
            Close(Ending::Silent);
            break;
    }
    return std::min(due, watch_.NextDue());
}

// The socket is the client's alone: the daemon keeps no copy.
void ClientSession::OpenSender(const Request& r) {
    if (!r.data.empty()) return Answer(r.id, Status::InvalidParameter);
    const platform::UniqueFd sender = site_.kernel.HandSender();
    if (!sender) return Answer(r.id, Status::InsufficientResources);
    AnswerWith(r, sender.Get());
}

}  // namespace netfilter
