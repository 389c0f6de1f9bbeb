#include "velnor/mail/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "velnor/mail/message_headers.h"

namespace Velnor::Mail {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The folder `name` under parent, made (0700) when missing; never through a link.
int OpenOrMakeFolder(int parent, const char* name, const struct stat* owner) {
    int fd = ::openat(parent, name, kFolderFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name, kFolderFlags);
    // Run by root on a user's mail, the folder stays the user's.
    if (fd >= 0 && owner != nullptr && ::geteuid() == 0) {
        (void)!::fchown(fd, owner->st_uid, owner->st_gid);
    }
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool CopyFrom(int from, off_t offset, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
        offset += n;
    }
}

}  // namespace

const char* SubfolderName(Subfolder sub) { return sub == Subfolder::New ? "new" : "cur"; }

OpenMessage::~OpenMessage() {
    if (fd >= 0) ::close(fd);
}

std::string UniqueMessageName() {
    static std::atomic<unsigned> counter{0};
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random = 0;
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    // "/" and ":" have meanings in Maildir names; the host name must not bring them in.
    std::string hostName;
    for (const char* p = host; *p != '\0'; ++p) {
        hostName += *p == '/' ? std::string("\\057") : *p == ':' ? std::string("\\072")
                                                               : std::string(1, *p);
    }
    char name[128];
    std::snprintf(name, sizeof name, "%lld.M%uP%dR%016llx.", static_cast<long long>(::time(nullptr)),
                  counter.fetch_add(1), static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random));
    return name + hostName;
}

std::unique_ptr<Maildir> Maildir::Open(const std::string& root, std::string* error) {
    Fd rootFd(::open(root.c_str(), kFolderFlags));
    if (rootFd.get() < 0) {
        *error = Reason("cannot open the Maildir " + root);
        return nullptr;
    }
    Fd newFd(::openat(rootFd.get(), "new", kFolderFlags));
    Fd curFd(::openat(rootFd.get(), "cur", kFolderFlags));
    if (newFd.get() < 0 || curFd.get() < 0) {
        *error = Reason(root + " is no Maildir (new/ and cur/ must be folders, not links)");
        return nullptr;
    }
    return std::unique_ptr<Maildir>(
        new Maildir(root, rootFd.release(), newFd.release(), curFd.release()));
}

