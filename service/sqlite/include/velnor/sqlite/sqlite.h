// The service's access layer over SQLite: a connection to one database file, a command
// with named parameters, a forward-only reader over result rows, typed reads of a column
// taken by its name, and one exception type.
//
// Nothing is cached: every execution prepares its SQL afresh and the statement is
// finalized when its last holder lets go. Text crosses into SQLite as UTF-8 made by
// platform::ToUtf8 and comes back through platform::FromUtf8, so any UTF-16 text, lone
// surrogates included, reads back unchanged.
//
// Failure: every failure raises Kestrin::Data::Sqlite::Error by value: opening, preparing,
// binding, and every step (a constraint, a busy or read-only database, an I/O error). A
// write that did not happen is never reported as done.
//
// Threads: a Connection, the Commands made from it and the readers they return belong to
// one thread at a time. Copies share the handle and the statement through atomic counts,
// so the last holder may be released on any thread. No global mutable state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Kestrin {

// Input iterator over elements of T held in a contiguous array; derived iterators
// override Equals and Next for other sources.
template <typename T>
class ConstInputIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::int64_t;
    using pointer = T*;
    using reference = T&;

    explicit ConstInputIterator(T* current = nullptr) : current_(current) {}
    ConstInputIterator(const ConstInputIterator&) = default;
    ConstInputIterator& operator=(const ConstInputIterator&) = default;
    virtual ~ConstInputIterator() = default;

    virtual bool Equals(const ConstInputIterator& other) const {
        return current_ == other.current_;
    }
    virtual void Next() { ++current_; }

    reference operator*() const { return *current_; }
    pointer operator->() const { return current_; }
    ConstInputIterator& operator++() {
        Next();
        return *this;
    }
    bool operator==(const ConstInputIterator& other) const { return Equals(other); }
    bool operator!=(const ConstInputIterator& other) const { return !Equals(other); }

  protected:
    T* current_;
};

namespace Data::Sqlite {

// Open flags as SQLite numbers them.
inline constexpr std::int32_t kOpenReadOnly = 0x1;
inline constexpr std::int32_t kOpenReadWrite = 0x2;
inline constexpr std::int32_t kOpenCreate = 0x4;
// Or-ed into every open: no connection shares a page cache with another.
inline constexpr std::int32_t kOpenPrivateCache = 0x40000;

// How long a statement waits for another connection's lock before it fails with
// SQLITE_BUSY, unless the Connection is given another time.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// A failure of SQLite or of this layer. ResultCode is SQLite's (primary or extended)
// result code, 0 for an error of this layer alone.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message), resultCode_(0) {}
    // The text is SQLite's generic text for the code, a blank, then the detail.
    static Error FromResultCode(std::int32_t resultCode, std::string_view detail);

    std::int32_t ResultCode() const noexcept { return resultCode_; }

  private:
    Error(const std::string& message, std::int32_t resultCode)
        : std::runtime_error(message), resultCode_(resultCode) {}
    std::int32_t resultCode_;
};

enum class ParameterType : std::int32_t {
    Bool = 0,
    Int32 = 1,
    Int64 = 2,
    Double = 3,
    String = 4,
    WString = 5
};

struct Parameter {
    std::u16string Name;  // exactly as in the SQL text, prefix included ("@id")
    ParameterType Type = ParameterType::Int64;
    union {
        bool Bool;
        std::int32_t Int32;
        std::int64_t Int64;
        double Double;
    } Value{};
    std::string Narrow;   // String: UTF-8 bytes
    std::u16string Wide;  // WString
};

// A connection to one database file; a value type whose copies share the handle, which
// is closed with the last copy (sqlite3_close_v2: a statement still alive keeps the file
// open until it is finalized).
class Connection {
  public:
    // Opens `path` with `openFlags` (kOpenReadOnly, kOpenReadWrite, or kOpenReadWrite |
    // kOpenCreate) or-ed with kOpenPrivateCache and sets the busy time-out. Throws Error
    // (with the path as detail) when the file cannot be opened; nothing is left open then.
    Connection(std::u16string path, std::int32_t openFlags,
               std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);

    // One statement each, run as Command would run it.
    std::uint32_t ExecuteNonQuery(std::u16string_view sql) const;
    std::int32_t ExecuteScalarInt32(std::u16string_view sql) const;
    std::int64_t ExecuteScalarInt64(std::u16string_view sql) const;
    bool ExecuteScalarBool(std::u16string_view sql) const;
    std::u16string ExecuteScalarString(std::u16string_view sql) const;

    // True when the file at Path() is no longer the one this connection opened (deleted,
    // renamed or replaced): a kept connection would then read and write a file nobody
    // else sees. One stat of the path.
    bool FileMoved() const;
    // The file's commit counter as its header stands now, read without a lock: any commit
    // of any connection changes it. None where it cannot tell: the header cannot be read,
    // or the file is in WAL mode (whose commits leave the header as it was). One read.
    std::optional<std::uint32_t> CommitCount() const;
    // True while a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
    bool InTransaction() const noexcept;

    const std::u16string& Path() const noexcept { return path_; }
    std::int32_t OpenFlags() const noexcept { return openFlags_; }
    std::int32_t ExtraFlags() const noexcept { return kOpenPrivateCache; }
    sqlite3* Handle() const noexcept { return handle_.get(); }

