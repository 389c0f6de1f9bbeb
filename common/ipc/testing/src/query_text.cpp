#include "ipc/testing/query_text.h"

#include <sqlite3.h>

namespace service_session {

std::string QueryText(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

bool InsertGlobalSetting(const std::string& database, const std::string& key,
                         const std::string& value) {
    sqlite3* db = nullptr;
    bool stored = false;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
        // The running service writes the same file; wait out its transactions.
        sqlite3_busy_timeout(db, 10'000);
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(db, "INSERT INTO GlobalSettings (Key, Value) VALUES(?, ?)", -1,
                               &insert, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            stored = sqlite3_step(insert) == SQLITE_DONE;
        }
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    return stored;
}

bool ExecuteSql(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    bool done = false;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10'000);
        done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return done;
}

}  // namespace service_session
