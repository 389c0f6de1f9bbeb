// Start-up of the service's databases: the three files in the data folder, their tables,
// and the schema migrations of the main database. Called by the service host at start
// and on the installation path, before any other thread uses the database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "velnor/sqlite/sqlite.h"
#include "velnor/database/service_database.h"

namespace Velnor::Database {

// Full paths of the service's database files.
struct DatabasePaths {
    std::u16string Main;       // Velnor.db: every table the service reads and writes
    std::u16string Blacklist;  // Blacklist.db: Domains, created and kept empty
    std::u16string Cache;      // Cache.db: CachedFiles, created and kept empty

    // The three files directly in `dataFolder`.
    static DatabasePaths In(const std::u16string& dataFolder);
    // The three files in the suite's data folder (under $VELNOR_ROOT).
    static DatabasePaths InDataFolder();
};

// The schema version InitDatabase brings the main database to (Settings.Version).
inline constexpr std::int32_t kSchemaVersion = 21;

// Told the stored (digest) form of the settings password when a migration converts a
// password found in clear; the host keeps it as its current settings password.
using SettingsPasswordSink = std::function<void(const std::u16string& stored)>;

// Creates what is missing: the data folder (0700), the three files (0600), their tables;
// then migrates the main database to kSchemaVersion and points `database` at it. Runs
// before any other thread uses `database`. Idempotent: a second run changes nothing. Throws
// Kestrin::Data::Sqlite::Error (or std::system_error for the folder and files) and stops
// at the first error; completed migration steps stay done, an interrupted one is undone.
void InitDatabase(ServiceDatabase& database, const DatabasePaths& paths,
                  const SettingsPasswordSink& onSettingsPassword);

// Brings the main database on `connection` (read-write) from its stored version to
// kSchemaVersion, one step per transaction, each step storing its new version inside its
// own transaction. A version below 0 or at least kSchemaVersion is left alone.
void UpgradeDatabase(const Kestrin::Data::Sqlite::Connection& connection,
                     const SettingsPasswordSink& onSettingsPassword);

}  // namespace Velnor::Database
