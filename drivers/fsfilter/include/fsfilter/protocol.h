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

namespace fsfilter {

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
inline constexpr size_t kNameOffset = 0x14;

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

// Scan request (daemon to client, scan port).
enum class MessageKind : uint32_t { Scan = 0, AbortScan = 1, Unloading = 2, NumberFree = 3 };
struct ScanMessage {
    uint32_t kind = 0;     // 0 scan request (3 and 4 are answered and otherwise ignored)
    uint32_t cleanup = 0;  // 1 when the request comes from the close of a modified file
    uint64_t scanId = 0;
    std::u16string name;   // empty when it could not be taken or is 1023 characters or more
    uint8_t minorFunction = 0;
    // The open's number in the filter's fanotify group, plus one: the client may allow the
    // open itself through the group it got with the scan port's connection result (0: only
    // the filter answers).
    uint32_t answerHandle = 0;
    uint8_t writeOpen = 0;
    uint64_t processId = 0;
};
std::array<uint8_t, kMessageBodySize> EncodeScanMessage(const ScanMessage& message);
// Empty when the body is not 2088 bytes. A name is read up to its NUL (all of it when
// there is none).
std::optional<ScanMessage> DecodeScanMessage(std::span<const uint8_t> body);

// Abort, unloading or number-free message (daemon to client, abort port).
struct AbortMessage {
    uint32_t kind = 0;  // 1 abort scan, 2 filter unloading, 3 number free
    // Kind 3: one of the numbers command 4's result listed: the daemon's open under it is
    // answered, so the client's own open under that number may be answered now.
    uint64_t scanId = 0;
    uint32_t workerId = 0;
};
std::array<uint8_t, kMessageBodySize> EncodeAbortMessage(const AbortMessage& message);
std::optional<AbortMessage> DecodeAbortMessage(std::span<const uint8_t> body);

// Commands (client to daemon). ForgetVerdicts is this port's own: the client's signature
// set changed, so the daemon forgets every verdict it keeps (no body in the result).
// ReadOpens too: from then on the scan client reads the group that came with its
// connection itself, and answers and marks its opens; the daemon takes the reading back
// when the connection ends (the result: HandOver).
enum class CommandCode : uint32_t {
    QueryState = 0,
    CreateSection = 1,
    ScanResult = 2,
    ForgetVerdicts = 3,
    ReadOpens = 4,
};
enum class Verdict : uint32_t { Unknown = 0, Infected = 1, Clean = 2 };
// The request id of a command 2 whose result is wanted only when it fails: an accepted
// verdict is not answered.
inline constexpr uint64_t kUnansweredVerdict = 0;
// Command flags (the u32 at offset 4). Command 2: the client has allowed the open itself
// through the filter's group (a clean verdict of a request with an answer handle), so the
// filter answers only the other opens that wait for the same file.
inline constexpr uint32_t kOpenAllowedByClient = 1;
struct Command {
    uint32_t code = 0;
    uint64_t scanId = 0;
    uint64_t workerId = 0;
    uint64_t argument = 0;  // command 2: the verdict (low 32 bits); command 0: the handle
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
    ConnectResult = 2,  // daemon: status; no body (the scan port's carries the descriptor
                        // of the fanotify group its opens come from)
    Message = 3,        // daemon: a scan, abort or unloading message body
    Reply = 4,          // client: status, the message's id, body u32 (worker or thread id)
    Command = 5,        // client: body a 32-byte command; command 0 carries its descriptor
    CommandResult = 6,  // daemon: status, body the output (command 1: u64 handle number,
                        // with the section descriptor; command 0: one byte; command 4:
                        // HandOver; others none)
};
inline constexpr size_t kRecordPrefix = 16;
inline constexpr size_t kMaxRecord = kRecordPrefix + kConnectContextSize;
// Command 4's result: how long an open waits for its verdict (u32 milliseconds), then the
// numbers (u32 each) under which opens the daemon read still wait for its answer, those
// the client could get too (below its descriptor limit). The kernel finds an open by its
// number alone, the earliest read first: the client answers no open of its own under one
// of these numbers before the daemon says the number is free (abort message kind 3).
struct HandOver {
    uint32_t scanTimeoutMs = 0;
    std::vector<int> numbers;
};
inline constexpr size_t kMaxHandOverNumbers = (kMaxRecord - kRecordPrefix - 4) / 4;
// Numbers beyond kMaxHandOverNumbers are not encoded: the daemon waits until they fit.
std::vector<uint8_t> EncodeHandOver(const HandOver& handOver);
// Empty unless the body is 4 bytes and a whole number of u32 after them.
std::optional<HandOver> DecodeHandOver(std::span<const uint8_t> body);

struct Record {
    uint32_t tag = 0;
    uint32_t status = 0;
    uint64_t id = 0;
    std::vector<uint8_t> body;
};
std::vector<uint8_t> EncodeRecord(const Record& record);
// Empty when the record is shorter than its prefix, longer than kMaxRecord, has an unknown
// tag, or its body does not have the size its tag allows.
std::optional<Record> DecodeRecord(std::span<const uint8_t> bytes);

// Sends one record with an optional descriptor (SCM_RIGHTS). Never blocks: a peer that
// does not read fails with EAGAIN. 0 or an errno value.
int SendRecord(int socketFd, const Record& record, int passFd = -1);
// Receives one record and the descriptor it carries (-1 when none; any further ones are
// closed). 0, ENODATA for a malformed record (its descriptor closed), ECONNRESET when the
// peer has gone, or an errno value. Blocks unless the socket is non-blocking or dontWait
// is set (EAGAIN when nothing is there). A record whose descriptor the kernel could not
// hand over (the receiver had no free descriptor) still comes, without it, and
// *descriptorLost (when given) tells so: the sender waits for an answer all the same.
int ReceiveRecord(int socketFd, Record* record, int* passedFd, bool dontWait = false,
                  bool* descriptorLost = nullptr);

}  // namespace fsfilter
