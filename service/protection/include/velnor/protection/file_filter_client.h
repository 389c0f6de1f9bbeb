// The real-time client of the file filter (vfsflt): three workers take the scan requests of
// the filter's scan port, answer each at once with their worker id, ask for the file's
// descriptor, have the on-access decision judge the file through that descriptor (never
// by its name again, so a file swapped in under the name meanwhile is not what gets the
// verdict), close it and send the verdict. A fourth thread listens on the abort port for
// aborted scans (recorded per worker) and for the filter's unloading.
//
// The filter's unloading or its disappearance stops only this client: it reconnects with
// a back-off (doubling from minBackoff to maxBackoff) and the service runs on. Every wait
// for the filter is bounded.
//
// Threads: Start, Stop and the destructor from one owning thread; Reconnect and Connected
// from any thread. The decision runs on the worker threads, at most three at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fsfilter/protocol.h"

namespace Velnor::Protection {

// One file the filter asks about.
struct FileScanRequest {
    int fd = -1;                 // read-only descriptor of the file, valid during the call
    std::u16string path;         // its name when the open was seen (for reports only)
    uint32_t processId = 0;      // the process that opened or closed it
    bool cleanup = false;        // asked at the close of a modified file
};

struct FileFilterClientOptions {
    // The five connection paths: program folder, data folder, two excluded folders and an
    // excluded file. None may be empty: an empty folder would turn scanning off.
    std::array<std::u16string, 5> paths;
    // The verdict on a file.
    std::function<fsfilter::Verdict(const FileScanRequest&)> decide;
    // Where status and failure lines go (the service log when empty: nothing).
    std::function<void(std::string_view)> log;
    std::chrono::milliseconds minBackoff{500};
    std::chrono::milliseconds maxBackoff{30000};
    // How long a command waits for the filter's answer.
    std::chrono::milliseconds commandTimeout{10000};
};

class FileFilterClient {
  public:
    explicit FileFilterClient(FileFilterClientOptions options);
    ~FileFilterClient();  // Stop()
    FileFilterClient(const FileFilterClient&) = delete;
    FileFilterClient& operator=(const FileFilterClient&) = delete;

    // Starts connecting (and keeps reconnecting) on a thread of its own.
    void Start();
    // Disconnects and ends every thread of the client.
    void Stop();
    // Drops the connection and connects again at once (the filter then forgets every
    // verdict it keeps, as after a change of the signature set).
    void Reconnect();
    // True while connected to both ports.
    bool Connected() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The paths of the scan connection for a service whose program lives in `programFolder`
// and whose data lives in `dataFolder`: the excluded folders have no Linux counterpart
// and repeat the program folder; the excluded file is the service program.
std::array<std::u16string, 5> FileFilterPaths(const std::u16string& programFolder,
                                              const std::u16string& dataFolder,
                                              const std::u16string& programFile);

}  // namespace Velnor::Protection
