#include "velnor/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/text.h"

namespace {

using namespace Kestrin::Data::Sqlite;
namespace fs = std::filesystem;

constexpr std::int32_t kCreate = kOpenReadWrite | kOpenCreate;

class SqliteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sqlite_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        db_ = std::make_unique<Connection>(PathOf("t.db"), kCreate);
        db_->ExecuteNonQuery(u"CREATE TABLE T (Id INTEGER, Name TEXT NOT NULL, Flag INTEGER)");
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }
    std::u16string PathOf(const char* name) const {
        return platform::FromUtf8((dir_ / name).string());
    }

    fs::path dir_;
    std::unique_ptr<Connection> db_;
};

TEST_F(SqliteTest, ParametersBindByExactNameOnly) {
    // An unknown name is skipped; a name that differs in case binds nothing, so the
    // column stays NULL.
    Command(*db_, u"INSERT INTO T (Id, Name, Flag) VALUES(@id, @name, @flag)")
        .AddParameterInt32(u"@id", 1)
        .AddParameterText(u"@name", u"a")
        .AddParameterInt32(u"@Flag", 7)
        .AddParameterInt32(u"@absent", 9)
        .ExecuteNonQuery();
    DataReader reader = Command(*db_, u"SELECT * FROM T").ExecuteReader();
    int rows = 0;
    for (const DataRow& row : reader) {
        ++rows;
        EXPECT_EQ(row[u"Id"].GetInt32(), 1);
        EXPECT_TRUE(row[u"Flag"].IsNull());
    }
    EXPECT_EQ(rows, 1);
}

TEST_F(SqliteTest, ExecuteNonQueryCountsChangedRowsAndRaisesOnFailedStep) {
    EXPECT_EQ(db_->ExecuteNonQuery(u"INSERT INTO T (Id, Name) VALUES(1, 'a'), (2, 'b')"), 2u);
    EXPECT_EQ(db_->ExecuteNonQuery(u"SELECT * FROM T"), 0u);
    EXPECT_EQ(db_->ExecuteNonQuery(u"UPDATE T SET Flag=1 WHERE Id=99"), 0u);
    EXPECT_EQ(db_->ExecuteNonQuery(u"  "), 0u);
    try {
        db_->ExecuteNonQuery(u"INSERT INTO T (Id) VALUES(3)");
        FAIL() << "a NOT NULL violation must raise";
    } catch (const Error& e) {
        EXPECT_EQ(e.ResultCode(), SQLITE_CONSTRAINT);
    }
    EXPECT_EQ(db_->ExecuteScalarInt32(u"SELECT COUNT(*) FROM T"), 2);
}

TEST_F(SqliteTest, APreparedStatementRunsOncePerRowAndSurvivesAFailedRow) {
    const Command text(*db_, u"INSERT INTO T (Id, Name) VALUES(@id, @name)");
    const std::shared_ptr<sqlite3_stmt> statement = text.Prepare();
    EXPECT_EQ(Command(*db_, text.Text()).AddParameterInt32(u"@id", 1).AddParameterString(u"@name", "a")
                  .ExecuteNonQuery(statement.get()),
              1u);
    // The name is not bound again: the previous row's value must not stay behind.
    EXPECT_THROW(Command(*db_, text.Text()).AddParameterInt32(u"@id", 2).ExecuteNonQuery(statement.get()),
                 Error);
    EXPECT_EQ(Command(*db_, text.Text()).AddParameterInt32(u"@id", 3).AddParameterString(u"@name", "c")
                  .ExecuteNonQuery(statement.get()),
              1u);
    EXPECT_EQ(db_->ExecuteScalarString(u"SELECT group_concat(Id || Name, ',') FROM T"), u"1a,3c");
}

TEST_F(SqliteTest, ScalarQueriesTakeColumnZeroOfTheFirstRow) {
    db_->ExecuteNonQuery(u"INSERT INTO T (Id, Name) VALUES(5, 'x'), (NULL, 'n'), (6, 'x')");
    EXPECT_EQ(db_->ExecuteScalarInt32(u"SELECT * FROM T WHERE Name='x'"), 5);
    EXPECT_EQ(db_->ExecuteScalarInt32(u"SELECT * FROM T WHERE Name='none'"), 0);
    EXPECT_EQ(db_->ExecuteScalarInt64(u"SELECT * FROM T WHERE Name='n'"), 0);
    EXPECT_EQ(db_->ExecuteScalarString(u"SELECT Name FROM T WHERE Id=6"), u"x");
    EXPECT_EQ(db_->ExecuteScalarString(u"SELECT Name FROM T WHERE Id=7"), u"");
    EXPECT_FALSE(db_->ExecuteScalarBool(u"SELECT Flag FROM T"));
}

TEST_F(SqliteTest, ValuesReadByTheirRules) {
    struct Case {
        const char16_t* literal;
        std::int32_t int32;
        std::int64_t int64;
        bool boolean;
        std::u16string text;
        bool isNull;
    } cases[] = {
        {u"4294967296", 0, 4294967296LL, false, u"4294967296", false},  // only low 32 bits count
        {u"4294967297", 1, 4294967297LL, true, u"4294967297", false},
        {u"2", 2, 2, true, u"2", false},
        {u"NULL", 0, 0, false, u"", true},
        {u"''", 0, 0, false, u"", false},
    };
    for (const Case& c : cases) {
        DataReader reader =
            Command(*db_, std::u16string(u"SELECT ") + c.literal + u" AS V").ExecuteReader();
        auto it = reader.begin();
        ASSERT_NE(it, reader.end());
        DataValue v = (*it)[u"V"];
        EXPECT_EQ(v.GetInt32(), c.int32) << platform::ToUtf8(c.literal);
        EXPECT_EQ(v.GetInt64(), c.int64) << platform::ToUtf8(c.literal);
        EXPECT_EQ(v.GetBoolean(), c.boolean) << platform::ToUtf8(c.literal);
        EXPECT_EQ(v.GetString(), c.text) << platform::ToUtf8(c.literal);
        EXPECT_EQ(v.IsNull(), c.isNull) << platform::ToUtf8(c.literal);
    }
}

