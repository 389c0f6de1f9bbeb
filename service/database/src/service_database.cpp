#include "velnor/database/service_database.h"

#include "database_frame.h"

ServiceDatabase::ServiceDatabase(std::chrono::milliseconds busyTimeout) : busyTimeout_(busyTimeout) {}

void ServiceDatabase::SetPath(std::u16string mainDatabasePath) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    path_ = std::move(mainDatabasePath);
}

std::u16string ServiceDatabase::Path() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return path_;
}

ServiceDatabase::WriteUnit::WriteUnit(ServiceDatabase& database)
    : lock_(database.lock_),
      connection_(database.path_, Sql::kOpenReadWrite, database.busyTimeout_) {}
