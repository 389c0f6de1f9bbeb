// One end of one message pipe between the service and a user-side program.
//
// A pipe name ("\\.\pipe\velnor") is an AF_UNIX SOCK_SEQPACKET socket at
// $VELNOR_ROOT/run/velnor/<name>. One message travels as records of at most 20480 payload
// bytes, each led by a flag byte (1: more records follow, 0: last); an empty message is one
// record holding the flag alone. Messages above 64 MiB are refused whole, never cut.
// Sockets are non-blocking and every wait is one poll that also watches the pipe's stop
// event, so Close from another thread breaks any wait at once.
//
// Threads: reads and writes come from one thread at a time (the instance thread); Close,
// State and Peer may be called from any thread, but not from inside a read or write on the
// same thread. Nothing here throws or logs: failures show as false, an empty message, or
// the Broken state.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/wire.h"
#include "kestrin/concurrency/wait_handle.h"

namespace Kestrin {

namespace detail {
class ListenerRef;
}  // namespace detail

// The peer process of a connection, as the kernel saw it at connect or accept, and the key
// the client gave the connection.
struct PeerCredentials {
    pid_t Pid = 0;
    uid_t Uid = static_cast<uid_t>(-1);
    gid_t Gid = static_cast<gid_t>(-1);
    // The client's key (0: it sent none). A client's request and events pipes carry the
    // same one, which is how the service finds the events pipe of the client that asked.
    uint64_t Client = 0;
};

inline constexpr uint64_t kPipeBufferSize = 20480;
inline constexpr uint64_t kMaxMessageSize = uint64_t{64} << 20;
// How long a peer may keep a started message or a write waiting before its connection
// counts as broken. Waiting for the next message has no limit unless an idle time-out is set.
inline constexpr int kDefaultStallTimeoutMs = 30000;

// The bytes of incoming messages that may be held at once over many connections: a reader
// takes its share before it grows a message past one record and gives it back once the
// message has been handled; a message that finds no room left is refused whole. Each user
// other than root holds at most half of the budget, and those users together leave a
// quarter of it to root, so that no one sender, nor a few, keeps root's requests out.
// A refusal is told to the refusal log, when one is set. Any thread.
class MessageBudget {
  public:
    // Told of each refusal: the user, the bytes asked for, and why.
    using RefusalLog = std::function<void(uid_t uid, uint64_t bytes, std::string_view why)>;

    explicit MessageBudget(uint64_t limit) noexcept : limit_(limit) {}
    bool TryTake(uid_t uid, uint64_t bytes);
    void Give(uid_t uid, uint64_t bytes) noexcept;
    uint64_t InUse() const;
    uint64_t InUseBy(uid_t uid) const;
    uint64_t Limit() const;
    void SetLimit(uint64_t limit);
    // Set before the budget is used.
    void SetRefusalLog(RefusalLog log) { log_ = std::move(log); }

  private:
    mutable std::mutex lock_;
    uint64_t limit_;
    uint64_t used_ = 0;
    uint64_t usersUsed_ = 0;  // by users other than root
    std::map<uid_t, uint64_t> perUser_;
    RefusalLog log_;
};

// The socket path of a pipe name: the name without its "\\.\pipe\" prefix, under
// $VELNOR_ROOT/run/velnor/. Empty for a name that is empty or holds a "/".
std::string SocketPathOf(const std::u16string& pipe_name);

class Pipe {
  public:
    enum End : int32_t { ServerEnd = 0, ClientEnd = 1 };
    enum State : int32_t { Listening = 0, Connected = 1, Broken = 2, Closed = 4 };

