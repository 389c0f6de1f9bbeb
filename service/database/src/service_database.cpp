#include "velnor/database/service_database.h"

#include "database_frame.h"

namespace Velnor::Database {

ServiceDatabase::ServiceDatabase(std::chrono::milliseconds busyTimeout)
    : busyTimeout_(busyTimeout) {}

void ServiceDatabase::SetPath(std::u16string mainDatabasePath) {
    Kestrin::Concurrency::CriticalSectionLock hold(lock_);
    path_ = std::move(mainDatabasePath);
    // Leases still open keep their own reference; the next unit opens the new file.
    reader_.connection.reset();
    writer_.connection.reset();
    databaseDate_ = {};
    watch_.reset();
}

ServiceDatabase::Transaction::Transaction(const Connection& connection) : connection_(connection) {
    connection_.ExecuteNonQuery(u"BEGIN IMMEDIATE");
}

ServiceDatabase::Transaction::~Transaction() {
    if (!open_) return;
    try {
        connection_.ExecuteNonQuery(u"ROLLBACK");
    } catch (const Sql::Error&) {
        // SQLite has already rolled back on the error that brought us here.
    }
}

void ServiceDatabase::Transaction::Commit() {
    connection_.ExecuteNonQuery(u"COMMIT");
    open_ = false;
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

namespace {

// The slot's connection for an outermost lease: the kept one while it still reaches the
// file at the path, else a new one.
const ServiceDatabase::Connection& Refresh(auto& slot, const auto& open) {
    std::optional<ServiceDatabase::Connection>& kept = slot.connection;
    if (kept && kept->FileMoved()) kept.reset();
    if (!kept) {
        kept.emplace(open());
        ++slot.opens;
    }
    return *kept;
}

}  // namespace

ServiceDatabase::Lease::Lease(const ServiceDatabase& database, Slot& slot)
    : slot_(slot),
      connection_(slot.users > 0 && slot.connection
                      ? *slot.connection
                      : Refresh(slot, [&] { return database.Open(slot.openFlags); })) {
    ++slot_.users;
}

ServiceDatabase::Lease::~Lease() {
    // An outermost unit that failed between BEGIN and COMMIT leaves its transaction to the
    // connection's close, which rolls it back, as it did when every unit had its own.
    if (--slot_.users == 0 && slot_.connection && connection_.InTransaction()) {
        slot_.connection.reset();
    }
}

ServiceDatabase::WriteUnit::WriteUnit(ServiceDatabase& database)
    : database_(database), lock_(database.lock_), lease_(database, database.writer_) {}

// Told before the lock is left, so that no reader after the unit takes a remembered value.
ServiceDatabase::WriteUnit::~WriteUnit() { database_.changes_.fetch_add(1); }

}  // namespace Velnor::Database
