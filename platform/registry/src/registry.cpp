#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "platform/unique_fd.h"

namespace platform::registry {
namespace {

bool ValidPart(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

// Keys the suite writes as it runs (state, not settings), with their subkeys.
constexpr std::string_view kStateKeys[] = {"Software\\VELNOR\\Granite\\Silence"};

// Values the service takes from the administrator's configuration file each time it starts
// or reloads: the file is where an administrator sets them, so they are never written under
// /etc, and they are gone after a reboot until the service writes them again.
struct RunValue {
    std::string_view key;
    std::string_view name;
};
constexpr RunValue kRunValues[] = {
    {"SYSTEM\\CurrentControlSet\\Services\\vfsflt", "WatchedMounts"},
    {"SYSTEM\\CurrentControlSet\\Services\\VelnorService", "SpinAfterEvents"},
};

enum class Store { Settings, State, Run };

// True when `key` is `top` or a subkey of it.
bool Within(std::string_view key, std::string_view top) {
    return key.substr(0, top.size()) == top && (key.size() == top.size() || key[top.size()] == '\\');
}
bool IsStateKey(std::string_view key) {
    for (std::string_view state : kStateKeys) {
        if (Within(key, state)) return true;
    }
    return false;
}
// A key above a state key is in both stores: the state key's parents are in the state store.
bool AboveStateKey(std::string_view key) {
    for (std::string_view state : kStateKeys) {
        if (key != state && Within(state, key)) return true;
    }
    return false;
}
bool IsRunValue(std::string_view key, std::string_view name) {
    for (const RunValue& value : kRunValues) {
        if (value.key == key && value.name == name) return true;
    }
    return false;
}

std::string StoreRoot(Store store) {
    switch (store) {
        case Store::State: return UnderRoot(locations::kStateRegistryFolder) + "/HKLM";
        case Store::Run: return UnderRoot(locations::kRunRegistryFolder) + "/HKLM";
        case Store::Settings: break;
    }
    return UnderRoot(locations::kRegistryFolder) + "/HKLM";
}

// The key's folder in one store, or "" for a refused key path.
std::string FolderIn(Store store, std::string_view key) {
    std::string folder = StoreRoot(store);
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view part = key.substr(start, end - start);
        if (!ValidPart(part)) return {};
        folder += "/";
        folder += part;
        start = end + 1;
    }
    return folder;
}

// Every folder that holds part of the key: its own, and for a key above a state key that
// key's parent folder in the state store.
std::vector<std::string> Folders(std::string_view key) {
    std::vector<std::string> folders;
    std::string own = KeyFolder(key);
    if (own.empty()) return folders;
    folders.push_back(std::move(own));
    if (AboveStateKey(key)) folders.push_back(FolderIn(Store::State, key));
    return folders;
}

// Makes the folder and its parents; `top` (one of them), when it is made here, gets `topMode`.
// The modes are set whatever the process's umask (a unit's UMask=0077): users' programs read
// the machine's keys (the hidden mode), so every other folder made here is 0755.
int MakeFolders(const std::string& path, const std::string& top = {}, mode_t topMode = 0755) {
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        const mode_t mode = partial == top ? topMode : 0755;
        if (::mkdir(partial.c_str(), mode) == 0) {
            if (::chmod(partial.c_str(), mode) != 0) return errno;
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::string ValuePath(std::string_view key, std::string_view name, int& error) {
    std::string folder = ValueFolder(key, name);
    if (folder.empty() || !ValidPart(name)) {
        error = EINVAL;
        return {};
    }
    struct stat info {};
    error = ::lstat(folder.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    return folder + "/" + std::string(name);
}

}  // namespace

std::string KeyFolder(std::string_view key) {
    return FolderIn(IsStateKey(key) ? Store::State : Store::Settings, key);
}

std::string ValueFolder(std::string_view key, std::string_view name) {
    return IsRunValue(key, name) ? FolderIn(Store::Run, key) : KeyFolder(key);
}

int CreateKey(std::string_view key) {
    std::string folder = KeyFolder(key);
    if (folder.empty()) return EINVAL;
    return MakeFolders(folder);
}

int OpenKey(std::string_view key) {
    const std::vector<std::string> folders = Folders(key);
    if (folders.empty()) return EINVAL;
    int error = ENOENT;
    for (const std::string& folder : folders) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
            if (errno != ENOENT) error = errno;
            continue;
        }
        if (S_ISDIR(info.st_mode)) return 0;
        error = ENOTDIR;
    }
    return error;
}

int SetValue(std::string_view key, std::string_view name, std::string_view bytes) {
    if (IsRunValue(key, name)) {
        // Its key's folder in the run-time store is made with it; the store is root's alone.
        const std::string folder = FolderIn(Store::Run, key);
        const std::string top = UnderRoot(locations::kRunRegistryFolder);
        if (int made = MakeFolders(folder, top, 0700); made != 0) return made;
    }
    int error = 0;
    std::string path = ValuePath(key, name, error);
    if (error != 0) return error;
    std::string aside = path + ".new";
    UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return errno;
    // Readable by users' programs whatever the umask; the run-time store's folder is
    // root's alone all the same.
    if (::fchmod(fd.Get(), 0644) != 0) {
        int failure = errno;
        ::unlink(aside.c_str());
        return failure;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int failure = errno;
            ::unlink(aside.c_str());
            return failure;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.Get()) != 0 || ::rename(aside.c_str(), path.c_str()) != 0) {
        int failure = errno;
        ::unlink(aside.c_str());
        return failure;
    }
    return 0;
}

int GetValue(std::string_view key, std::string_view name, std::string& bytes) {
    constexpr size_t kMaxValue = 64 * 1024;
    int error = 0;
    std::string path = ValuePath(key, name, error);
    if (error != 0) return error;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ELOOP ? ENOENT : errno;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return ENOENT;
    std::string read;
    char block[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (read.size() + static_cast<size_t>(n) > kMaxValue) return EFBIG;
        read.append(block, static_cast<size_t>(n));
    }
    bytes = std::move(read);
    return 0;
}

int DeleteValue(std::string_view key, std::string_view name) {
    int error = 0;
    std::string path = ValuePath(key, name, error);
    if (error != 0) return error;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int ValueExists(std::string_view key, std::string_view name) {
    int error = 0;
    std::string path = ValuePath(key, name, error);
    if (error != 0) return error;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno;
    return S_ISREG(info.st_mode) ? 0 : ENOENT;
}

int DeleteKey(std::string_view key) {
    const std::vector<std::string> folders = Folders(key);
    if (folders.empty()) return EINVAL;
    std::vector<std::string> present, values;
    int error = ENOENT;
    for (const std::string& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            if (errno != ENOENT) error = errno;
            continue;
        }
        present.push_back(folder);
        bool hasSubkeys = false;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            std::string path = folder + "/" + std::string(name);
            if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                hasSubkeys = true;
            } else {
                values.push_back(path);
            }
        }
        ::closedir(dir);
        if (hasSubkeys) return ENOTEMPTY;
    }
    if (present.empty()) return error;
    for (const std::string& value : values) ::unlink(value.c_str());
    // The key's values that live in the run-time store go with it.
    for (const RunValue& run : kRunValues) {
        if (run.key == key) ::unlink((FolderIn(Store::Run, key) + "/" + std::string(run.name)).c_str());
    }
    for (const std::string& folder : present) {
        if (::rmdir(folder.c_str()) != 0) return errno;
    }
    return 0;
}

}  // namespace platform::registry