    Pipe(std::u16string name, int32_t end, int32_t mode);
    virtual ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Makes this a server end of the name, ready to wait for a client. False when the socket
    // cannot be made or another live process serves the name.
    virtual bool Create();
    // Waits for a client; true once one is connected, false when stopped or failed.
    virtual bool WaitForConnection();
    // Opens the client end. No retry, and no waiting but the one SetConnectWait asks for;
    // false when no server listens, the server is busy, or the server runs as a user other
    // than root or this process's own. With a client key set, the first record sent is the
    // key record (docs/ipc-protocol.md).
    virtual bool Connect();
    // Why the last Connect failed, as an error number: ENOENT no socket of the name,
    // ECONNREFUSED a socket nobody listens on, EAGAIN a server whose queue of waiting
    // clients is full, EPERM a server of another user; else what the system reported.
    // 0 after a Connect that succeeded, and before the first.
    int ConnectError() const noexcept { return connect_error_.load(); }
    // The key a client end sends as it connects (0, the default: none). Set before Connect.
    void SetClientKey(uint64_t key) noexcept { client_key_.store(key); }
    // How long Connect waits for room where the server's queue of waiting clients is full
    // (0, the default: not at all, it fails with EAGAIN). The kernel waits in the connect
    // itself, which no stop event breaks: a Close from another thread waits for it too.
    void SetConnectWait(std::chrono::milliseconds wait) noexcept {
        connect_wait_ms_.store(static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
    }
    // A fresh random key, never 0.
    static uint64_t NewClientKey();
    // Closes the pipe: breaks every wait, returns once running reads and writes have
    // returned; the state is then Closed. Safe on a pipe never opened. A server end keeps
    // its share of the listening socket until it is made again or destroyed, so stopping
    // and restarting instances never drops clients waiting to be accepted.
    virtual void Close();
    // Closes a server end that waits for a client and has taken none; false, and nothing
    // changed, once it has taken one. No client is ever accepted and then dropped by it.
    bool CloseIfListening();

    // The next whole message; empty on failure, on stop, for a refused (oversized) message
    // or for a zero-byte message (the state tells them apart).
    SerializedObject ReadMessage();
    // Writes one message; false when the pipe broke, was stopped, or the message exceeds
    // kMaxMessageSize (then nothing is sent and the connection goes on).
    bool WriteMessage(const SerializedObject& message);
    // Writes several messages in order, runs of small ones in one system call; returns how
    // many were written whole (fewer on the failures WriteMessage reports).
    size_t WriteMessages(const SerializedObject* messages, size_t count);

    void SetStallTimeout(int milliseconds) noexcept { stall_timeout_ms_.store(milliseconds); }
    // How long a read may wait for the first record of the next message before the
    // connection counts as broken (-1, the default: no limit).
    void SetIdleTimeout(int milliseconds) noexcept { idle_timeout_ms_.store(milliseconds); }
    // Where messages of more than one record take their bytes from (null, the default: no
    // limit). Set before the pipe is used; the budget outlives the pipe.
    void SetMessageBudget(MessageBudget* budget) noexcept { budget_ = budget; }
    // Gives back what the last message read took from the budget; the reader calls it once
    // that message has been handled (the next read does it too).
    void ReleaseMessageBytes() noexcept;

    int32_t GetState() const noexcept { return state_.load(); }
    const std::u16string& Name() const noexcept { return name_; }
    int32_t GetMode() const noexcept { return mode_; }
    PeerCredentials Peer() const;

  protected:
    enum class ReadResult { Message, Refused, Failed };
    // ReadMessage with the reason for an empty result.
    ReadResult Read(SerializedObject& message);
    // Whether a client just accepted may stay; a refused one is closed at once and the
    // instance goes on waiting. Called on the waiting thread.
    virtual bool Admit(const PeerCredentials&) { return true; }
    enum class WaitResult { Ready, Stopped, TimedOut };
    // Waits until the socket is ready for events (as poll; also when it hung up or failed:
    // the next call tells), the stop event is set, or timeout_ms pass (-1: no limit).
    WaitResult WaitFor(short events, int timeout_ms);
    // Raises the stop event without closing: a running read or write returns.
    void Interrupt() noexcept;
    // Ends the connection for the peer (it reads the end at once) while the descriptor stays
    // until Close; from the thread that reads and writes.
    void Hangup() noexcept;
    // A server end takes a key record (the flag byte and the key) as its peer's key; the
    // first one counts. False for any other record.
    bool TakeKeyRecord(const uint8_t* record, size_t size) noexcept;
    void SetState(int32_t state) noexcept { state_.store(state); }
    int Fd() const noexcept { return fd_.load(); }
    int StopFd() const noexcept;

    class BusyFlagGuard {
      public:
        BusyFlagGuard(Pipe& pipe, int bit) noexcept;
        ~BusyFlagGuard() { pipe_.flags_.fetch_and(~bit_); }
        // False when a close has begun: the operation must not touch the socket.
        bool Usable() const noexcept { return usable_; }

      private:
        Pipe& pipe_;
        int bit_;
        bool usable_;
    };
    static constexpr int kReading = 2;
    static constexpr int kWriting = 4;
    static constexpr int kAccepting = 8;

  private:
    void CloseLocked();
    // Takes a connected socket and its peer; the pipe is then Connected.
    bool Adopt(int fd, const PeerCredentials& peer);
    // Makes room for size bytes in a message being read, paid from the budget; false
    // when the budget has no room left.
    bool Reserve(std::vector<uint8_t>& body, uint64_t size);
    // One message as records; the write flag is held by the caller.
    bool WriteRecords(const SerializedObject& message);
    // After a failed send: waits for room when the socket is only full (true), otherwise
    // marks a vanished peer Broken (false).
    bool Resumable();

    const std::u16string name_;
    const int32_t end_;
    const int32_t mode_;
    std::atomic<int32_t> state_{Closed};
    std::atomic<int> flags_{1};
    std::atomic<bool> closing_{false};
    std::atomic<int> fd_{-1};
    std::atomic<bool> created_{false};  // a server end made and not closed since
    std::atomic<int> stall_timeout_ms_{kDefaultStallTimeoutMs};
    std::atomic<int> idle_timeout_ms_{-1};
    std::atomic<uint64_t> client_key_{0};
    std::atomic<int> connect_error_{0};
    std::atomic<int> connect_wait_ms_{0};
    MessageBudget* budget_ = nullptr;
    uint64_t budget_held_ = 0;  // taken by the reading thread for its last message
    uid_t budget_uid_ = 0;      // the user it was taken for
    Concurrency::ManualResetEvent stop_;
    std::unique_ptr<detail::ListenerRef> listener_;
    std::mutex open_close_;  // serialises Create, Connect and Close
    std::mutex accept_lock_;  // one accept and its adoption, against CloseIfListening
    bool accept_closed_ = false;  // under accept_lock_: no further client is taken
    mutable std::mutex peer_lock_;
    PeerCredentials peer_;
};

// Connects a client end within `limit`, trying again as the kernel tells that it may work:
// while no server takes it (no socket yet, one nobody listens on, or one not open to this
// user), whenever the socket's folder changes (a server makes its socket there, replaces a
// stale one, or opens it to all); while the server is busy, in the connect itself, as room
// comes in its queue. True once connected. For a tool that reaches a service which may be
// starting. From the pipe's owning thread.
bool ConnectWithin(Pipe& pipe, std::chrono::milliseconds limit);

}  // namespace Kestrin
