#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {
namespace {

[[noreturn]] void Fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

SharedMemory SharedMemory::OpenOrCreate(const std::string& name, std::size_t size) {
    if (name.size() < 2 || name.front() != '/' || name.find('/', 1) != std::string::npos ||
        size == 0) {
        errno = EINVAL;
        Fail("shared memory name");
    }
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           S_IRUSR | S_IWUSR));
    if (fd) {
        // The umask may only have narrowed the mode; make it exactly owner read-write.
        if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) Fail("fchmod shared memory");
    } else {
        if (errno != EEXIST) Fail("shm_open");
        fd.Reset(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
        if (!fd) Fail("shm_open");
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) Fail("fstat shared memory");
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EACCES;
        Fail("shared memory owned or opened up by another user");
    }
    // Whoever comes first grows the object; a later opener may race the creator here, and
    // growing to the same size again is harmless. New bytes read as zero.
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd.Get(), size) != 0) {
        Fail("ftruncate shared memory");
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) Fail("mmap shared memory");
    return SharedMemory(data, size);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SharedMemory::~SharedMemory() {
    if (data_) ::munmap(data_, size_);
}

bool RemoveSharedMemory(const std::string& name) noexcept {
    return ::shm_unlink(name.c_str()) == 0;
}

}  // namespace platform
