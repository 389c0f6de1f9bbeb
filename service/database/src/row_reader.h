// Reads the columns of one row into the fields of a record, each column taken by its
// declared name and read by the rule of its field's type: texts empty, numbers 0 and
// bools false for NULL; 32-bit fields and bools take the low 32 bits of the integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrin/data/sqlite.h"

namespace database_detail {

class ColumnReader {
public:
    explicit ColumnReader(const Kestrin::Data::Sqlite::DataRow& row) : row_(row) {}

    void operator()(std::u16string_view column, std::u16string& field) const {
        field = row_[column].GetString();
    }
    // Narrow fields hold the column's UTF-8 bytes as stored.
    void operator()(std::u16string_view column, std::string& field) const {
        field = row_[column].GetUtf8();
    }
    void operator()(std::u16string_view column, bool& field) const {
        field = row_[column].GetBoolean();
    }
    void operator()(std::u16string_view column, std::int64_t& field) const {
        field = row_[column].GetInt64();
    }
    template <typename T>
        requires(std::is_same_v<T, std::int32_t> || std::is_enum_v<T>)
    void operator()(std::u16string_view column, T& field) const {
        field = static_cast<T>(row_[column].GetInt32());
    }

private:
    const Kestrin::Data::Sqlite::DataRow& row_;
};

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

// The text of a paged list: the whole table for an offset below 0, else one page.
inline std::u16string PagedText(std::u16string_view unpaged, std::u16string_view paged,
                                std::int32_t skip) {
    return std::u16string(skip < 0 ? unpaged : paged);
}

}  // namespace database_detail
