// The tables InitDatabase creates and the numbered migration steps of the main database.
#pragma once

#include <cstdint>
#include <string_view>

#include "velnor/sqlite/sqlite.h"
#include "velnor/database/init_database.h"

namespace Velnor::Database {

namespace schema {

// CREATE TABLE IF NOT EXISTS statements of the main database, in creation order, each
// with the columns it had before any migration step.
void CreateMainTables(const Kestrin::Data::Sqlite::Connection& connection);
void CreateBlacklistTables(const Kestrin::Data::Sqlite::Connection& connection);
void CreateCacheTables(const Kestrin::Data::Sqlite::Connection& connection);

// Runs migration steps until the stored version reaches `targetVersion` (at most
// kSchemaVersion); UpgradeDatabase is this with kSchemaVersion. Tests build databases
// of earlier releases with it.
void UpgradeTo(const Kestrin::Data::Sqlite::Connection& connection,
               const SettingsPasswordSink& onSettingsPassword, std::int32_t targetVersion);

}  // namespace schema

}  // namespace Velnor::Database