TEST_F(SqliteTest, TextsRoundTripIncludingLoneSurrogates) {
    const std::u16string texts[] = {u"",
                                    u"plain",
                                    u"\u00e9\u4e2d\U0001F600",
                                    std::u16string(u"lone \xD800 high"),
                                    std::u16string(u"lone \xDC00 low"),
                                    std::u16string(u"\xDFFF")};
    for (const std::u16string& text : texts) {
        db_->ExecuteNonQuery(u"DELETE FROM T");
        Command(*db_, u"INSERT INTO T (Name) VALUES(@name)")
            .AddParameterText(u"@name", text)
            .ExecuteNonQuery();
        EXPECT_EQ(db_->ExecuteScalarString(u"SELECT Name FROM T"), text);
        // The text also finds its row by equality.
        EXPECT_EQ(Command(*db_, u"SELECT COUNT(*) FROM T WHERE Name=@name")
                      .AddParameterText(u"@name", text)
                      .ExecuteScalarInt32(),
                  1);
    }
    Command(*db_, u"INSERT INTO T (Name) VALUES(@n)")
        .AddParameterString(u"@n", "utf8 \xC3\xA9")
        .ExecuteNonQuery();
    EXPECT_EQ(db_->ExecuteScalarString(u"SELECT Name FROM T WHERE Name LIKE 'utf8%'"),
              u"utf8 \u00e9");
}

TEST_F(SqliteTest, ColumnNamesMatchExactly) {
    db_->ExecuteNonQuery(u"INSERT INTO T (Id, Name) VALUES(1, 'a')");
    DataReader reader = Command(*db_, u"SELECT * FROM T").ExecuteReader();
    auto it = reader.begin();
    ASSERT_NE(it, reader.end());
    EXPECT_EQ((*it).GetColumnIndex(u"Name"), 1);
    EXPECT_EQ((*it).ColumnCount(), 3u);
    try {
        (*it)[u"id"];
        FAIL() << "a column name in other case must not match";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid column name 'id'");
        EXPECT_EQ(e.ResultCode(), 0);
    }
}

TEST_F(SqliteTest, IteratorVisitsEveryRowOnceAndEndsEqualToEnd) {
    db_->ExecuteNonQuery(u"INSERT INTO T (Id, Name) VALUES(1, 'a'), (2, 'b'), (3, 'c')");
    DataReader reader = Command(*db_, u"SELECT Id FROM T ORDER BY Id").ExecuteReader();
    std::int64_t sum = 0;
    auto it = reader.begin();
    for (; it != reader.end(); ++it) sum += (*it)[0].GetInt64();
    EXPECT_EQ(sum, 6);
    ++it;  // past the end stays at the end
    EXPECT_EQ(it, reader.end());
}

TEST_F(SqliteTest, OpeningFailsWithoutCreateAndCreatesWithIt) {
    for (std::int32_t flags : {kOpenReadOnly, kOpenReadWrite}) {
        try {
            Connection(PathOf("missing.db"), flags);
            FAIL() << "opening a missing file must raise";
        } catch (const Error& e) {
            EXPECT_EQ(e.ResultCode(), SQLITE_CANTOPEN);
            EXPECT_NE(std::string(e.what()).find("missing.db"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
    Connection(PathOf("missing.db"), kCreate);
    EXPECT_TRUE(fs::exists(dir_ / "missing.db"));
}

TEST_F(SqliteTest, PrepareAndReadOnlyFailuresRaise) {
    EXPECT_THROW(db_->ExecuteNonQuery(u"SELEC 1"), Error);
    EXPECT_THROW(db_->ExecuteNonQuery(u"SELECT * FROM Missing"), Error);
    Connection readOnly(PathOf("t.db"), kOpenReadOnly);
    try {
        readOnly.ExecuteNonQuery(u"INSERT INTO T (Name) VALUES('x')");
        FAIL() << "a write on a read-only connection must raise";
    } catch (const Error& e) {
        EXPECT_EQ(e.ResultCode(), SQLITE_READONLY);
    }
}

TEST_F(SqliteTest, WriteFailsAfterBusyTimeoutWhileAnotherConnectionHoldsTheLock) {
    Connection holder(PathOf("t.db"), kOpenReadWrite);
    holder.ExecuteNonQuery(u"BEGIN EXCLUSIVE");
    Connection writer(PathOf("t.db"), kOpenReadWrite, std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    try {
        writer.ExecuteNonQuery(u"INSERT INTO T (Name) VALUES('x')");
        FAIL() << "a write blocked by another connection must raise";
    } catch (const Error& e) {
        EXPECT_EQ(e.ResultCode(), SQLITE_BUSY);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    holder.ExecuteNonQuery(u"COMMIT");
    EXPECT_EQ(writer.ExecuteNonQuery(u"INSERT INTO T (Name) VALUES('x')"), 1u);
}

}  // namespace
