// Test support: a private data folder with the service's databases, and a stand-in for
// the part of the service host that the database start-up talks to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velnor/sqlite/sqlite.h"
#include "platform/testing/temp_folder.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"

namespace database_test {

// The shared fresh test folder, its path in the form these tests join with "/".
class TempFolder {
  public:
    const std::filesystem::path& Path() const { return path_; }

  private:
    testing_support::TempFolder folder_;
    std::filesystem::path path_{folder_.Path()};
};

// What the database start-up needs of the service host: the file paths, the database
// object and the current settings password.
struct ServiceContextStandIn {
    explicit ServiceContextStandIn(
        const std::filesystem::path& dataFolder,
        std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(2000));
    void InitDatabase();

    Velnor::Database::DatabasePaths paths;
    Velnor::Database::ServiceDatabase database;
    std::u16string settingsPassword;
};

// A test fixture with a freshly created data folder and main database.
class DatabaseTest : public ::testing::Test {
  protected:
    DatabaseTest() : context(folder.Path() / "data", std::chrono::milliseconds(200)) {
        context.InitDatabase();
    }
    Velnor::Database::ServiceDatabase& db() { return context.database; }
    // A read-write connection of the test's own, outside the database object.
    Kestrin::Data::Sqlite::Connection Raw() const {
        return Kestrin::Data::Sqlite::Connection(context.paths.Main,
                                                 Kestrin::Data::Sqlite::kOpenReadWrite);
    }

    TempFolder folder;
    ServiceContextStandIn context;
};

// One line per table of the file (SQLite's own tables left out), in creation order:
// "Name(Col TYPE [NOT NULL] [PK] [DEFAULT v], ...)".
std::vector<std::string> SchemaOf(const Kestrin::Data::Sqlite::Connection& connection);

std::u16string U16(const std::filesystem::path& path);

}  // namespace database_test
