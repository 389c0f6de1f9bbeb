// The access frame shared by the table files: lock, the kept connection of the mode,
// body, unlock.
#pragma once

#include <ctime>
#include <type_traits>

#include "platform/text.h"
#include "velnor/database/service_database.h"

namespace Velnor::Database {

namespace Sql = Kestrin::Data::Sqlite;

template <typename Body>
decltype(auto) ServiceDatabase::Reading(Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    // Declared after the lock, so the lease ends before the lock is left.
    Lease lease(*this, reader_);
    return body(lease.Get());
}

template <typename Body>
decltype(auto) ServiceDatabase::Writing(Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    // Told also when the body fails: it may have written before it did.
    struct Told {
        std::atomic<std::uint64_t>& changes;
        ~Told() { changes.fetch_add(1); }
    } told{changes_};
    Lease lease(*this, writer_);
    return body(lease.Get());
}

template <typename T, typename Body>
T ServiceDatabase::ReadingRemembered(Remembered<T>& memo, Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    if (!watch_ || !watch_->Watching()) {
        memo = {};
        watch_.reset();
        if (!path_.empty()) {
            const std::string path = platform::ToUtf8(path_);
            const size_t slash = path.rfind('/');
            const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
            const std::string name = path.substr(slash + 1);
            // SQLite writes a commit into one of these beside the file, then into it.
            watch_ = std::make_unique<platform::FileChangeWatch>(
                folder.empty() ? "/" : folder,
                std::vector<std::string>{name, name + "-journal", name + "-wal"},
                [this] { changes_.fetch_add(1); });
        }
    } else if (memo.value && memo.changes == changes_.load()) {
        return *memo.value;
    }
    // Counted before the read: a change during it leaves a count that the next call no
    // longer finds, so that call reads again.
    const std::uint64_t changes = changes_.load();
    Lease lease(*this, reader_);
    T value = body(lease.Get());
    memo = {};
    if (watch_ && watch_->Watching()) memo = {value, changes};
    return value;
}

namespace detail {

// Seconds since 1970-01-01 UTC, as rows store times.
inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

using Transaction = ServiceDatabase::Transaction;

}  // namespace detail

}  // namespace Velnor::Database
