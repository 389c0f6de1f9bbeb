#include "velnor/sqlite/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "platform/text.h"

namespace Kestrin::Data::Sqlite {
namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

[[noreturn]] void ThrowResult(int resultCode, std::string_view detail) {
    throw Error::FromResultCode(resultCode, detail);
}

// The statement's own message says which table, column or constraint failed; it is read
// right after the failing call on the thread that owns the connection.
std::string Detail(sqlite3* handle) {
    const char* message = handle != nullptr ? sqlite3_errmsg(handle) : nullptr;
    return message != nullptr ? std::string(message) : std::string();
}

// SQLITE_ROW or SQLITE_DONE; any other result raises.
int Step(sqlite3_stmt* statement) {
    int result = sqlite3_step(statement);
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        ThrowResult(result, Detail(sqlite3_db_handle(statement)));
    }
    return result;
}

}  // namespace

Error Error::FromResultCode(std::int32_t resultCode, std::string_view detail) {
    std::string text = sqlite3_errstr(resultCode);
    text += ' ';
    text += detail;
    return Error(text, resultCode);
}

// ---- Connection ---------------------------------------------------------------------

Connection::Connection(std::u16string path, std::int32_t openFlags,
                       std::chrono::milliseconds busyTimeout)
    : path_(std::move(path)), openFlags_(openFlags) {
    std::string utf8 = platform::ToUtf8(path_);
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(utf8.c_str(), &raw, openFlags_ | kOpenPrivateCache, nullptr);
    // sqlite3_open_v2 hands out a handle even when it fails; it is closed either way.
    handle_.reset(raw, [](sqlite3* db) { sqlite3_close_v2(db); });
    if (result != SQLITE_OK) {
        handle_.reset();
        ThrowResult(result, utf8);
    }
    result = sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
    if (result != SQLITE_OK) ThrowResult(result, utf8);
}

bool Connection::FileMoved() const {
    int moved = 0;
    const int result =
        sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    // A file system that cannot tell counts as moved: the caller then opens afresh.
    return result != SQLITE_OK || moved != 0;
}

std::optional<std::uint32_t> Connection::CommitCount() const {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
            SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return std::nullopt;
    }
    // Bytes 18 and 19 give the write and read versions (2: WAL), 24 to 27 the counter,
    // big-endian.
    unsigned char header[28] = {};
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
           (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
}

bool Connection::InTransaction() const noexcept { return sqlite3_get_autocommit(handle_.get()) == 0; }

std::uint32_t Connection::ExecuteNonQuery(std::u16string_view sql) const {
    return Command(*this, std::u16string(sql)).ExecuteNonQuery();
}
std::int32_t Connection::ExecuteScalarInt32(std::u16string_view sql) const {
    return Command(*this, std::u16string(sql)).ExecuteScalarInt32();
}
std::int64_t Connection::ExecuteScalarInt64(std::u16string_view sql) const {
    return Command(*this, std::u16string(sql)).ExecuteScalarInt64();
}
bool Connection::ExecuteScalarBool(std::u16string_view sql) const {
    return Command(*this, std::u16string(sql)).ExecuteScalarBool();
}
std::u16string Connection::ExecuteScalarString(std::u16string_view sql) const {
    return Command(*this, std::u16string(sql)).ExecuteScalarString();
}

// ---- Values and rows ----------------------------------------------------------------

bool DataValue::IsNull() const {
    return sqlite3_column_type(statement_.get(), column_) == SQLITE_NULL;
}

std::int32_t DataValue::GetInt32() const {
    return IsNull() ? 0 : sqlite3_column_int(statement_.get(), column_);
}

std::int64_t DataValue::GetInt64() const {
    return IsNull() ? 0 : sqlite3_column_int64(statement_.get(), column_);
}

bool DataValue::GetBoolean() const {
    return !IsNull() && sqlite3_column_int(statement_.get(), column_) != 0;
}

std::string DataValue::GetUtf8() const {
    if (IsNull()) return {};
    const auto* text = sqlite3_column_text(statement_.get(), column_);
    int size = sqlite3_column_bytes(statement_.get(), column_);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::u16string DataValue::GetString() const { return platform::FromUtf8(GetUtf8()); }

DataRow::DataRow(std::shared_ptr<sqlite3_stmt> statement)
    : statement_(std::move(statement)),
      columnCount_(static_cast<std::size_t>(sqlite3_column_count(statement_.get()))) {}

std::int32_t DataRow::GetColumnIndex(std::u16string_view name) const {
    // Compared as UTF-8: the conversion is exact both ways, so equal bytes are equal text.
    return GetColumnIndex(std::string_view(platform::ToUtf8(name)));
}

std::int32_t DataRow::GetColumnIndex(std::string_view wanted) const {
    int count = sqlite3_column_count(statement_.get());
    for (int i = 0; i < count; ++i) {
        const char* columnName = sqlite3_column_name(statement_.get(), i);
        if (columnName != nullptr && wanted == columnName) return i;
    }
    throw Error("invalid column name '" + std::string(wanted) + "'");
}

// ---- Reader -------------------------------------------------------------------------

DataReader::const_iterator::const_iterator(std::shared_ptr<sqlite3_stmt> statement, bool isEnd)
    : statement_(std::move(statement)), isEnd_(isEnd) {
    if (!isEnd_) Step();
}

void DataReader::const_iterator::Step() {
    // A blank text prepares to no statement at all: it has no rows.
    if (statement_ == nullptr || Sqlite::Step(statement_.get()) == SQLITE_DONE) {
        row_.reset();
        current_ = nullptr;
        return;
    }
    row_ = std::make_shared<DataRow>(statement_);
    current_ = row_.get();
}

bool DataReader::const_iterator::Equals(const ConstInputIterator<DataRow>& other) const {
    const auto* that = dynamic_cast<const const_iterator*>(&other);
    if (that == nullptr) return ConstInputIterator<DataRow>::Equals(other);
    return statement_ == that->statement_ && current_ == that->current_;
}

void DataReader::const_iterator::Next() {
    if (isEnd_ || current_ == nullptr) return;
    Step();
}

bool StepIsDone(sqlite3_stmt* statement) { return Step(statement) == SQLITE_DONE; }

// ---- Command ------------------------------------------------------------------------

namespace {
Parameter MakeParameter(std::u16string name, ParameterType type) {
    Parameter parameter;
    parameter.Name = std::move(name);
    parameter.Type = type;
    return parameter;
}
}  // namespace

Command& Command::AddParameterBool(std::u16string name, const bool& value) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::Bool));
    p.Value.Bool = value;
    return *this;
}

