// Reads what a test expects the service to have stored, as the sqlite3 tool would, and puts
// in the settings and rows a test starts the service with.
#pragma once

#include <string>

namespace service_session {

// The first column of the first row sql gives, as text; "" when there is none or the
// database cannot be read. Read-only, and waits while the service is writing.
std::string QueryText(const std::string& database, const std::string& sql);

// Adds a GlobalSettings row (before the service starts, which reads the rows then); false
// when it cannot be written.
bool InsertGlobalSetting(const std::string& database, const std::string& key,
                         const std::string& value);

// Runs the statements (a test's own rows, triggers or tables, before or beside the
// service); false when they cannot all run.
bool ExecuteSql(const std::string& database, const std::string& sql);

}  // namespace service_session
