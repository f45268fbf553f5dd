#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "server/foundation/sqlite/SqLiteException.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using QorMisc::SQLiteDatabase;
using QorMisc::SqLiteException;

namespace {

// The first line of the exception's message (the text before the type lines).
std::string Text(const std::exception& e) {
  const std::string what = e.what();
  return what.substr(0, what.find('\n'));
}

class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.OpenDatabase();
    database_.ExecuteNonQuery("CREATE TABLE t (Id INTEGER PRIMARY KEY, Name TEXT, Value, Data BLOB);");
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    database_.ExecuteQuery("SELECT Name FROM t ORDER BY Id", [&](sqlite3_stmt* row) {
      const auto* text = sqlite3_column_text(row, 0);
      names.emplace_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
    });
    return names;
  }

  SQLiteDatabase database_{":memory:"};
};

}  // namespace

TEST_F(SQLiteDatabaseTest, BoundTextIsStoredLiterallyAndNeverRunsAsSql) {
  const std::vector<std::string> names = {"plain", "it's", "x'); DROP TABLE t; --", "\"quoted\" ; --", ""};
  for (const auto& name : names) database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES (?);", {name});
  EXPECT_EQ(Names(), names);
}

TEST_F(SQLiteDatabaseTest, ValuesOfEveryKindRoundTrip) {
  const uint64_t bigUnsigned = std::numeric_limits<uint64_t>::max() - 5;
  database_.ExecuteNonQuery("INSERT INTO t (Id, Name, Value, Data) VALUES (?, ?, ?, ?);",
                            {1, nullptr, bigUnsigned, QorMisc::SQLiteValue::Blob{{0, 1, 2, 0}}});
  database_.ExecuteNonQuery("INSERT INTO t (Id, Name, Value, Data) VALUES (?, ?, ?, ?);",
                            {2, std::string_view("view"), 2.5, QorMisc::SQLiteValue::Blob{}});
  std::vector<std::string> rows;
  database_.ExecuteQuery("SELECT Id, Name, Value, Data FROM t WHERE Id >= ? ORDER BY Id", {1}, [&](sqlite3_stmt* row) {
    std::string line = std::to_string(sqlite3_column_int64(row, 0)) + "|" +
                       std::to_string(sqlite3_column_type(row, 1)) + "|" +
                       std::to_string(sqlite3_column_type(row, 3)) + ":" + std::to_string(sqlite3_column_bytes(row, 3));
    rows.push_back(line);
    if (sqlite3_column_int64(row, 0) == 1) {
      EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(row, 2)), bigUnsigned);
    } else {
      EXPECT_EQ(sqlite3_column_double(row, 2), 2.5);
    }
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"1|5|4:4", "2|3|4:0"}));  // 5 null, 3 text, 4 blob
}

TEST_F(SQLiteDatabaseTest, ARowFromExecuteNonQueryIsAFailureAndTheStatementIsFinalized) {
  database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES ('a');");
  try {
    database_.ExecuteNonQuery("SELECT * FROM t;");
    FAIL() << "a row counted as completion";
  } catch (const SqLiteException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorSQLiteError);
    EXPECT_EQ(Text(e).rfind("SQLite function sqlite3_step failed: ", 0), 0u) << Text(e);
    EXPECT_EQ(e.GetSqLiteErrorCode(), SQLITE_ROW);
  }
  // A statement left stepping would keep the table locked.
  EXPECT_NO_THROW(database_.ExecuteNonQuery("DROP TABLE t;"));
}

TEST_F(SQLiteDatabaseTest, SyntaxErrorsNameThePrepareCall) {
  try {
    database_.ExecuteNonQuery("SELEC nothing");
    FAIL();
  } catch (const SqLiteException& e) {
    EXPECT_EQ(Text(e),
              "SQLite function sqlite3_prepare_v2 failed: near \"SELEC\": syntax error. Error code: 1. Extended error "
              "code: 1.");
    auto copy = QorMisc::ToQorException(std::current_exception());
    EXPECT_NE(dynamic_cast<SqLiteException*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SqLiteException&>(*copy).GetSqLiteErrorCode(), 1);
  }
}

