// ServiceDatabase: the service's one access object for its main database Velnor.db.
//
// Every member operation is one unit of work: it takes the object's lock, opens a fresh
// connection (read-only when it only reads, read-write otherwise), runs its statements,
// closes the connection and leaves the lock, also when a statement fails. Static
// operations take an open read-write connection and no lock: they serve callers that
// already hold a WriteUnit, so that several writes form one unit.
//
// Failure: errors of the SQLite layer (Kestrin::Data::Sqlite::Error) pass through
// unchanged, after the connection is closed and the lock left. A write that SQLite
// refuses (busy past the time-out, read-only, a constraint, a full disk) raises; it is
// never reported as done. A missing main database is an error: no member creates it.
//
// Threads: call members from any thread; the lock serialises them all and may be
// re-entered by its holder. Single-row look-ups give the empty record when nothing
// matches. Paged lists take an offset: below 0 gives every row, else 1000 rows from it,
// in SQLite's own row order.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/data/sqlite.h"

// One row of GlobalSettings: a named setting of the service.
struct GlobalSetting {
    std::int32_t Id = 0;
    std::u16string Key;    // compared exactly, case included
    std::u16string Value;
};

class ServiceDatabase {
public:
    using Connection = Kestrin::Data::Sqlite::Connection;

    // Page size of the paged lists.
    static constexpr std::int32_t kPageSize = 1000;

    explicit ServiceDatabase(
        std::chrono::milliseconds busyTimeout = Kestrin::Data::Sqlite::kDefaultBusyTimeout);
    ServiceDatabase(const ServiceDatabase&) = delete;
    ServiceDatabase& operator=(const ServiceDatabase&) = delete;

    // The full path of Velnor.db; set by InitDatabase once the file exists.
    void SetPath(std::u16string mainDatabasePath);
    std::u16string Path() const;

    // Holds the lock and one read-write connection to the main database for its life, for
    // callers that group several static operations in one unit. Destroying it closes the
    // connection, then leaves the lock.
    class WriteUnit {
    public:
        explicit WriteUnit(ServiceDatabase& database);
        const Connection& GetConnection() const noexcept { return connection_; }

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        Connection connection_;
    };

    // ---- Settings and GlobalSettings -----------------------------------------------
    std::int32_t GetVersion();
    void SetVersion(std::int32_t version);
    std::int32_t GetProduct();
    void SetProduct();
    // Stores the remote-management addresses (UTF-8) and key; returns the rows written.
    std::uint32_t SaveRemoteHost(const std::string& hostAddresses, const std::u16string& key);
    std::vector<GlobalSetting> GetGlobalSettings();
    void SetGlobalSetting(const std::u16string& key, const std::u16string& value);

    static void SaveVersion(const Connection& connection, std::int32_t version);
    static void SaveProduct(const Connection& connection);
    static std::vector<GlobalSetting> ReadGlobalSettings(const Connection& connection);
    static void SaveGlobalSetting(const Connection& connection, const std::u16string& key,
                                  const std::u16string& value);

    // ---- Account ---------------------------------------------------------------------
    // Records a password a client set; only its salted hash is stored.
    void AddAccountPassword(const std::u16string& password);

private:
    template <typename Body>
    decltype(auto) Reading(Body&& body);
    template <typename Body>
    decltype(auto) Writing(Body&& body);

    mutable std::recursive_mutex lock_;
    std::u16string path_;
    std::chrono::milliseconds busyTimeout_;
};
