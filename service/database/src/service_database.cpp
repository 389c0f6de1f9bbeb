#include "velnor/database/service_database.h"

#include "database_frame.h"

ServiceDatabase::ServiceDatabase(std::chrono::milliseconds busyTimeout)
    : busyTimeout_(busyTimeout) {}

void ServiceDatabase::SetPath(std::u16string mainDatabasePath) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    path_ = std::move(mainDatabasePath);
}

std::u16string ServiceDatabase::Path() const {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    return path_;
}

ServiceDatabase::Connection ServiceDatabase::Open(std::int32_t openFlags) const {
    // SQLite would take an empty name for a private temporary database and every
    // operation would then fail on missing tables, or quietly write nowhere.
    if (path_.empty()) throw Sql::Error("the main database path is not set");
    return Connection(path_, openFlags, busyTimeout_);
}

ServiceDatabase::WriteUnit::WriteUnit(ServiceDatabase& database)
    : lock_(database.lock_), connection_(database.Open(Sql::kOpenReadWrite)) {}
