#include "velnor/mail/judged_messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/user_folders.h"

namespace Velnor::Mail {
namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool MakeFolders(const std::string& folder) {
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The whole lines of the file; the text after the last line end is dropped.
std::set<std::string, std::less<>> ReadLines(const std::string& file) {
    std::set<std::string, std::less<>> lines;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lines;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        if (end > start) lines.emplace(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string_view UniqueNameOf(std::string_view fileName) {
    return fileName.substr(0, fileName.find(':'));
}

std::string JudgedRecordPath(const std::string& root) {
    const std::string state = platform::UserFolder("XDG_STATE_HOME", ".local/state");
    if (state.empty()) return {};
    char resolved[PATH_MAX];
    if (::realpath(root.c_str(), resolved) == nullptr) return {};
    // FNV-1a: a stable name for the folder, whatever characters its path holds.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* c = resolved; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<uint8_t>(*c)) * 0x100000001b3ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.judged", static_cast<unsigned long long>(hash));
    return state + "/velnor/mail/" + name;
}

std::unique_ptr<JudgedMessages> JudgedMessages::Open(const std::string& file,
                                                     const std::set<std::string>& present,
                                                     std::string* error) {
    std::set<std::string, std::less<>> kept;
    if (file.empty()) {
        *error = "no folder for the record of judged messages (HOME is not set)";
        return std::unique_ptr<JudgedMessages>(new JudgedMessages(-1, std::move(kept)));
    }
    for (const std::string& name : ReadLines(file)) {
        if (present.count(name) != 0) kept.insert(name);
    }
    // Written anew, then renamed over the old record: a crash leaves one or the other.
    const std::string folder = file.substr(0, file.find_last_of('/'));
    const std::string fresh = file + ".new";
    int fd = -1;
    if (MakeFolders(folder)) {
        ::unlink(fresh.c_str());
        fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    std::string lines;
    for (const std::string& name : kept) lines += name + "\n";
    if (fd < 0 || !WriteAll(fd, lines) || ::fsync(fd) != 0 ||
        ::rename(fresh.c_str(), file.c_str()) != 0) {
        *error = Reason("cannot write " + file);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(fresh.c_str());
        }
        return std::unique_ptr<JudgedMessages>(new JudgedMessages(-1, std::move(kept)));
    }
    // Appends from here on; the descriptor still names the renamed file.
    ::close(fd);
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *error = Reason("cannot open " + file);
    return std::unique_ptr<JudgedMessages>(new JudgedMessages(fd, std::move(kept)));
}

JudgedMessages::~JudgedMessages() {
    if (fd_ >= 0) ::close(fd_);
}

bool JudgedMessages::Contains(std::string_view unique) const {
    std::lock_guard hold(lock_);
    return names_.find(unique) != names_.end();
}

bool JudgedMessages::Add(std::string_view unique) {
    std::lock_guard hold(lock_);
    if (!names_.emplace(unique).second) return false;
    if (fd_ >= 0 && !unique.empty() && unique.find('\n') == std::string_view::npos) {
        // One write of the whole line: O_APPEND keeps lines whole.
        (void)WriteAll(fd_, std::string(unique) + "\n");
    }
    return true;
}

size_t JudgedMessages::Size() const {
    std::lock_guard hold(lock_);
    return names_.size();
}

}  // namespace Velnor::Mail