Maildir::~Maildir() {
    for (int fd : {rootFd_, newFd_, curFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool Maildir::IsInfectedFolder() const {
    std::string path = root_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1) == kInfectedFolder;
}

std::vector<std::string> Maildir::List(Subfolder sub) const {
    std::vector<std::string> names;
    const int fd = ::openat(SubFd(sub), ".", kFolderFlags);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool Maildir::Locate(std::string_view unique, Subfolder& sub, std::string& name) const {
    for (Subfolder where : {Subfolder::New, Subfolder::Cur}) {
        for (std::string& found : List(where)) {
            const std::string_view part = std::string_view(found).substr(0, found.find(':'));
            if (part != unique) continue;
            sub = where;
            name = std::move(found);
            return true;
        }
    }
    return false;
}

bool Maildir::Holds(Subfolder sub, const std::string& name, const struct stat& status) const {
    struct stat now {};
    return ::fstatat(SubFd(sub), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == status.st_dev && now.st_ino == status.st_ino;
}

std::unique_ptr<OpenMessage> Maildir::OpenMessageFile(Subfolder sub, const std::string& name,
                                                      std::string* error,
                                                      OpenFailure* failure) const {
    OpenFailure ignored;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    why = OpenFailure::None;
    auto message = std::make_unique<OpenMessage>();
    message->fd = ::openat(SubFd(sub), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (message->fd < 0) {
        why = errno == ENOENT  ? OpenFailure::Missing
              : errno == ELOOP ? OpenFailure::NotAMessage
                               : OpenFailure::Unreadable;
        *error = Reason("cannot open " + name);
        return nullptr;
    }
    if (::fstat(message->fd, &message->status) != 0) {
        why = OpenFailure::Unreadable;
        *error = Reason("cannot read " + name);
        return nullptr;
    }
    if (!S_ISREG(message->status.st_mode)) {
        why = OpenFailure::NotAMessage;
        *error = name + " is not a regular file";
        return nullptr;
    }
    const size_t want = static_cast<size_t>(
        std::min<off_t>(message->status.st_size, static_cast<off_t>(kMaxHeaderBytes + 2)));
    message->head.resize(want);
    size_t have = 0;
    while (have < want) {
        const ssize_t n = ::pread(message->fd, message->head.data() + have, want - have,
                                  static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    message->head.resize(have);
    return message;
}

std::optional<std::string> Maildir::MoveToInfected(Subfolder sub, const std::string& name,
                                                   const OpenMessage& message,
                                                   const std::string& header, size_t bodyOffset,
                                                   std::string* error) {
    struct stat rootStatus {};
    const struct stat* owner = ::fstat(rootFd_, &rootStatus) == 0 ? &rootStatus : nullptr;
    Fd infected(OpenOrMakeFolder(rootFd_, kInfectedFolder, owner));
    if (infected.get() < 0) {
        *error = Reason(std::string("cannot open ") + kInfectedFolder);
        return std::nullopt;
    }
    return PlaceCopy(infected.get(), root_ + "/" + kInfectedFolder, sub, name, message, header,
                     bodyOffset, error);
}

std::optional<std::string> Maildir::ReplaceInPlace(Subfolder sub, const std::string& name,
                                                   const OpenMessage& message,
                                                   const std::string& header, size_t bodyOffset,
                                                   std::string* error) {
    return PlaceCopy(rootFd_, root_, sub, name, message, header, bodyOffset, error);
}

std::optional<std::string> Maildir::PlaceCopy(int targetRoot, const std::string& targetPath,
                                              Subfolder sub, const std::string& name,
                                              const OpenMessage& message, const std::string& header,
                                              size_t bodyOffset, std::string* error) {
    struct stat rootStatus {};
    const struct stat* owner = ::fstat(rootFd_, &rootStatus) == 0 ? &rootStatus : nullptr;
    const std::string targetName =
        targetRoot == rootFd_ ? std::string("the Maildir") : std::string(kInfectedFolder);
    Fd tmp(OpenOrMakeFolder(targetRoot, "tmp", owner));
    Fd target(OpenOrMakeFolder(targetRoot, SubfolderName(sub), owner));
    // A complete Maildir: the other message folder too.
    Fd other(OpenOrMakeFolder(
        targetRoot, SubfolderName(sub == Subfolder::New ? Subfolder::Cur : Subfolder::New), owner));
    if (tmp.get() < 0 || target.get() < 0 || other.get() < 0) {
        *error = Reason("cannot prepare " + targetName);
        return std::nullopt;
    }

    const std::string tmpName = UniqueMessageName();
    {
        Fd out(::openat(tmp.get(), tmpName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            *error = Reason("cannot create a file in the tmp folder of " + targetName);
            return std::nullopt;
        }
        if (::geteuid() == 0) {
            (void)!::fchown(out.get(), message.status.st_uid, message.status.st_gid);
        }
        const bool written = WriteAll(out.get(), header.data(), header.size()) &&
                             CopyFrom(message.fd, static_cast<off_t>(bodyOffset), out.get()) &&
                             ::fsync(out.get()) == 0;
        if (!written) {
            *error = Reason("cannot write the flagged copy");
            ::unlinkat(tmp.get(), tmpName.c_str(), 0);
            return std::nullopt;
        }
    }

    // link() never replaces a file: a name already taken gets a fresh unique name.
    std::string finalName = name;
    bool placed = ::linkat(tmp.get(), tmpName.c_str(), target.get(), finalName.c_str(), 0) == 0;
    if (!placed && errno == EEXIST) {
        const size_t info = name.find(':');
        finalName = tmpName + (info == std::string::npos ? "" : name.substr(info));
        placed = ::linkat(tmp.get(), tmpName.c_str(), target.get(), finalName.c_str(), 0) == 0;
    }
    if (!placed) {
        *error = Reason("cannot place the flagged copy");
        ::unlinkat(tmp.get(), tmpName.c_str(), 0);
        return std::nullopt;
    }
    ::unlinkat(tmp.get(), tmpName.c_str(), 0);
    if (::fsync(target.get()) != 0) {
        *error = Reason("cannot sync the flagged copy's folder");
        // The copy is in place; keeping the original too loses nothing.
        return std::nullopt;
    }

    // Remove the original only while its name still names the file that was read (the
    // mail client may have moved it to cur/ meanwhile; then both stay).
    if (Holds(sub, name, message.status) && ::unlinkat(SubFd(sub), name.c_str(), 0) == 0) {
        ::fsync(SubFd(sub));
    }
    return targetPath + "/" + SubfolderName(sub) + "/" + finalName;
}

}  // namespace Velnor::Mail
