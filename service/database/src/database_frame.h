// The access frame shared by the table files: lock, the kept connection of the mode,
// body, unlock.
#pragma once

#include <ctime>
#include <type_traits>

#include "velnor/database/service_database.h"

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
    Lease lease(*this, writer_);
    return body(lease.Get());
}

template <typename T, typename Body>
T ServiceDatabase::ReadingRemembered(Remembered<T>& memo, Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    const std::optional<Connection>& kept = reader_.connection;
    if (memo.value && kept && memo.connection == reader_.opens && !kept->FileMoved() &&
        kept->CommitCount() == memo.commits) {
        return *memo.value;
    }
    Lease lease(*this, reader_);
    // Counted before the read: a commit between the two leaves a count that the next call
    // no longer finds, so that call reads again.
    const std::optional<std::uint32_t> commits = lease.Get().CommitCount();
    T value = body(lease.Get());
    memo = {};
    if (commits) memo = {value, *commits, reader_.opens};
    return value;
}

namespace database_detail {

// Seconds since 1970-01-01 UTC, as rows store times.
inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
  public:
    explicit Transaction(const Sql::Connection& connection) : connection_(connection) {
        connection_.ExecuteNonQuery(u"BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (open_) {
            try {
                connection_.ExecuteNonQuery(u"ROLLBACK");
            } catch (const Sql::Error&) {
                // SQLite has already rolled back on the error that brought us here.
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        connection_.ExecuteNonQuery(u"COMMIT");
        open_ = false;
    }

  private:
    const Sql::Connection& connection_;
    bool open_ = true;
};

}  // namespace database_detail
