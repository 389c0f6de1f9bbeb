#include "database_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/text.h"

namespace database_test {

namespace Sql = Kestrin::Data::Sqlite;

std::u16string U16(const std::filesystem::path& path) { return platform::FromUtf8(path.string()); }

ServiceContextStandIn::ServiceContextStandIn(const std::filesystem::path& dataFolder,
                                             std::chrono::milliseconds busyTimeout)
    : paths(Velnor::Database::DatabasePaths::In(U16(dataFolder))), database(busyTimeout) {}

void ServiceContextStandIn::InitDatabase() {
    Velnor::Database::InitDatabase(
        database, paths, [this](const std::u16string& stored) { settingsPassword = stored; });
}

std::vector<std::string> SchemaOf(const Sql::Connection& connection) {
    std::vector<std::string> tables;
    Sql::Command list(
        connection,
        u"SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
        u"ORDER BY rowid");
    for (const auto& table : list.ExecuteReader()) {
        std::u16string name = table[u"name"].GetString();
        std::string line = platform::ToUtf8(name) + "(";
        Sql::Command columns(connection, u"SELECT * FROM pragma_table_info(@t) ORDER BY cid");
        columns.AddParameterText(u"@t", name);
        bool first = true;
        for (const auto& c : columns.ExecuteReader()) {
            if (!first) line += ", ";
            first = false;
            line += platform::ToUtf8(c[u"name"].GetString()) + " " +
                    platform::ToUtf8(c[u"type"].GetString());
            if (c[u"notnull"].GetBoolean()) line += " NOT NULL";
            if (c[u"pk"].GetBoolean()) line += " PK";
            if (!c[u"dflt_value"].IsNull()) line += " DEFAULT " + c[u"dflt_value"].GetUtf8();
        }
        tables.push_back(line + ")");
    }
    return tables;
}

}  // namespace database_test
