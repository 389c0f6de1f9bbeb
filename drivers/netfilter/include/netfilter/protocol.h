// The network filter's device protocol: the control codes, the 12-byte request header,
// the address record and the 22-byte filter instruction, byte for byte, plus the framing
// that carries them over the daemon's root-only SOCK_SEQPACKET device socket
// (docs/network-filter.md).
//
// Every integer is little-endian and every record packed. The header's 64-bit argument of
// RECV and SEND names the caller's address record; it is no pointer on the wire (the
// record travels in the message) but a zero argument is still refused.
//
// Pure functions over bytes; nothing here touches the system. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace netfilter {

// The device socket: $VELNOR_ROOT/run/velnor/drivers/vnetflt.device (root only).
inline constexpr const char* kDaemonName = "vnetflt";
std::string DevicePath();

inline constexpr uint16_t kHeaderMagic = 0x4C56;
inline constexpr uint8_t kHeaderVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kAddressSize = 12;
inline constexpr size_t kInstructionSize = 22;
inline constexpr size_t kMaxPacket = 65535;

// Device-control codes (device type 0x12).
enum class ControlCode : uint32_t {
    StartFilter = 0x123001,
    Recv = 0x123006,
    Send = 0x123009,
    SetLayer = 0x12300D,
    SetPriority = 0x123012,
    SetFlags = 0x123015,
    SetParam = 0x123019,
    GetParam = 0x12301E,
    // Drops a received packet that is still held (function 0xC08, METHOD_IN_DIRECT): the
    // reader's way to say at once that a packet must not go on.
    Discard = 0x123021,
    // Asks for message rings in shared memory beside the socket (function 0xC09,
    // METHOD_BUFFERED): the answer carries the memory's descriptor (netfilter/rings.h).
    OpenRings = 0x123024,
    // The reader's verdict on a packet a RECV delivered, named by that RECV's request id (the
    // header's argument; function 0xC0A, METHOD_BUFFERED, no data): selector 0 lets it go on
    // where it was held, 1 drops it. The answer's byte count is the packet's length, 0 when
    // nothing is held under that name.
    Verdict = 0x123028,
    // Before START_FILTER, hands the filter's kernel queues to the client (function 0xC0B,
    // METHOD_BUFFERED, no data): the answer carries an NFQUEUE netlink socket with them bound
    // (SCM_RIGHTS), on which the client reads the packets the chains divert and gives their
    // verdicts itself. The daemon keeps the chains, watches the client (Probe) and takes the
    // queues back when the filter closes or the client falls silent (what is still queued,
    // read or not, is let through, and counted in the daemon's log).
    TakeQueue = 0x12302C,
    // Hands the client a raw IPv4 socket of its own that carries the daemon's firewall mark
    // (function 0xC0C, METHOD_BUFFERED, no data; SCM_RIGHTS): the new packets it sends there
    // leave as a SEND's would, unseen by every filter of the daemon, without waking it.
    OpenSender = 0x123030,
    // Stays pending until the daemon probes the client that holds its handed queue
    // (function 0xC0D, METHOD_BUFFERED, no data; invalid state without a handed queue): the
    // daemon answers it now and then, and the client answers by sending the next PROBE (any
    // request counts as an answer). A client that answers nothing for the filter's silence
    // limit is taken back, its queued packets let through (docs/network-filter.md).
    Probe = 0x123034,
};
inline constexpr uint8_t kVerdictPass = 0;
inline constexpr uint8_t kVerdictDrop = 1;

// Completion statuses, with the values the kernel interface used.
enum class Status : uint32_t {
    Success = 0,
    InvalidParameter = 0xC000000D,
    InvalidDeviceRequest = 0xC0000010,
    InsufficientResources = 0xC000009A,
    Cancelled = 0xC0000120,
    InvalidDeviceState = 0xC0000184,
};
// The errno a client reports for a status.
int StatusErrno(Status status);

struct IoctlHeader {
    uint16_t magic = kHeaderMagic;
    uint8_t version = kHeaderVersion;
    uint8_t selector = 0;
    uint64_t argument = 0;
};
std::array<uint8_t, kHeaderSize> EncodeHeader(const IoctlHeader& header);
IoctlHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

struct Address {
    uint32_t interfaceIndex = 0;
    uint32_t subInterfaceIndex = 0;
    uint8_t direction = 0;  // 0 outbound, 1 inbound
};
std::array<uint8_t, kAddressSize> EncodeAddress(const Address& address);
Address DecodeAddress(std::span<const uint8_t, kAddressSize> bytes);

struct Instruction {
    uint8_t field = 0;
    uint8_t test = 0;  // 0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=
    uint16_t success = 0;
    uint16_t failure = 0;
    std::array<uint32_t, 4> arg{};
    bool operator==(const Instruction&) const = default;
};
inline constexpr uint16_t kAccept = 129;
inline constexpr uint16_t kReject = 130;
std::vector<uint8_t> EncodeProgram(std::span<const Instruction> program);
// Splits a data buffer into instructions; empty when its length is not a multiple of 22.
std::optional<std::vector<Instruction>> DecodeProgram(std::span<const uint8_t> bytes);

