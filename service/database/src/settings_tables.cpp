// Settings (one row: schema version, product code, remote management) and GlobalSettings
// (named settings).
#include "database_frame.h"
#include "row_reader.h"

namespace Velnor::Database {

using detail::ColumnReader;

namespace {

// Settings holds at most one row: a write inserts only into an empty table and otherwise
// updates every row.
std::uint32_t UpsertSettings(const ServiceDatabase::Connection& connection,
                             const std::u16string& insert, const std::u16string& update,
                             const auto& addParameters) {
    bool exists = detail::HasRow(Sql::Command(connection, u"SELECT * FROM Settings"));
    Sql::Command write(connection, exists ? update : insert);
    addParameters(write);
    return write.ExecuteNonQuery();
}

}  // namespace

std::int32_t ServiceDatabase::GetVersion() {
    return Reading(
        [](const Connection& c) { return c.ExecuteScalarInt32(u"SELECT Version FROM Settings"); });
}

void ServiceDatabase::SaveVersion(const Connection& connection, std::int32_t version) {
    UpsertSettings(connection, u"INSERT INTO Settings (Version) VALUES(@version)",
                   u"UPDATE Settings SET Version=@version WHERE 1=1",
                   [&](Sql::Command& c) { c.AddParameterInt32(u"@version", version); });
}

void ServiceDatabase::SetVersion(std::int32_t version) {
    Writing([&](const Connection& c) { SaveVersion(c, version); });
}

std::int32_t ServiceDatabase::GetProduct() {
    return Reading(
        [](const Connection& c) { return c.ExecuteScalarInt32(u"SELECT Product FROM Settings"); });
}

void ServiceDatabase::SaveProduct(const Connection& connection) {
    UpsertSettings(connection, u"INSERT INTO Settings (Product) VALUES(@product)",
                   u"UPDATE Settings SET Product=@product WHERE 1=1",
                   [](Sql::Command& c) { c.AddParameterInt32(u"@product", 0); });
}

void ServiceDatabase::SetProduct() {
    Writing([](const Connection& c) { SaveProduct(c); });
}

std::uint32_t ServiceDatabase::SaveRemoteHost(const std::string& hostAddresses,
                                              const std::u16string& key) {
    return Writing([&](const Connection& c) {
        return UpsertSettings(
            c, u"INSERT INTO Settings (RemoteHostAddresses,RemoteSecretKey) VALUES(@host,@secret)",
            u"UPDATE Settings SET RemoteHostAddresses=@host, RemoteSecretKey=@secret WHERE 1=1",
            [&](Sql::Command& command) {
                command.AddParameterString(u"@host", hostAddresses)
                    .AddParameterText(u"@secret", key);
            });
    });
}

std::vector<GlobalSetting> ServiceDatabase::ReadGlobalSettings(const Connection& connection) {
    return detail::ReadAll<GlobalSetting>(Sql::Command(connection, u"SELECT * FROM GlobalSettings"),
                                          [](ColumnReader& in, GlobalSetting& s) {
                                              in(u"Id", s.Id);
                                              in(u"Key", s.Key);
                                              in(u"Value", s.Value);
                                          });
}

std::vector<GlobalSetting> ServiceDatabase::GetGlobalSettings() {
    return Reading([](const Connection& c) { return ReadGlobalSettings(c); });
}

void ServiceDatabase::SaveGlobalSetting(const Connection& connection, const std::u16string& key,
                                        const std::u16string& value) {
    Sql::Command query(connection, u"SELECT * FROM GlobalSettings WHERE Key=@key");
    query.AddParameterText(u"@key", key);
    Sql::Command write(connection,
                       detail::HasRow(query)
                           ? u"UPDATE GlobalSettings SET Value=@value WHERE Key=@key"
                           : u"INSERT INTO GlobalSettings (Key, Value) VALUES(@key, @value)");
    write.AddParameterText(u"@key", key).AddParameterText(u"@value", value).ExecuteNonQuery();
}

void ServiceDatabase::SetGlobalSetting(const std::u16string& key, const std::u16string& value) {
    Writing([&](const Connection& c) { SaveGlobalSetting(c, key, value); });
}

}  // namespace Velnor::Database
