// The cache folder of the verdict caches: set once at service start-up, required by every
// operation, created (0700, parents too) when a table is saved. Any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace Velnor::VerdictFiles {

class CacheFolder {
  public:
    void Set(std::u16string folder);
    // Throws std::logic_error("Cache path should be set.") while no folder is set.
    void Require() const;
    // Require, then create the folder when it does not exist as a folder.
    void Ensure() const;
    // The folder as a native (UTF-8) path.
    std::string Native() const;

  private:
    mutable std::mutex mutex_;
    std::string native_;
    std::atomic<bool> set_{false};
};

}  // namespace Velnor::VerdictFiles
