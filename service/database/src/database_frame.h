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

namespace database_detail {

// Seconds since 1970-01-01 UTC, as rows store times.
inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace database_detail
