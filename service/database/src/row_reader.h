// Reads the columns of one row into the fields of a record, each column taken by its
// declared name and read by the rule of its field's type: texts empty, numbers 0 and
// bools false for NULL; 32-bit fields and bools take the low 32 bits of the integer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/fields.h"
#include "velnor/sqlite/sqlite.h"
#include "velnor/database/service_database.h"

namespace Velnor::Database {

namespace detail {

class ColumnReader {
  public:
    explicit ColumnReader(const Kestrin::Data::Sqlite::DataRow& row) : row_(row) {}

    template <typename Field>
    static constexpr bool kIsColumn =
        std::is_same_v<Field, std::u16string> || std::is_same_v<Field, std::string> ||
        std::is_same_v<Field, bool> || std::is_same_v<Field, std::int64_t> ||
        std::is_same_v<Field, std::int32_t> || std::is_enum_v<Field>;

    // `column` is a UTF-16 or UTF-8 name.
    template <typename Name, typename Field>
    requires kIsColumn<Field>
    void operator()(const Name& column, Field& field) const {
        Kestrin::Data::Sqlite::DataValue value = row_[column];
        if constexpr (std::is_same_v<Field, std::u16string>) {
            field = value.GetString();
        } else if constexpr (std::is_same_v<Field, std::string>) {
            field = value.GetUtf8();  // narrow fields hold the column's UTF-8 bytes as stored
        } else if constexpr (std::is_same_v<Field, bool>) {
            field = value.GetBoolean();
        } else if constexpr (std::is_same_v<Field, std::int64_t>) {
            field = value.GetInt64();
        } else {
            field = static_cast<Field>(value.GetInt32());
        }
    }

  private:
    const Kestrin::Data::Sqlite::DataRow& row_;
};

// Reads every field of a record that declares its fields (ipc/fields.h) from the column of
// the same name. List fields are never columns and stay as they are, as do the fields
// named in `notStored`.
template <typename Record>
void ReadFields(ColumnReader& in, Record& record,
                std::span<const std::string_view> notStored = {}) {
    wire::VisitAll<Record>([&](const char* name, auto member) {
        using Field = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (ColumnReader::kIsColumn<Field>) {
            if (std::find(notStored.begin(), notStored.end(), name) == notStored.end()) {
                in(std::string_view(name), record.*member);
            }
        }
    });
}

// ReadFields with nothing left out, for records whose every scalar field is a column.
template <typename Record>
void ReadAllFields(ColumnReader& in, Record& record) {
    ReadFields(in, record);
}

// Every row of the command's result, each read by `read(ColumnReader&, Record&)` into a
// default record.
template <typename Record, typename Read>
std::vector<Record> ReadAll(const Kestrin::Data::Sqlite::Command& command, Read read) {
    std::vector<Record> records;
    for (const auto& row : command.ExecuteReader()) {
        ColumnReader in(row);
        read(in, records.emplace_back());
    }
    return records;
}

// The first row of the result, or the default record when there is none.
template <typename Record, typename Read>
Record ReadFirst(const Kestrin::Data::Sqlite::Command& command, Read read) {
    Record record{};
    auto reader = command.ExecuteReader();
    auto it = reader.begin();
    if (it != reader.end()) {
        ColumnReader in(*it);
        read(in, record);
    }
    return record;
}

// True when the command's result has a row; the statement is finished before it returns.
inline bool HasRow(const Kestrin::Data::Sqlite::Command& command) {
    auto reader = command.ExecuteReader();
    return reader.begin() != reader.end();
}

// A paged list: the unpaged text for an offset below 0 (every row), else the paged one
// with "@totalCount" (the page size) and "@skip".
inline Kestrin::Data::Sqlite::Command PagedCommand(
    const Kestrin::Data::Sqlite::Connection& connection, std::u16string_view unpaged,
    std::u16string_view paged, std::int32_t skip) {
    Kestrin::Data::Sqlite::Command command(connection, std::u16string(skip < 0 ? unpaged : paged));
    if (skip >= 0)
        command.AddParameterInt32(u"@totalCount", ServiceDatabase::kPageSize)
            .AddParameterInt32(u"@skip", skip);
    return command;
}

}  // namespace detail

}  // namespace Velnor::Database
