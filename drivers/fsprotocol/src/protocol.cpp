#include "fsprotocol/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/driver_daemon.h"

namespace fsprotocol {
namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

// Writes a text of at most `chars - 1` characters and its NUL.
void PutText(uint8_t* p, size_t chars, std::u16string_view text) {
    size_t n = std::min(text.size(), chars - 1);
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = uint8_t(text[i]);
        p[2 * i + 1] = uint8_t(text[i] >> 8);
    }
}
// Reads a text up to its NUL; `terminated` tells whether there was one within `chars`.
std::u16string GetText(const uint8_t* p, size_t chars, bool* terminated = nullptr) {
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        char16_t c = char16_t(p[2 * i] | p[2 * i + 1] << 8);
        if (c == 0) {
            if (terminated) *terminated = true;
            return text;
        }
        text.push_back(c);
    }
    if (terminated) *terminated = false;
    return text;
}

bool BodySizeFits(Tag tag, size_t size) {
    switch (tag) {
        case Tag::Connect: return size == kConnectContextSize;
        case Tag::ConnectResult: return size == 0;
        case Tag::Message: return size == kMessageBodySize;
        case Tag::Reply: return size == 4;
        case Tag::Command: return size <= kCommandSize;
        case Tag::CommandResult: return true;
    }
    return false;
}

}  // namespace

std::string PortPath(PortKind kind) {
    static constexpr const char* kPorts[] = {"scan", "abort", "query"};
    return platform::drivers::DriverFolder() + "/" + kDaemonName + "." +
           kPorts[static_cast<uint32_t>(kind) - 1];
}

std::vector<uint8_t> EncodeConnectContext(const ConnectContext& context) {
    std::vector<uint8_t> out(kConnectContextSize, 0);
    Put32(&out[0], context.portKind);
    for (size_t i = 0; i < 5; ++i) PutText(&out[4 + i * kPathChars * 2], kPathChars, context.paths[i]);
    return out;
}

std::optional<ConnectContext> DecodeConnectContext(std::span<const uint8_t> bytes) {
    if (bytes.size() != kConnectContextSize) return std::nullopt;
    ConnectContext context;
    context.portKind = Get32(&bytes[0]);
    for (size_t i = 0; i < 5; ++i) {
        bool terminated = false;
        context.paths[i] = GetText(&bytes[4 + i * kPathChars * 2], kPathChars, &terminated);
        if (!terminated) return std::nullopt;
    }
    return context;
}

std::array<uint8_t, kMessageBodySize> EncodeAbortMessage(const AbortMessage& message) {
    std::array<uint8_t, kMessageBodySize> out{};
    Put32(&out[0], message.kind);
    Put64(&out[8], message.scanId);
    Put32(&out[0x10], message.workerId);
    PutText(&out[0x14], 8, u"Unknown");
    return out;
}

std::optional<AbortMessage> DecodeAbortMessage(std::span<const uint8_t> body) {
    if (body.size() != kMessageBodySize) return std::nullopt;
    return AbortMessage{Get32(&body[0]), Get64(&body[8]), Get32(&body[0x10])};
}

std::array<uint8_t, kCommandSize> EncodeCommand(const Command& command) {
    std::array<uint8_t, kCommandSize> out{};
    Put32(&out[0], command.code);
    Put32(&out[4], command.flags);
    Put64(&out[8], command.scanId);
    Put64(&out[16], command.workerId);
    Put64(&out[24], command.argument);
    return out;
}

std::optional<Command> DecodeCommand(std::span<const uint8_t> body) {
    if (body.size() < 4) return std::nullopt;
    std::array<uint8_t, kCommandSize> full{};
    std::copy_n(body.begin(), std::min(body.size(), kCommandSize), full.begin());
    Command command;
    command.code = Get32(&full[0]);
    command.flags = Get32(&full[4]);
    command.scanId = Get64(&full[8]);
    command.workerId = Get64(&full[16]);
    command.argument = Get64(&full[24]);
    return command;
}

std::vector<uint8_t> EncodeHandOver(const HandOver& handOver) {
    std::vector<uint8_t> body(4);
    Put32(body.data(), handOver.scanTimeoutMs);
    return body;
}

std::optional<HandOver> DecodeHandOver(std::span<const uint8_t> body) {
    if (body.size() != 4) return std::nullopt;
    return HandOver{Get32(body.data())};
}

std::vector<uint8_t> EncodeRecord(const Record& record) {
    std::vector<uint8_t> out(kRecordPrefix + record.body.size());
    Put32(&out[0], record.tag);
    Put32(&out[4], record.status);
    Put64(&out[8], record.id);
    std::copy(record.body.begin(), record.body.end(), out.begin() + kRecordPrefix);
    return out;
}

std::optional<Record> DecodeRecord(std::span<const uint8_t> bytes) {
    if (bytes.size() < kRecordPrefix || bytes.size() > kMaxRecord) return std::nullopt;
    Record record;
    record.tag = Get32(&bytes[0]);
    if (record.tag < 1 || record.tag > 6) return std::nullopt;
    if (!BodySizeFits(static_cast<Tag>(record.tag), bytes.size() - kRecordPrefix))
        return std::nullopt;
    record.status = Get32(&bytes[4]);
    record.id = Get64(&bytes[8]);
    record.body.assign(bytes.begin() + kRecordPrefix, bytes.end());
    return record;
}

int SendRecord(int socketFd, const Record& record, std::span<const int> passFds) {
    // The prefix and the body as they are, in one message.
    uint8_t prefix[kRecordPrefix];
    Put32(&prefix[0], record.tag);
    Put32(&prefix[4], record.status);
    Put64(&prefix[8], record.id);
    iovec io[2] = {{prefix, sizeof prefix},
                   {const_cast<uint8_t*>(record.body.data()), record.body.size()}};
    const size_t length = sizeof prefix + record.body.size();
    const ssize_t sent = platform::drivers::SendWithDescriptors(
        socketFd, std::span<const iovec>(io, record.body.empty() ? 1 : 2), passFds, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return errno;
    return size_t(sent) == length ? 0 : EIO;
}

int ReceiveRecord(int socketFd, Record* record, std::vector<platform::UniqueFd>* passed, bool dontWait,
                  bool* descriptorLost) {
    // On the stack and not cleared: every receive of a port passes here.
    uint8_t bytes[kMaxRecord + 1];
    int flags = 0;
    std::vector<platform::UniqueFd> came;
    const ssize_t got = platform::drivers::ReceiveWithDescriptors(socketFd, bytes, sizeof bytes, &came,
                                                                  dontWait ? MSG_DONTWAIT : 0, &flags);
    if (passed) passed->clear();
    if (got < 0) return errno;
    if (got == 0) return ECONNRESET;
    // MSG_CTRUNC alone: the bytes came whole, some descriptors beside them did not (no free
    // descriptor here). The record is still one that its sender waits to see answered.
    if (descriptorLost) *descriptorLost = (flags & MSG_CTRUNC) != 0;
    std::optional<Record> decoded =
        (flags & MSG_TRUNC) != 0 ? std::nullopt
                                 : DecodeRecord(std::span<const uint8_t>(bytes, size_t(got)));
    if (!decoded) return ENODATA;
    *record = std::move(*decoded);
    if (passed) *passed = std::move(came);
    return 0;
}

}  // namespace fsprotocol