Command& Command::AddParameterInt32(std::u16string name, std::int32_t value) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::Int32));
    p.Value.Int32 = value;
    return *this;
}

Command& Command::AddParameterInt64(std::u16string name, std::int64_t value) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::Int64));
    p.Value.Int64 = value;
    return *this;
}

Command& Command::AddParameterDouble(std::u16string name, double value) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::Double));
    p.Value.Double = value;
    return *this;
}

Command& Command::AddParameterString(std::u16string name, std::string utf8) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::String));
    p.Narrow = std::move(utf8);
    return *this;
}

Command& Command::AddParameterText(std::u16string name, std::u16string value) {
    Parameter& p = parameters_.emplace_back(MakeParameter(std::move(name), ParameterType::WString));
    p.Wide = std::move(value);
    return *this;
}

std::shared_ptr<sqlite3_stmt> Command::Prepare() const {
    sqlite3* handle = connection_.Handle();
    std::string sql = platform::ToUtf8(text_);
    sqlite3_stmt* raw = nullptr;
    int result =
        sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    std::shared_ptr<sqlite3_stmt> statement(raw, StatementDeleter{});
    if (result != SQLITE_OK) ThrowResult(result, Detail(handle));
    return statement;
}

void Command::BindParameters(sqlite3_stmt* statement) const {
    if (statement == nullptr) return;
    for (const Parameter& parameter : parameters_) {
        std::string name = platform::ToUtf8(parameter.Name);
        int index = sqlite3_bind_parameter_index(statement, name.c_str());
        if (index == 0) continue;  // the statement has no parameter of that name
        int result = SQLITE_OK;
        switch (parameter.Type) {
            case ParameterType::Bool:
                result = sqlite3_bind_int64(statement, index, parameter.Value.Bool ? 1 : 0);
                break;
            case ParameterType::Int32:
                result = sqlite3_bind_int64(statement, index, parameter.Value.Int32);
                break;
            case ParameterType::Int64:
                result = sqlite3_bind_int64(statement, index, parameter.Value.Int64);
                break;
            case ParameterType::Double:
                result = sqlite3_bind_double(statement, index, parameter.Value.Double);
                break;
            case ParameterType::String:
                result =
                    sqlite3_bind_text64(statement, index, parameter.Narrow.data(),
                                        parameter.Narrow.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case ParameterType::WString: {
                std::string utf8 = platform::ToUtf8(parameter.Wide);
                result = sqlite3_bind_text64(statement, index, utf8.data(), utf8.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
        if (result != SQLITE_OK) ThrowResult(result, name);
    }
}

std::uint32_t Command::ExecuteNonQuery() const { return ExecuteNonQuery(Prepare().get()); }

std::uint32_t Command::ExecuteNonQuery(sqlite3_stmt* prepared) const {
    if (prepared == nullptr) return 0;
    // Reset however the run ends, so a failed row leaves the statement ready for the next.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{prepared};
    BindParameters(prepared);
    Step(prepared);
    if (sqlite3_stmt_readonly(prepared)) return 0;
    return static_cast<std::uint32_t>(sqlite3_changes(connection_.Handle()));
}

DataReader Command::ExecuteReader() const {
    std::shared_ptr<sqlite3_stmt> statement = Prepare();
    BindParameters(statement.get());
    return DataReader(std::move(statement));
}

template <typename Read>
auto Command::ExecuteScalar(Read read) const {
    DataReader reader = ExecuteReader();
    auto it = reader.begin();
    using Result = decltype(read(std::declval<const DataValue&>()));
    if (it == reader.end()) return Result{};
    if ((*it).ColumnCount() == 0) throw Error("no column at index 0");
    return read((*it)[0]);
}

std::int32_t Command::ExecuteScalarInt32() const {
    return ExecuteScalar([](const DataValue& v) { return v.GetInt32(); });
}
std::int64_t Command::ExecuteScalarInt64() const {
    return ExecuteScalar([](const DataValue& v) { return v.GetInt64(); });
}
bool Command::ExecuteScalarBool() const {
    return ExecuteScalar([](const DataValue& v) { return v.GetBoolean(); });
}
std::u16string Command::ExecuteScalarString() const {
    return ExecuteScalar([](const DataValue& v) { return v.GetString(); });
}

}  // namespace Kestrin::Data::Sqlite