// Framing on the device socket. One request is one record:
//   code u32 | request id u32 | data-buffer length u32 | header 12 | address 12 | data...
// The data-buffer length is the size of the caller's buffer for RECV and GET_PARAM (what
// the answer may carry) and the length of the data that follows for the others.
// One answer is one record:
//   request id u32 | status u32 | byte count u32 | address 12 | data...
// A message holds one record, or several (a batch):
//   u32 0 | then each record: length u32 | record...
// No control code is 0, so a batch is told from a record by its first word; an answer whose
// request id is 0 goes as a batch of one. A message, batch or not, is at most kMaxMessage
// bytes.
inline constexpr size_t kRequestPrefix = 4 + 4 + 4 + kHeaderSize + kAddressSize;  // 36
inline constexpr size_t kAnswerPrefix = 4 + 4 + 4 + kAddressSize;                 // 24
inline constexpr size_t kMaxMessage = kRequestPrefix + kMaxPacket;
inline constexpr size_t kBatchPrefix = 4;
inline constexpr size_t kRecordPrefix = 4;

struct Request {
    uint32_t code = 0;
    uint32_t id = 0;
    uint32_t bufferLength = 0;
    std::array<uint8_t, kHeaderSize> header{};  // raw: the daemon checks it
    std::array<uint8_t, kAddressSize> address{};
    std::vector<uint8_t> data;
};
std::vector<uint8_t> EncodeRequest(const Request& request);
// The same with the data given apart, so that a packet is copied once.
std::vector<uint8_t> EncodeRequest(uint32_t code, uint32_t id, uint32_t bufferLength,
                                   const std::array<uint8_t, kHeaderSize>& header,
                                   const std::array<uint8_t, kAddressSize>& address,
                                   std::span<const uint8_t> data);
// Empty when the message is shorter than the prefix or its data disagrees with its
// stated length (for codes that carry data).
std::optional<Request> DecodeRequest(std::span<const uint8_t> message);

struct Answer {
    uint32_t id = 0;
    Status status = Status::Success;
    uint32_t byteCount = 0;
    std::array<uint8_t, kAddressSize> address{};
    std::vector<uint8_t> data;
};
std::vector<uint8_t> EncodeAnswer(const Answer& answer);
std::vector<uint8_t> EncodeAnswer(uint32_t id, Status status, uint32_t byteCount,
                                  const std::array<uint8_t, kAddressSize>& address,
                                  std::span<const uint8_t> data);
std::optional<Answer> DecodeAnswer(std::span<const uint8_t> message);

// Whether a code's data buffer carries data to the daemon (in) or room for an answer.
bool CarriesData(uint32_t code);

// The records of one message, in order: the message itself, or each record of a batch.
// A batch whose lengths do not add up to the message (or that holds no record) yields
// nothing: none of its records can be trusted to start where it seems to.
class RecordReader {
  public:
    explicit RecordReader(std::span<const uint8_t> message);
    // The next record; false at the end.
    bool Next(std::span<const uint8_t>& record);
    bool Batch() const { return batch_; }
    // Whether the message is a batch whose framing is broken.
    bool Broken() const { return broken_; }

  private:
    std::span<const uint8_t> rest_;
    bool batch_ = false, broken_ = false;
};

// Records gathered into as few messages as the limits allow: at most `maxRecords` records
// and kMaxMessage bytes a message (a record of that size travels alone). A message of one
// record is sent as the record itself where that cannot read as a batch. The bytes live in
// one buffer, reused after Clear.
class MessageWriter {
  public:
    explicit MessageWriter(size_t maxRecords) : maxRecords_(maxRecords) {}
    // Room for a record of `size` bytes (at most kMaxMessage), for the caller to fill;
    // valid until the next Add or Clear.
    uint8_t* Add(size_t size);
    void AddRequest(uint32_t code, uint32_t id, uint32_t bufferLength,
                    const std::array<uint8_t, kHeaderSize>& header,
                    const std::array<uint8_t, kAddressSize>& address,
                    std::span<const uint8_t> data);
    void AddAnswer(uint32_t id, Status status, uint32_t byteCount,
                   const std::array<uint8_t, kAddressSize>& address, std::span<const uint8_t> data);
    size_t Count() const { return messages_.size(); }
    bool Empty() const { return messages_.empty(); }
    // The bytes of message i, ready to send.
    std::span<const uint8_t> Message(size_t i) const;
    void Clear();

  private:
    struct Bounds {
        size_t start, end, records;
    };
    size_t maxRecords_;
    std::vector<uint8_t> bytes_;
    std::vector<Bounds> messages_;
};

}  // namespace netfilter