  private:
    std::shared_ptr<sqlite3> handle_;
    std::u16string path_;
    std::int32_t openFlags_;
};

class DataRow;

// Reads one column of the row its statement stands on. Valid until the iterator that made
// the row advances. Every getter answers 0, false or the empty text for SQL NULL; other
// storage classes convert by SQLite's own rules.
class DataValue {
  public:
    DataValue(std::shared_ptr<sqlite3_stmt> statement, std::int32_t column)
        : statement_(std::move(statement)), column_(column) {}

    bool IsNull() const;
    std::int32_t GetInt32() const;  // the low 32 bits of a stored 64-bit integer
    std::int64_t GetInt64() const;
    bool GetBoolean() const;  // true when the low 32 bits are not 0
    std::u16string GetString() const;
    std::string GetUtf8() const;  // the column's bytes as stored

  private:
    std::shared_ptr<sqlite3_stmt> statement_;
    std::int32_t column_;
};

// The row a statement stands on; values are read, never copied.
class DataRow {
  public:
    explicit DataRow(std::shared_ptr<sqlite3_stmt> statement);

    std::size_t ColumnCount() const noexcept { return columnCount_; }
    // The 0-based index of the column of exactly that name (case matters); throws Error
    // "invalid column name '<name>'" when there is none.
    std::int32_t GetColumnIndex(std::u16string_view name) const;
    // The same for a name given as UTF-8.
    std::int32_t GetColumnIndex(std::string_view utf8Name) const;
    DataValue operator[](std::u16string_view name) const {
        return DataValue(statement_, GetColumnIndex(name));
    }
    DataValue operator[](std::string_view utf8Name) const {
        return DataValue(statement_, GetColumnIndex(utf8Name));
    }
    DataValue operator[](std::int32_t column) const { return DataValue(statement_, column); }

  private:
    std::shared_ptr<sqlite3_stmt> statement_;
    std::size_t columnCount_;
};

// A prepared, bound, not yet stepped statement. begin() steps once; the loop
// `for (const DataRow& row : reader)` visits every row. A step that fails throws Error,
// so a loop never yields rows that are not there and never runs without end.
class DataReader {
  public:
    class const_iterator : public ConstInputIterator<DataRow> {
      public:
        const_iterator(std::shared_ptr<sqlite3_stmt> statement, bool isEnd);

        bool Equals(const ConstInputIterator<DataRow>& other) const override;
        void Next() override;

        const_iterator& operator++() {
            Next();
            return *this;
        }

      private:
        void Step();

        std::shared_ptr<sqlite3_stmt> statement_;
        std::shared_ptr<DataRow> row_;
        bool isEnd_;
    };

    explicit DataReader(std::shared_ptr<sqlite3_stmt> statement)
        : statement_(std::move(statement)) {}

    const_iterator begin() const { return const_iterator(statement_, false); }
    const_iterator end() const { return const_iterator(statement_, true); }

  private:
    std::shared_ptr<sqlite3_stmt> statement_;
};

// A SQL text and its named parameters on a connection it shares. Parameters are bound by
// exact name (prefix and case included); a name the statement lacks is skipped and a
// statement parameter that nothing names stays NULL.
class Command {
  public:
    Command(Connection connection, std::u16string text)
        : connection_(std::move(connection)), text_(std::move(text)) {}

    Command& AddParameterBool(std::u16string name, const bool& value);
    Command& AddParameterInt32(std::u16string name, std::int32_t value);
    Command& AddParameterInt64(std::u16string name, std::int64_t value);
    Command& AddParameterDouble(std::u16string name, double value);
    Command& AddParameterString(std::u16string name, std::string utf8);
    Command& AddParameterText(std::u16string name, std::u16string value);

    // Prepares the text afresh. Throws Error when it cannot be prepared. A text that holds
    // no statement (blank or a comment) gives a null statement, which runs as nothing.
    std::shared_ptr<sqlite3_stmt> Prepare() const;
    // Binds the parameter list; throws Error when SQLite refuses a value.
    void BindParameters(sqlite3_stmt* statement) const;

    // Runs the first statement of the text to its first row or its end. Returns 0 for a
    // statement that does not write, else the number of rows it changed. Throws Error when
    // the step fails.
    std::uint32_t ExecuteNonQuery() const;
    // The same with the text's statement already prepared (Prepare() of a command of this
    // text), which is reset afterwards for its next run: a statement run for many rows is
    // parsed once.
    std::uint32_t ExecuteNonQuery(sqlite3_stmt* prepared) const;
    DataReader ExecuteReader() const;
    // Column 0 of the first row; 0, false or the empty text when there is no row.
    std::int32_t ExecuteScalarInt32() const;
    std::int64_t ExecuteScalarInt64() const;
    bool ExecuteScalarBool() const;
    std::u16string ExecuteScalarString() const;

    const Connection& GetConnection() const noexcept { return connection_; }
    const std::u16string& Text() const noexcept { return text_; }
    const std::vector<Parameter>& Parameters() const noexcept { return parameters_; }

  private:
    template <typename Read>
    auto ExecuteScalar(Read read) const;

    Connection connection_;
    std::u16string text_;
    std::vector<Parameter> parameters_;
};

// One step of `statement`: true when it reports the end (SQLITE_DONE); a failing step
// throws Error.
bool StepIsDone(sqlite3_stmt* statement);

}  // namespace Data::Sqlite
}  // namespace Kestrin
