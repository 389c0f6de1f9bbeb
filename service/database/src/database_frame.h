// The access frame shared by the table files: lock, fresh connection, body, close, unlock.
#pragma once

#include <ctime>
#include <mutex>
#include <type_traits>

#include "velnor/database/service_database.h"

namespace Sql = Kestrin::Data::Sqlite;

template <typename Body>
decltype(auto) ServiceDatabase::Reading(Body&& body) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Declared after the lock, so the file is closed before the lock is left.
    Connection connection(path_, Sql::kOpenReadOnly, busyTimeout_);
    return body(static_cast<const Connection&>(connection));
}

template <typename Body>
decltype(auto) ServiceDatabase::Writing(Body&& body) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Connection connection(path_, Sql::kOpenReadWrite, busyTimeout_);
    return body(static_cast<const Connection&>(connection));
}

namespace database_detail {

// Seconds since 1970-01-01 UTC, as rows store times.
inline std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace database_detail
