// Drives the registry store with a key path, a value name and value bytes from the input
// (bytes 0 and 1: the key's and the name's lengths, then the key, the name and the value),
// in a store of its own. A key either is refused or maps to a folder inside the store; a
// value written reads back whole (or EFBIG past 64 KiB), leaves nothing aside and is gone
// once deleted.
#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;

// The store's root for the run, removed with everything in it when the program ends. In
// shared memory where there is some, so that each value's fsync costs little.
struct RunRoot {
    fs::path path;
    RunRoot() {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path();
        std::string pattern = (base / "registry-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("VELNOR_ROOT", pattern.c_str(), 1);
        path = pattern;
    }
    ~RunRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const RunRoot& Root() {
    static const RunRoot root;
    return root;
}

void CheckFolder(std::string_view key, const std::string& folder, const std::string& store) {
    if (folder.empty()) return;
    if (folder.compare(0, store.size() + 1, store + "/") != 0) std::abort();
    std::string_view rest = std::string_view(folder).substr(store.size() + 1);
    if (rest.find('\0') != std::string_view::npos) std::abort();
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") std::abort();
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RunRoot& root = Root();
    if (size < 2) return 0;
    const size_t key_size = data[0], name_size = data[1];
    if (size < 2 + key_size + name_size) return 0;
    const char* text = reinterpret_cast<const char*>(data) + 2;
    const std::string_view key(text, key_size), name(text + key_size, name_size);
    const std::string_view value(text + key_size + name_size, size - 2 - key_size - name_size);

    // Settings under /etc, the state keys under /var/lib: never anywhere else.
    const std::string settings = (root.path / "etc/VELNOR/registry/HKLM").string();
    const std::string state = (root.path / "var/lib/VELNOR/registry/HKLM").string();
    const std::string folder = registry::KeyFolder(key);
    CheckFolder(key, folder, folder.compare(0, state.size(), state) == 0 ? state : settings);

    const int created = registry::CreateKey(key);
    if (folder.empty() != (created == EINVAL)) std::abort();
    if (created == 0) {
        if (registry::OpenKey(key) != 0) std::abort();
        if (registry::SetValue(key, name, value) == 0) {
            std::string read;
            const int got = registry::GetValue(key, name, read);
            if (value.size() > 64 * 1024 ? got != EFBIG : (got != 0 || read != value)) {
                std::abort();
            }
            if (registry::ValueExists(key, name) != 0) std::abort();
            std::error_code ec;
            if (fs::exists(registry::ValueFolder(key, name) + "/" + std::string(name) + ".new", ec)) {
                std::abort();
            }
            if (registry::DeleteValue(key, name) != 0) std::abort();
            if (registry::ValueExists(key, name) != ENOENT) std::abort();
        } else {
            std::string read = "kept";
            if (registry::GetValue(key, name, read) == 0) std::abort();
            if (read != "kept") std::abort();
        }
    }
    std::error_code ec;
    fs::remove_all(root.path / "etc", ec);
    fs::remove_all(root.path / "var", ec);
    fs::remove_all(root.path / "run", ec);
    return 0;
}
