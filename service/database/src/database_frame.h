// The access frame shared by the table files: lock, fresh connection, body, close, unlock.
#pragma once

#include <ctime>
#include <type_traits>

#include "velnor/database/service_database.h"

namespace Sql = Kestrin::Data::Sqlite;

template <typename Body>
decltype(auto) ServiceDatabase::Reading(Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    // Declared after the lock, so the file is closed before the lock is left.
    Connection connection = Open(Sql::kOpenReadOnly);
    return body(static_cast<const Connection&>(connection));
}

template <typename Body>
decltype(auto) ServiceDatabase::Writing(Body&& body) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    Connection connection = Open(Sql::kOpenReadWrite);
    return body(static_cast<const Connection&>(connection));
}

namespace database_detail {

// Seconds since 1970-01-01 UTC, as rows store times.
inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace database_detail
