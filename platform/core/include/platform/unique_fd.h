// Owning wrapper for a file descriptor: closes it with its owner. -1 is the only invalid
// value. Not thread-safe; move it between threads, do not share it.
#pragma once

#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives up ownership without closing.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes fd.
    void Reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace platform
