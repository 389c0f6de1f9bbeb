// The process guard's report port: the records vprocguard sends its one client (the
// protection service) about programs started from files the file filter could not have
// judged at their open, byte for byte (docs/driver-daemons.md).
//
// The port is an AF_UNIX SOCK_SEQPACKET socket, $VELNOR_ROOT/run/velnor/drivers/
// vprocguard.exec, mode 0600 in the root-only driver folder; the daemon takes one peer at a
// time and only one running as root, and the client believes only a daemon running as root.
// One socket message is one record; every integer is little-endian, reserved bytes are zero.
// Records flow from the daemon only: whatever a client sends is read and dropped.
//
// Pure functions over bytes; PortPath reads the root prefix. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace procguard {

inline constexpr const char* kDaemonName = "vprocguard";

// $VELNOR_ROOT/run/velnor/drivers/vprocguard.exec
std::string ReportPortPath();

// Why the file filter could not have judged the program's file (bits of ExecReport::reasons).
enum ExecReason : uint32_t {
    kUnwatched = 1,      // no open-permission watch on its inode, mount or file system
    kInternalMount = 2,  // a kernel-internal mount: a memfd
    kDetachedMount = 4,  // a mount in no mount namespace (fsmount, open_tree, lazily unmounted)
};

// A process that has just executed such a program. The process is named by its id and its
// start, so a reader that finds another process under that id by then leaves it alone; the
// file by its device and inode, so a reader that finds the process running another program
// by then leaves that one to its own report (or to the file filter).
struct ExecReport {
    uint32_t processId = 0;
    uint32_t userId = 0;     // the process's real user id as it started
    uint32_t reasons = 0;    // ExecReason bits
    uint64_t startTime = 0;  // ns since boot (boot-time clock): /proc/PID/stat field 22 in ns
    uint32_t deviceMajor = 0;
    uint32_t deviceMinor = 0;
    uint64_t inode = 0;
    bool operator==(const ExecReport&) const = default;
};

// Reports the client never got, each count since the daemon started: the kernel found its
// buffer full (the exec went on), or no client read them.
struct ReportsLost {
    uint64_t bufferFull = 0;
    uint64_t notRead = 0;
    bool operator==(const ReportsLost&) const = default;
};

// ---- Records ------------------------------------------------------------------------------
//
// Exec (kind 1), 40 bytes:  0 kind u32 | 4 reasons u32 | 8 process id u32 | 12 user id u32
//                          | 16 start time u64 | 24 device major u32 | 28 device minor u32
//                          | 32 inode u64
// Lost (kind 2), 24 bytes:  0 kind u32 | 4 reserved u32 | 8 buffer full u64 | 16 not read u64
enum class RecordKind : uint32_t { Exec = 1, Lost = 2 };
inline constexpr size_t kExecRecordSize = 40;
inline constexpr size_t kLostRecordSize = 24;
// A receiver reads into this many bytes: anything longer is cut and so refused.
inline constexpr size_t kMaxRecord = kExecRecordSize;

std::array<uint8_t, kExecRecordSize> EncodeExec(const ExecReport& report);
std::array<uint8_t, kLostRecordSize> EncodeLost(const ReportsLost& lost);

// One decoded record: `kind` tells which of the two holds.
struct PortRecord {
    RecordKind kind = RecordKind::Exec;
    ExecReport exec;
    ReportsLost lost;
};
// Empty for an unknown kind, a size other than the kind's, non-zero reserved bytes, or an
// exec record without a reason or with process id 0.
std::optional<PortRecord> DecodeRecord(std::span<const uint8_t> bytes);

}  // namespace procguard