TEST_F(SQLiteDatabaseTest, QueriesCallBackPerRowAndStopOnACallbackError) {
  int calls = 0;
  database_.ExecuteQuery("SELECT * FROM t", [&](sqlite3_stmt*) { ++calls; });
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 3; ++i) database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES (?);", {i});
  EXPECT_THROW(database_.ExecuteQuery("SELECT * FROM t",
                                      [&](sqlite3_stmt*) {
                                        ++calls;
                                        throw std::runtime_error("stop");
                                      }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_NO_THROW(database_.ExecuteNonQuery("DROP TABLE t;"));
}

TEST_F(SQLiteDatabaseTest, ParameterCountMustMatch) {
  EXPECT_THROW(database_.ExecuteNonQuery("INSERT INTO t (Name, Value) VALUES (?, ?);", {"one"}),
               QorMisc::InvalidOperationException);
  EXPECT_THROW(database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES ('x');", {"extra"}),
               QorMisc::InvalidOperationException);
  EXPECT_TRUE(Names().empty());
}

TEST_F(SQLiteDatabaseTest, AFailedStepIsReportedOnceNotAgainByFinalize) {
  // A failed event insert must not produce an error record of its own: with the
  // event log as a sink, that record would become the next failing insert.
  QorTest::LogCapture log;
  database_.ExecuteNonQuery("INSERT INTO t (Id) VALUES (1);");
  EXPECT_THROW(database_.ExecuteNonQuery("INSERT INTO t (Id) VALUES (1);"), SqLiteException);  // constraint
  EXPECT_TRUE(log.Find("sqlite3_finalize").empty());
}

TEST(SQLiteDatabase, OpeningCreatesDirectoriesAndReopeningKeepsTheData) {
  QorTest::TempDirectory dir;
  const std::string path = (dir / "a" / "b" / "db.sqlite").string();
  {
    SQLiteDatabase database(path);
    database.OpenDatabase();
    database.ExecuteNonQuery("CREATE TABLE t (x);");
    database.ExecuteNonQuery("INSERT INTO t VALUES (?);", {42});
    database.CloseDatabase();
    database.CloseDatabase();  // silent
    EXPECT_FALSE(database.IsOpen());
  }
  SQLiteDatabase database(path);
  database.OpenDatabase();
  int64_t value = 0;
  database.ExecuteQuery("SELECT x FROM t", [&](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
  EXPECT_EQ(value, 42);
}

TEST(SQLiteDatabase, InMemoryLeavesNothingOnDisk) {
  SQLiteDatabase database(":memory:");
  database.OpenDatabase();
  database.ExecuteNonQuery("CREATE TABLE t (x);");
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

// The failure names the file: a server opens several databases at start, and
// SQLite's own text does not say which one it could not open.
TEST(SQLiteDatabase, AFailedOpenThrowsItsOwnErrorNamingTheFileAndLeavesNoConnection) {
  QorTest::TempDirectory dir;
  SQLiteDatabase database(dir.Path().string());  // a directory is no database
  try {
    database.OpenDatabase();
    FAIL();
  } catch (const SqLiteException& e) {
    EXPECT_EQ(
        Text(e).rfind(
            "SQLite function sqlite3_open_v2 failed for " + dir.Path().string() + ": unable to open database file.", 0),
        0u)
        << Text(e);
    EXPECT_EQ(e.GetSqLiteErrorCode(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(database.IsOpen());
  EXPECT_THROW(database.ExecuteNonQuery("SELECT 1"), QorMisc::InvalidOperationException);
}

// A transaction keeps everything its body ran in one commit, or nothing when
// the body fails; a statement outside one is its own commit.
TEST_F(SQLiteDatabaseTest, ATransactionIsOneCommitOrNothing) {
  const uint64_t start = database_.GetCommitCount();
  database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES ('alone');");
  EXPECT_EQ(database_.GetCommitCount(), start + 1);

  database_.RunInTransaction([&] {
    auto insert = database_.Prepare("INSERT INTO t (Name) VALUES (?);");
    for (const char* name : {"a", "b", "c"}) {
      insert.Reset();
      insert.Bind({name});
      database_.StepUntilDone(insert);
    }
  });
  EXPECT_EQ(database_.GetCommitCount(), start + 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alone", "a", "b", "c"}));

  EXPECT_THROW(database_.RunInTransaction([&] {
    database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES ('lost');");
    database_.ExecuteNonQuery("INSERT INTO t (Id, Name) VALUES (1, 'duplicate id');");
  }),
               SqLiteException);
  EXPECT_EQ(database_.GetCommitCount(), start + 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alone", "a", "b", "c"}));
  // The connection is out of the transaction again.
  database_.ExecuteNonQuery("INSERT INTO t (Name) VALUES ('after');");
  EXPECT_EQ(Names().back(), "after");
}

namespace {

// The default VFS with its deletes recorded: the name and whether SQLite asked
// for the deletion to be synced into the directory. Installed as the default
// for the life of the object, so a database opened meanwhile goes through it.
class DeleteRecordingVfs {
 public:
  DeleteRecordingVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "qor-delete-recording";
    vfs_.pNext = nullptr;
    vfs_.xDelete = &Delete;
    current_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DeleteRecordingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    current_ = nullptr;
  }
  DeleteRecordingVfs(const DeleteRecordingVfs&) = delete;
  DeleteRecordingVfs& operator=(const DeleteRecordingVfs&) = delete;

  struct Deletion {
    std::string name;
    bool synced;
  };
  std::vector<Deletion> deletions;

 private:
  static int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
    current_->deletions.push_back({name, syncDirectory != 0});
    return current_->base_->xDelete(current_->base_, name, syncDirectory);
  }

  static inline DeleteRecordingVfs* current_ = nullptr;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace

// In a rollback-journal database a commit ends by deleting the journal. Until
// that deletion reaches the disk, a power loss brings the journal back, and
// the next open rolls the reported commit back out of the database. Each
// commit statement and transaction must therefore sync the deletion.
TEST(SQLiteDatabase, ACommitSyncsTheDeletionOfItsRollbackJournal) {
  QorTest::TempDirectory dir;
  const std::string path = (dir / "db.sqlite").string();
  DeleteRecordingVfs vfs;
  SQLiteDatabase database(path);
  database.OpenDatabase();
  database.ExecuteNonQuery("CREATE TABLE t (x);");
  database.ExecuteNonQuery("INSERT INTO t VALUES (?);", {1});
  database.RunInTransaction([&] { database.ExecuteNonQuery("INSERT INTO t VALUES (?);", {2}); });
  database.CloseDatabase();

  size_t journals = 0;
  for (const auto& deletion : vfs.deletions) {
    if (deletion.name != path + "-journal") continue;
    ++journals;
    EXPECT_TRUE(deletion.synced) << "commit " << journals << " left the deletion of its journal unsynced";
  }
  EXPECT_EQ(journals, 3u) << "one journal per commit";
}
