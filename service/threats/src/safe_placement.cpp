#include "safe_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "file_removal.h"
#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

namespace {

// Copies the whole of one descriptor into another, from their current offsets.
bool CopyAll(int from, int to) {
    for (;;) {
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (copied == 0) return true;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;
    }
    std::vector<char> buffer(size_t{1} << 16);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(to, buffer.data() + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            put += n;
        }
    }
}

// Whether two regular files hold the same bytes (read from their starts, offsets kept).
bool SameContent(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (fstat(a, &first) != 0 || fstat(b, &second) != 0 || !S_ISREG(second.st_mode) ||
        first.st_size != second.st_size) {
        return false;
    }
    std::vector<char> left(size_t{1} << 16), right(left.size());
    for (off_t at = 0; at < first.st_size;) {
        const ssize_t n = pread(a, left.data(), left.size(), at);
        if (n <= 0 || pread(b, right.data(), static_cast<size_t>(n), at) != n ||
            std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

// The name the kernel gives the folder open as fd: from "/", without links, "." or ".."
// steps. Empty when it has none (a folder removed meanwhile, a name too long to give).
std::string NameOfOpenFolder(int fd) {
    std::string name(4096, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name.data(),
                               name.size());
    if (n <= 0 || static_cast<size_t>(n) >= name.size()) return {};
    name.resize(static_cast<size_t>(n));
    if (name.front() != '/' || name.ends_with(" (deleted)")) return {};
    return name;
}

std::string InFolder(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

// Puts the unpacked file `source` into destination as the new file `name`: the folder
// reached from "/" without following a link in any component and made where missing, the
// file created only where none is (one with the same bytes is taken as this item, already
// put back), with the unpacked file's permissions and modification time; all with the
// placement's rights. The watcher hears of the file (restoring, its path filled in) once the
// folder is open and before the file is made. On failure nothing is left at the
// destination; why says what failed.
bool PlaceFile(int source, const std::string& destination, const std::string& name,
               const Placement& placement, RestoreWatcher* watcher, RestoringFile restoring,
               std::string& why) {
    struct stat unpacked {};
    if (fstat(source, &unpacked) != 0 || !S_ISREG(unpacked.st_mode)) {
        why = "the unpacked file cannot be read";
        return false;
    }
    const std::string rights =
        "the file rights of uid " + std::to_string(placement.as.uid) + " cannot be taken";
    UniqueFd directory;
    struct stat owner {};
    int error = 0;
    if (!platform::RunAsUser(placement.as, [&] {
            directory = OpenFolderWithoutLinks(destination, true);
            error = errno;
            if (directory && fstat(directory.Get(), &owner) != 0) {
                error = errno;
                directory.Reset();
            }
        })) {
        why = rights;
        return false;
    }
    if (!directory) {
        why = destination + " cannot be opened: " +
              (error == ELOOP ? std::string("a symbolic link is on the way") : std::strerror(error));
        return false;
    }
    // Named as scans will name it: the folder as opened, whatever steps the request took.
    const std::string opened = NameOfOpenFolder(directory.Get());
    restoring.path = platform::FromUtf8(InFolder(opened.empty() ? destination : opened, name));
    if (watcher != nullptr && !watcher->Coming(restoring)) {
        why = "what the restored file needs could not be set up";
        return false;
    }
    bool placed = false;
    const auto place = [&] {
        UniqueFd file(openat(directory.Get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno == EEXIST) {
            // The same bytes there already are this item, put back by a restore that a
            // crash cut short before its archive went: done. Anything else stays untouched.
            UniqueFd there(openat(directory.Get(), name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            placed = there && SameContent(source, there.Get());
            if (!placed) why = destination + "/" + name + " exists already";
            return;
        }
        if (!file) {
            why = "cannot create " + destination + "/" + name + ": " + Errno();
            return;
        }
        const timespec times[2] = {{0, UTIME_OMIT}, unpacked.st_mtim};
        if (!CopyAll(source, file.Get()) ||
            (placement.toFolderOwner && fchown(file.Get(), owner.st_uid, owner.st_gid) != 0) ||
            fchmod(file.Get(), unpacked.st_mode & 07777) != 0 ||
            futimens(file.Get(), times) != 0 || fsync(file.Get()) != 0 ||
            fsync(directory.Get()) != 0) {
            why = "the restored file cannot be written: " + Errno();
            unlinkat(directory.Get(), name.c_str(), 0);
            return;
        }
        placed = true;
    };
    if (!platform::RunAsUser(placement.as, place)) why = rights;
    if (!placed && watcher != nullptr) watcher->NotComing(restoring);
    return placed;
}

}  // namespace Velnor::Threats
