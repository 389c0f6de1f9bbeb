#include "velnor/verdictfiles/cache_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "platform/text.h"
#include "velnor/verdictfiles/cache_table.h"

namespace Velnor::VerdictFiles {

void CacheFolder::Set(std::u16string folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    native_ = platform::ToUtf8(folder);
    set_.store(!native_.empty(), std::memory_order_release);
}

void CacheFolder::Require() const {
    if (!set_.load(std::memory_order_acquire)) throw std::logic_error("Cache path should be set.");
}

std::string CacheFolder::Native() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return native_;
}

void CacheFolder::Ensure() const {
    Require();
    const std::string folder = Native();
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    // Each missing parent in turn; a failure shows up when the tables are saved.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            LogCacheProblem("Cache folder " + part + " could not be created.");
            return;
        }
    }
}

}  // namespace Velnor::VerdictFiles
