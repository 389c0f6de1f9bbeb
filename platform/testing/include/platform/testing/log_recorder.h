// Records every event-log entry written while it lives (one recorder at a time: it is the
// log's observer). Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class LogRecorder {
  public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // True when an entry with exactly this text was written.
    bool Saw(std::string_view text) const;
    // How many entries with exactly this text were written.
    size_t Count(std::string_view text) const;
    // Forgets what was written so far.
    void Clear();

  private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

}  // namespace testing_support
