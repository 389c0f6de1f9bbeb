// One listening socket per pipe name, shared by every server instance of that name in the
// process: several instances wait on it at once and each accept hands one client to one of
// them, as several instances of one named pipe do. The socket and its file live while any
// instance holds a reference.
#pragma once

#include <memory>
#include <string>

namespace Kestrin::detail {

class ListenerRef {
  public:
    ListenerRef() = default;
    ~ListenerRef() { Release(); }
    ListenerRef(ListenerRef&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
        other.fd_ = -1;
        other.path_.clear();
    }
    ListenerRef& operator=(ListenerRef&& other) noexcept;
    ListenerRef(const ListenerRef&) = delete;
    ListenerRef& operator=(const ListenerRef&) = delete;

    // Binds and listens on path (its folder made 0755, the socket 0666) or shares the
    // listener this process already has there. Empty on failure, or when another live
    // process already serves that path.
    static ListenerRef Acquire(const std::string& path);

    int Fd() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Drops the reference; the last one closes the socket and removes its file.
    void Release() noexcept;

  private:
    std::string path_;
    int fd_ = -1;
};

// True for the accept failures that mean the process (or the system) has no descriptor to
// spare: the client is not at fault and the listener must go on.
bool IsOutOfDescriptors(int error) noexcept;
// Accepts one waiting client through a descriptor kept in reserve for this and closes it at
// once, so that a client the process cannot serve is told so instead of waiting. False when
// no reserve descriptor could be had.
bool ShedPendingClient(int listener_fd) noexcept;

}  // namespace Kestrin::detail
