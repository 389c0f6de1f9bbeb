// The file filter's port protocol: the message bodies exchanged between the file filter
// daemon (vfsflt) and the service's real-time client, byte for byte, and the records that
// carry them over the daemon's root-only SOCK_SEQPACKET ports (docs/file-filter.md).
//
// Every integer is little-endian, every text UTF-16LE and NUL-terminated, every record
// packed; reserved bytes and unused tails are zero.
//
// Pure functions over bytes; the two socket helpers at the end are the only system calls.
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace fsprotocol {

inline constexpr const char* kDaemonName = "vfsflt";

// The three ports; each is a socket $VELNOR_ROOT/run/velnor/drivers/vfsflt.<port> that
// takes one connection at a time.
enum class PortKind : uint32_t { Scan = 1, Abort = 2, Query = 3 };
std::string PortPath(PortKind kind);

// ---- Message bodies ----------------------------------------------------------------------

inline constexpr size_t kPathChars = 1024;
inline constexpr size_t kConnectContextSize = 4 + 5 * kPathChars * 2;  // 10244
inline constexpr size_t kMessageBodySize = 0x828;                      // 2088
inline constexpr size_t kCommandSize = 32;

// Connection context: port kind, then five paths (0 protected folder, 1 data folder, 2 and
// 3 excluded folders, 4 excluded file).
struct ConnectContext {
    uint32_t portKind = 0;
    std::array<std::u16string, 5> paths;
};
// Paths longer than 1023 characters are cut to that length.
std::vector<uint8_t> EncodeConnectContext(const ConnectContext& context);
// Empty unless the context is exactly 10244 bytes; a path without a NUL within its 1024
// characters is refused too.
std::optional<ConnectContext> DecodeConnectContext(std::span<const uint8_t> bytes);

// Messages of the abort port (daemon to client): the filter unloads, or asks whether the
// client still answers (a probe, sent now and then while the client reads the opens; a
// client that answers none for the scan time-out has its reading taken back). Both are
// answered with a Reply record carrying the listener's thread id.
enum class MessageKind : uint32_t { Unloading = 2, Probe = 4 };
struct AbortMessage {
    uint32_t kind = 0;
    uint64_t scanId = 0;    // unused (0)
    uint32_t workerId = 0;  // unused (0)
};
std::array<uint8_t, kMessageBodySize> EncodeAbortMessage(const AbortMessage& message);
// Empty when the body is not 2088 bytes.
std::optional<AbortMessage> DecodeAbortMessage(std::span<const uint8_t> body);

// Commands (client to daemon): the 32-byte layout of the filter's commands (code u32, flags
// u32, scan id u64, worker id u64, argument u64). The filter takes one: ReadOpens, after
// which the scan client reads and answers every open of the watched file systems itself
// (docs/file-filter.md, "Who reads the opens"). Any other code is an invalid parameter.
enum class CommandCode : uint32_t { ReadOpens = 4 };
enum class Verdict : uint32_t { Unknown = 0, Infected = 1, Clean = 2 };
struct Command {
    uint32_t code = 0;
    uint64_t scanId = 0;
    uint64_t workerId = 0;
    uint64_t argument = 0;
    uint32_t flags = 0;     // on the wire at offset 4
};
std::array<uint8_t, kCommandSize> EncodeCommand(const Command& command);
// Empty when the body is shorter than 4 bytes; missing tail bytes read as zero.
std::optional<Command> DecodeCommand(std::span<const uint8_t> body);

// Statuses, with the values of the kernel interface they stand for.
enum class Status : uint32_t {
    Success = 0,
    Timeout = 0x00000102,
    InvalidParameter = 0xC000000D,
    InvalidParameter3 = 0xC00000F1,
    NotFound = 0xC0000225,
    Cancelled = 0xC0000120,
    DeletingObject = 0xC000038F,
    Unsuccessful = 0xC0000001,
};

// ---- Records on the ports ----------------------------------------------------------------
//
// One socket message is one record: tag u32 | status u32 | id u64 | body. The id is the
// message id of a daemon's message and of the reply to it, and the caller's own request id
// of a command and its result.
enum class Tag : uint32_t {
    Connect = 1,        // client: body the connection context
    ConnectResult = 2,  // daemon: status; no body
    Message = 3,        // daemon: an abort-port message body (unloading, probe)
    Reply = 4,          // client: status, the message's id, body u32 (the listener's thread id)
    Command = 5,        // client: body a 32-byte command
    CommandResult = 6,  // daemon: status, body the command's output (ReadOpens: HandOver,
                        // with the groups' descriptors)
};
inline constexpr size_t kRecordPrefix = 16;
inline constexpr size_t kMaxRecord = kRecordPrefix + kConnectContextSize;
// ReadOpens' result: how long an open waits for its verdict before it goes on unjudged
// (u32 milliseconds). Its record carries the descriptors of the filter's three fanotify
// groups, in this order: the opens of the watched file systems, the closes of written
// files, and the overlays' opens (HandOverGroups).
struct HandOver {
    uint32_t scanTimeoutMs = 0;
};
inline constexpr size_t kHandOverGroups = 3;
std::vector<uint8_t> EncodeHandOver(const HandOver& handOver);
// Empty unless the body is exactly 4 bytes.
std::optional<HandOver> DecodeHandOver(std::span<const uint8_t> body);

struct Record {
    uint32_t tag = 0;
    uint32_t status = 0;
    uint64_t id = 0;
    std::vector<uint8_t> body;
};
std::vector<uint8_t> EncodeRecord(const Record& record);
// Empty when the record is shorter than its prefix, longer than kMaxRecord, has an unknown
// tag, or its body does not have the size its tag allows (a command's result may have any
// size: the command's own decoder checks it).
std::optional<Record> DecodeRecord(std::span<const uint8_t> bytes);

// Sends one record with the given descriptors beside it (SCM_RIGHTS). Never blocks: a peer
// that does not read fails with EAGAIN. 0 or an errno value.
int SendRecord(int socketFd, const Record& record, std::span<const int> passFds = {});
// Receives one record and the descriptors it carries (*passed, when given: each one that
// came, in order; any are closed when it is null). 0, ENODATA for a malformed record (its
// descriptors closed), ECONNRESET when the peer has gone, or an errno value. Blocks unless
// the socket is non-blocking or dontWait is set (EAGAIN when nothing is there). A record
// whose descriptors the kernel could not all hand over (the receiver had too few free)
// still comes, with what did, and *descriptorLost (when given) tells so.
int ReceiveRecord(int socketFd, Record* record, std::vector<platform::UniqueFd>* passed, bool dontWait = false,
                  bool* descriptorLost = nullptr);

}  // namespace fsprotocol
