// Message rings between the daemon and one client, in memory both map: the client's
// requests go one way and the daemon's answers the other, each message exactly as it would
// travel on the device socket. A message handed over this way costs no system call on either
// side while the reader is looking for work anyway; only a reader that went to sleep is
// woken, by a doorbell on the socket (kDoorbell), which it drops.
//
// The daemon makes the memory (a sealed memfd of fixed size: the client can neither shrink
// nor grow it) and hands the descriptor to the client with its answer to OPEN_RINGS. Each
// side keeps its own position to itself and only publishes it; the peer's position is read,
// checked and refused when it cannot be (Corrupt), and a message is copied out before it is
// read, so a peer writing into the memory at any time can make a side drop it, never read
// or write outside it.
//
// One writer and one reader per direction at a time: the caller serialises its threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "netfilter/protocol.h"

namespace netfilter {

// A batch of no records, which every reader drops whole: rings the doorbell.
inline constexpr uint8_t kDoorbell[4] = {0, 0, 0, 0};

// The published state of one direction, each word on a cache line of its own.
struct RingControl {
    alignas(64) uint64_t head;      // the reader's position: what it has taken
    alignas(64) uint64_t tail;      // the writer's position: what it has put
    alignas(64) uint32_t mark;      // the reader's mark (ReaderMark)
};

// The reader's mark. Judging is the client's: its thread that read the ring is busy with a
// packet for a while, another of its threads sleeps on the socket; the daemon rings the
// doorbell for a message only once it has waited untaken for a while (ClientSession).
enum class ReaderMark : uint32_t { kLooking = 0, kSleeping = 1, kJudging = 2 };

class RingWriter {
  public:
    RingWriter(RingControl* control, uint8_t* data, size_t capacity);
    // Puts one message (1 to kMaxMessage bytes); false when it does not fit now or the
    // ring is corrupt.
    bool Write(std::span<const uint8_t> message);
    // After writing: the reader's mark (asleep: wake it now).
    ReaderMark Reader() const;
    bool ReaderSleeps() const { return Reader() == ReaderMark::kSleeping; }
    // What this writer has put, and what the reader has taken (its published position).
    uint64_t Put() const { return tail_; }
    uint64_t Taken() const;
    // Puts the messages in order while they fit, then rings the doorbell on `socket` when
    // the reader sleeps; how many went in (the rest are the caller's to send).
    size_t PutAll(const MessageWriter& messages, int socket);
    bool Corrupt() const { return corrupt_; }

  private:
    RingControl* control_;
    uint8_t* data_;
    size_t capacity_;
    uint64_t tail_ = 0;
    bool corrupt_ = false;
};

class RingReader {
  public:
    RingReader(RingControl* control, const uint8_t* data, size_t capacity);
    // Copies the next message into `out` (room for kMaxMessage bytes) and frees its place:
    // its length, 0 when there is none. -1 once the ring is corrupt.
    long Read(uint8_t* out);
    // Before sleeping on the socket: says so to the writer, then whether something came
    // meanwhile (then read it rather than sleep). Awake clears the mark.
    bool Sleep();
    // The same before judging a while without looking at the ring (kJudging).
    bool Judge();
    void Awake();
    bool Corrupt() const { return corrupt_; }

  private:
    bool Mark(ReaderMark mark);
    RingControl* control_;
    const uint8_t* data_;
    size_t capacity_;
    uint64_t head_ = 0;
    bool corrupt_ = false;
};

// The shared memory: both directions' controls, then their data.
class SharedRings {
  public:
    static constexpr size_t kRingBytes = size_t(2) << 20;  // each direction's data

    // A new sealed memfd, mapped; null with errno on failure. The daemon's side.
    static std::unique_ptr<SharedRings> Create();
    // Maps a descriptor the daemon handed over (taken over, closed on failure); null with
    // errno when it is not a sealed memory file of the expected size. The client's side.
    static std::unique_ptr<SharedRings> Map(int fd);
    ~SharedRings();
    SharedRings(const SharedRings&) = delete;
    SharedRings& operator=(const SharedRings&) = delete;

    int Fd() const { return fd_; }
    // Answers, daemon to client.
    RingWriter& ToClient() { return toClient_; }
    RingReader& FromDaemon() { return fromDaemon_; }
    // Requests, client to daemon.
    RingWriter& ToDaemon() { return toDaemon_; }
    RingReader& FromClient() { return fromClient_; }

    static size_t MappedSize();

  private:
    SharedRings(int fd, uint8_t* base);
    int fd_;
    uint8_t* base_;
    RingWriter toClient_, toDaemon_;
    RingReader fromDaemon_, fromClient_;
};

}  // namespace netfilter
