#include "server/foundation/sqlite/SqLiteException.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistryEmpty.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"
#include "server/simplefiles/tests/SQLitePowerLoss.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// Declarations, not a using-directive: the area's tests share unity batches,
// where QorCore::QorResourceLock would clash with ::QorResourceLock.
using QorCore::FileSystemObject;
using QorCore::FileSystemObjectsRegistryEmpty;
using QorCore::FileSystemObjectsRegistrySQLite;
using QorCore::FileSystemObjectType;
using QorCore::IFileSystemObject;

namespace {

// The default time of 0 suits removals, which match by name, and gives the ":0" ending in many
// expected rows.
FileSystemObject Datastore(const std::string& name, int64_t time = 0) {
  return {name, time, FileSystemObjectType::Datastore};
}
FileSystemObject SimpleFile(const std::string& name, int64_t time = 0) {
  return {name, time, FileSystemObjectType::SimpleFile};
}

// Exception text may carry more lines after the message. Without a newline, find gives npos and
// substr returns the whole text.
std::string FirstLine(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

// Rows of a query on the registry's file, read with a connection of our own.
std::vector<std::string> Query(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* connection = nullptr;
  // Opening read-only does not create a missing file, so a registry that wrote nothing fails here
  // instead of being read as an empty database.
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_exec(
      connection, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        // Columns are joined with "|" and a null value is spelled out, so a row of "table" and
        // null becomes "table|NULL". A nonzero return would make sqlite3_exec stop after this row.
        std::string row;
        for (int i = 0; i < columns; ++i) row += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(connection);
  return rows;
}

// Flattens entries to "type:name:time" in the order given, so whole lists can be compared at once.
// Datastore is 1 and SimpleFile is 2: Datastore("123", 1700000000) becomes "1:123:1700000000".
std::vector<std::string> Describe(const std::vector<std::shared_ptr<IFileSystemObject>>& objects) {
  std::vector<std::string> out;
  for (const auto& object : objects) {
    out.push_back(std::to_string(static_cast<int>(object->GetType())) + ":" + object->GetName() + ":" +
                  std::to_string(object->GetTime()));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's database.
class FileSystemObjectsRegistryTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, which is initialised from it.
  QorTest::TempDirectory directory_;
  // The fixture does not create "nested"; the registry has to make it. The extra level also keeps
  // the database and its log together, apart from the "after" directory that receives the state
  // left by a power loss.
  const std::filesystem::path path_ = directory_ / "nested" / "registry.db";
};

}  // namespace

TEST_F(FileSystemObjectsRegistryTest, CreatesItsSchemaAndKeepsRowsAcrossReopening) {
  {
    // The inner block closes this registry before the file is inspected and reopened.
    FileSystemObjectsRegistrySQLite registry(path_.string());
    EXPECT_TRUE(std::filesystem::exists(path_));
    registry.AddObject(Datastore("123", 1700000000));
    registry.AddObject(SimpleFile("17", 1600000000));
  }
  // SQLite compares these names byte by byte, which puts the two indexes between the two tables.
  EXPECT_EQ(Query(path_, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name;"),
            (std::vector<std::string>{"table|Datastores|Datastores", "index|IdxDsName|Datastores",
                                      "index|IdxSfName|SimpleFiles", "table|SimpleFiles|SimpleFiles"}));
  // SQLite keeps each statement's text without its "IF NOT EXISTS".
  EXPECT_EQ(Query(path_, "SELECT sql FROM sqlite_master ORDER BY rowid;"),
            (std::vector<std::string>{"CREATE TABLE Datastores ( Name CHAR(19), Time BIGINT )",
                                      "CREATE UNIQUE INDEX IdxDsName ON Datastores(Name)",
                                      "CREATE TABLE SimpleFiles ( Name CHAR(19), Time BIGINT )",
                                      "CREATE UNIQUE INDEX IdxSfName ON SimpleFiles(Name)"}));
  EXPECT_EQ(Query(path_, "SELECT name, type FROM pragma_table_info('Datastores');"),
            (std::vector<std::string>{"Name|CHAR(19)", "Time|BIGINT"}));
  EXPECT_EQ(Query(path_, "SELECT name, type FROM pragma_table_info('SimpleFiles');"),
            (std::vector<std::string>{"Name|CHAR(19)", "Time|BIGINT"}));
  // The column name is quoted because UNIQUE is an SQL keyword.
  EXPECT_EQ(Query(path_, "SELECT \"unique\" FROM pragma_index_list('Datastores');"), (std::vector<std::string>{"1"}));
  // The declared types set SQLite's affinity: CHAR keeps a name made of digits as text, and BIGINT
  // stores the time as an integer. Text matters for names, since "0123" and "123" must stay
  // different.
  EXPECT_EQ(Query(path_, "SELECT typeof(Name), typeof(Time) FROM Datastores;"),
            (std::vector<std::string>{"text|integer"}));

  FileSystemObjectsRegistrySQLite reopened(path_.string());
  EXPECT_EQ(Describe(reopened.GetAllObjects()), (std::vector<std::string>{"1:123:1700000000", "2:17:1600000000"}));
}

TEST_F(FileSystemObjectsRegistryTest, NamesAreUniquePerTable) {
  FileSystemObjectsRegistrySQLite registry(path_.string());
  registry.AddObject(Datastore("42", 1));
  try {
    // The time differs, but the unique index covers the name alone, so the insert fails. The first
    // row keeps its time of 1, as the check of "1:42:1" below shows.
    registry.AddObject(Datastore("42", 2));
    FAIL();
  } catch (const QorMisc::SqLiteException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorSQLiteError);
    EXPECT_EQ(e.GetSqLiteErrorCode(), SQLITE_CONSTRAINT);
  }
  registry.AddObject(SimpleFile("42", 3));  // the same name in the other table
  registry.AddObject(Datastore("7", 4));
  // Datastores first, in SQLite's order, then simple files.
  const auto all = Describe(registry.GetAllObjects());
  ASSERT_EQ(all.size(), 3u);
  // Compared as a set because the order within one table is not part of the contract; only the
  // simple file's place after both datastores is.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 2), (std::set<std::string>{"1:42:1", "1:7:4"}));
  EXPECT_EQ(all[2], "2:42:3");
  EXPECT_EQ(Describe(registry.GetDatastores()).size(), 2u);

  // The time here is 0 while the stored row has 1, so removal goes by name. The type selects the
  // table, which is why the simple file "42" remains.
  registry.RemoveObject(Datastore("42"));
  registry.RemoveObject(Datastore("not there"));  // no error
  EXPECT_EQ(Describe(registry.GetAllObjects()), (std::vector<std::string>{"1:7:4", "2:42:3"}));
}

TEST_F(FileSystemObjectsRegistryTest, FindDatastoreByDecimalId) {
  FileSystemObjectsRegistrySQLite registry(path_.string());
  registry.AddObject(Datastore("0", 10));
  // This is the largest 64-bit id and has 20 digits, one more than the column's CHAR(19). SQLite
  // does not enforce the declared length, so the name is stored whole.
  registry.AddObject(Datastore("18446744073709551615", 20));
  registry.AddObject(Datastore("0123", 30));  // leading zeros are another name
  auto zero = registry.FindDatastore(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->GetName(), "0");
  EXPECT_EQ(zero->GetTime(), 10);
  EXPECT_EQ(zero->GetType(), FileSystemObjectType::Datastore);
  EXPECT_EQ(registry.FindDatastore(UINT64_MAX)->GetTime(), 20);
  // The id is looked up as the decimal text "123", which does not match the stored "0123". A
  // missing datastore gives null, not an exception.
  EXPECT_EQ(registry.FindDatastore(123), nullptr);
  // Entries are the caller's own copies.
  auto copy = zero->Clone();
  EXPECT_EQ(copy->GetName(), "0");
  EXPECT_NE(copy.get(), zero.get());
}

TEST_F(FileSystemObjectsRegistryTest, NamesAreBoundNeverFormattedIntoTheStatement) {
  FileSystemObjectsRegistrySQLite registry(path_.string());
  // Each name would go wrong in its own way if pasted into SQL or a format string: a lone quote, a
  // quote that closes the literal and starts another statement, printf directives with a double
  // quote and a backslash, and UTF-8 bytes outside ASCII.
  const std::vector<std::string> names = {"it's", "x', 1); DROP TABLE Datastores; --", "%s%d\"\\", "\xc3\xa9t\xc3\xa9"};
  for (const auto& name : names) registry.AddObject(SimpleFile(name, 5));
  std::vector<std::string> stored;
  for (const auto& object : registry.GetAllObjects()) stored.push_back(object->GetName());
  // Multisets ignore the order of the rows but still notice one that is lost or stored twice.
  EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()),
            std::multiset<std::string>(names.begin(), names.end()));
  // Removal has to bind its names too: a name cut short or altered would leave its row behind and
  // fail the next check.
  for (const auto& name : names) registry.RemoveObject(SimpleFile(name));
  EXPECT_TRUE(registry.GetAllObjects().empty());
  EXPECT_NO_THROW(registry.GetDatastores());  // both tables are still there
}

TEST_F(FileSystemObjectsRegistryTest, AfterStopOnlyFlushAndStopWork) {
  FileSystemObjectsRegistrySQLite registry(path_.string());
  registry.AddObject(Datastore("1"));
  // The mark is taken while the registry still runs, because AddObjectUnsynced itself is refused
  // after Stop.
  const uint64_t unsynced = registry.AddObjectUnsynced(SimpleFile("u"));
  registry.Stop();
  // The closed database holds it durably: nothing left to make durable.
  EXPECT_NO_THROW(registry.MakeDurable(unsynced));
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"AddObject", [&] { registry.AddObject(Datastore("2")); }},
      {"AddObjectUnsynced", [&] { registry.AddObjectUnsynced(Datastore("2")); }},
      {"RemoveObject", [&] { registry.RemoveObject(Datastore("1")); }},
      {"GetAllObjects", [&] { registry.GetAllObjects(); }},
      {"GetDatastores", [&] { registry.GetDatastores(); }},
      {"FindDatastore", [&] { registry.FindDatastore(1); }},
  };
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      // Reached only when the operation returned normally, which a stopped registry must not
      // allow. ADD_FAILURE lets the loop go on to the remaining operations.
      ADD_FAILURE() << name;
    } catch (const QorMisc::InvalidOperationException& e) {
      EXPECT_EQ(FirstLine(e), "Cannot operate since stop has been requested") << name;
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorInvalidOperation);
    }
  }
  EXPECT_NO_THROW(registry.Flush());
  EXPECT_NO_THROW(registry.Stop());
  // The type is checked first.
  try {
    // The registry is already stopped, so both checks would refuse this call. The message tells
    // which of them ran first.
    registry.AddObject(FileSystemObject("3", 0, static_cast<FileSystemObjectType>(3)));
    FAIL();
  } catch (const QorMisc::InvalidOperationException& e) {
    EXPECT_EQ(FirstLine(e), "Unknown file system object type");
  }
}

TEST_F(FileSystemObjectsRegistryTest, ConcurrentWritersShareCommitsButEachGetsItsOwnOutcome) {
  FileSystemObjectsRegistrySQLite registry(path_.string());
  std::atomic<int> duplicates{0};
  std::atomic<int> notVisible{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Writers get separate ranges, so these names do not collide: writer 2 at step 5 adds
        // "205", and its range ends at "224".
        const std::string name = std::to_string(t * 100 + i);
        registry.AddObject(Datastore(name, i));
        // Committed when the add returns: another connection sees it.
        if (i % 8 == 0 &&
            Query(path_, "SELECT Name FROM Datastores WHERE Name = '" + name + "';") != std::vector<std::string>{name}) {
          ++notVisible;
        }
        registry.GetDatastores();
        // Every writer also adds the same name once: a failing statement
        // fails its own caller, never the others sharing its commit.
        if (i == 12) {
          try {
            // Four writers try this name and the unique index admits one, so the other three count
            // a duplicate. The exception is caught here because one escaping a thread function
            // would terminate the process.
            registry.AddObject(Datastore("shared", t));
          } catch (const QorMisc::SqLiteException& e) {
            if (e.GetSqLiteErrorCode() == SQLITE_CONSTRAINT) ++duplicates;
          }
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(duplicates.load(), 3);
  EXPECT_EQ(notVisible.load(), 0);
  // Four writers with 25 names each make 100 rows, plus the single "shared" row. Removing that one
  // leaves the 100 counted after Stop.
  EXPECT_EQ(registry.GetDatastores().size(), 101u);
  registry.RemoveObject(Datastore("shared"));
  registry.Stop();
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM Datastores;"), std::vector<std::string>{"100"});
}

TEST_F(FileSystemObjectsRegistryTest, AnUnopenableDatabaseLeavesNoRegistry) {
  std::filesystem::create_directories(path_);  // a directory where the file should be
  try {
    // The constructor itself must throw, so a registry that could not open its database is never
    // available to a caller.
    FileSystemObjectsRegistrySQLite registry(path_.string());
    FAIL();
  } catch (const QorMisc::SqLiteException& e) {
    EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorSQLiteError);
  }
}

TEST_F(FileSystemObjectsRegistryTest, ARowLastsAPowerLossOnceASyncAfterItsCommitReturned) {
  // Declared before the registry so that it is in place when SQLite opens the database and still
  // exists when the registry closes it.
  QorSimpleFilesTest::SQLitePowerLoss power;
  const std::filesystem::path after = directory_ / "after";
  {
    FileSystemObjectsRegistrySQLite registry(path_.string());
    registry.AddObject(Datastore("1"));
    // A durable change's sync covers the unsynced rows committed before it.
    const uint64_t early = registry.AddObjectUnsynced(SimpleFile("early"));
    registry.AddObject(Datastore("2"));
    // The add of "2" has just synced the log, and "early" was committed before it.
    // MakeDurable(early) therefore has nothing to do and the count must stay the same.
    const size_t syncs = power.SyncCount();
    registry.MakeDurable(early);
    EXPECT_EQ(power.SyncCount(), syncs) << "a row a sync covered already is not synced again";
    const uint64_t made = registry.AddObjectUnsynced(SimpleFile("made"));
    // Marks grow with later commits, so a sync that covers one mark also covers the smaller ones.
    EXPECT_GT(made, early);
    registry.MakeDurable(made);
    const uint64_t flushed = registry.AddObjectUnsynced(SimpleFile("flushed"));
    EXPECT_GT(flushed, made);
    // Flush needs no mark: it makes durable what has been committed so far, here "flushed".
    registry.Flush();
    // Committed, found by reads, but never synced: the loss takes it.
    registry.AddObjectUnsynced(SimpleFile("late"));
    EXPECT_EQ(Describe(registry.GetAllObjects()).size(), 6u);
    // The loss is taken before Stop, since a clean close would make "late" durable as well. Of the
    // six rows visible now, five must come back.
    power.LoseTo(directory_ / "nested", after);
    registry.Stop();
  }
  FileSystemObjectsRegistrySQLite restarted((after / "registry.db").string());
  EXPECT_EQ(Describe(restarted.GetAllObjects()),
            (std::vector<std::string>{"1:1:0", "1:2:0", "2:early:0", "2:made:0", "2:flushed:0"}));
}

TEST_F(FileSystemObjectsRegistryTest, ConcurrentDurableAndUnsyncedChangesEachLastWhenTheirCallReturns) {
  QorSimpleFilesTest::SQLitePowerLoss power;
  const std::filesystem::path after = directory_ / "after";
  FileSystemObjectsRegistrySQLite registry(path_.string());
  std::mutex mutex;
  std::condition_variable grown;
  std::set<std::string> durable;
  std::atomic<bool> lost{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !lost.load(); ++i) {
        const std::string name = std::to_string(w) + "-" + std::to_string(i);
        if (w % 2 == 0) {
          registry.AddObject(Datastore(name));
        } else {
          // Odd writers split the change into a commit and a separate wait for durability; even
          // writers use the single durable call. Both kinds run at once and may share syncs.
          registry.MakeDurable(registry.AddObjectUnsynced(SimpleFile(name)));
        }
        std::lock_guard lock(mutex);
        // A call can return after the loss was captured, and its row may rightly be absent from
        // the copy. The flag is set under this same mutex, so such a row is not added to the set.
        if (lost.load()) return;
        durable.insert(std::to_string(w % 2 == 0 ? 1 : 2) + ":" + name + ":0");
        grown.notify_all();
      }
    });
  }
  bool enough = false;
  {
    std::unique_lock lock(mutex);
    enough = grown.wait_for(lock, std::chrono::seconds(120), [&] { return durable.size() >= 200; });
    // The mutex stays held while the loss is captured. Each row already in the set had its call
    // return before that moment, and no row can join the set until the flag is up.
    power.LoseTo(directory_ / "nested", after);
    // Set even when the wait timed out, or the writers would never leave their loops.
    lost = true;
  }
  for (auto& writer : writers) writer.join();
  // Checked only after the joins, because returning from the test with joinable threads would
  // terminate the process.
  ASSERT_TRUE(enough);
  registry.Stop();
  FileSystemObjectsRegistrySQLite restarted((after / "registry.db").string());
  const auto found = Describe(restarted.GetAllObjects());
  const std::set<std::string> survived(found.begin(), found.end());
  // The check runs one way. The copy may hold more rows than the set, such as those whose calls
  // were still on their way back at the loss.
  for (const std::string& row : durable) EXPECT_EQ(survived.count(row), 1u) << row;
}

namespace {

// Holds the syncs of the registry's log, once armed, until released; counts
// those that began.
class HeldLogSyncs {
 public:
  explicit HeldLogSyncs(QorSimpleFilesTest::SQLitePowerLoss& power) : power_(power) {
    power_.BeforeSync([this](const std::string& path) {
      // Syncs of other files, such as the database itself, pass straight through. The length test
      // comes first because size() - 4 would wrap around for a shorter path.
      if (path.size() < 4 || path.compare(path.size() - 4, 4, "-wal") != 0) return;
      std::unique_lock lock(mutex_);
      // Syncs made while the registry opens are neither held nor counted until Arm is called.
      if (!armed_) return;
      // Each held sync takes the next number and waits until that many have been released. After
      // one Release, sync 1 goes on while sync 2 still waits for a second.
      const int number = ++begun_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= number; });
    });
  }
  // Waiting syncs are let go first, then the hook is removed because it captures this object.
  // Declared after the registry, this object is destroyed before it, so the syncs of closing do
  // not reach a dead hook.
  ~HeldLogSyncs() {
    ReleaseAll();
    power_.BeforeSync(nullptr);
  }
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // The count is a total since Arm, not a number of new syncs. A false result means the time ran
  // out.
  bool WaitBegun(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return begun_ >= count; });
  }
  int Begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    // Far above any number a test reaches, so later syncs are not held either.
    released_ = 1 << 30;
    changed_.notify_all();
  }

 private:
  // Not owned; it must outlive this object, whose destructor still uses it.
  QorSimpleFilesTest::SQLitePowerLoss& power_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // This flag and the two counters are read and written under mutex_, by the test's thread and by
  // the threads that sync.
  bool armed_ = false;
  int begun_ = 0;
  int released_ = 0;
};

}  // namespace

TEST_F(FileSystemObjectsRegistryTest, CommitsAndReadsGoOnWhileALogSyncRunsAndALaterDurableChangeWaitsForTheNextSync) {
  QorSimpleFilesTest::SQLitePowerLoss power;
  const std::filesystem::path after = directory_ / "after";
  FileSystemObjectsRegistrySQLite registry(path_.string());
  HeldLogSyncs held(power);
  held.Arm();
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    registry.AddObject(Datastore("1"));
    firstDone = true;
  });
  // From here the first sync is known to be running, so whatever commits below came too late to be
  // covered by it.
  ASSERT_TRUE(held.WaitBegun(1));

  // The sync is held: an unsynced add commits, and reads see it, without
  // waiting for it.
  auto unsynced = std::async(std::launch::async, [&] {
    const uint64_t mark = registry.AddObjectUnsynced(SimpleFile("a"));
    return std::make_pair(mark, Describe(registry.GetAllObjects()));
  });
  ASSERT_EQ(unsynced.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "an unsynced add waited for a sync";
  const auto [mark, seen] = unsynced.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1:0", "2:a:0"}));

  // Committed after the held sync began: neither returns with it.
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    registry.AddObject(Datastore("2"));
    secondDone = true;
  });
  std::atomic<bool> madeDurable{false};
  // Before C++20 a lambda cannot capture a structured binding directly, so the mark is copied into
  // a capture of its own.
  std::thread durable([&, mark = mark] {
    registry.MakeDurable(mark);
    madeDurable = true;
  });
  // Both committed before the held sync ends: the next one covers them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Two visible datastores mean that "2" is committed, though its caller still waits for a sync;
  // "a" was committed earlier. The deadline keeps a failure from hanging the loop.
  while (registry.GetDatastores().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.Release();
  first.join();
  EXPECT_TRUE(firstDone);
  // The second sync has begun but is held, so neither of the two waiting changes can have finished
  // yet.
  ASSERT_TRUE(held.WaitBegun(2));
  EXPECT_FALSE(secondDone);
  EXPECT_FALSE(madeDurable);
  // One sync serves both.
  held.ReleaseAll();
  second.join();
  durable.join();
  // Separate syncs for the second add and for MakeDurable would have made this 3.
  EXPECT_EQ(held.Begun(), 2);
  power.LoseTo(directory_ / "nested", after);
  registry.Stop();
  FileSystemObjectsRegistrySQLite restarted((after / "registry.db").string());
  EXPECT_EQ(Describe(restarted.GetAllObjects()), (std::vector<std::string>{"1:1:0", "1:2:0", "2:a:0"}));
}

TEST_F(FileSystemObjectsRegistryTest, AfterAFailedLogSyncNoChangeIsReportedDurableUntilARestartAndNoneReportedIsLost) {
  QorSimpleFilesTest::SQLitePowerLoss power;
  const std::filesystem::path after = directory_ / "after";
  FileSystemObjectsRegistrySQLite registry(path_.string());
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> durable;
  // Unsynced rows whose MakeDurable failed, by mark.
  std::map<uint64_t, std::string> failedMarks;
  int failures = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string name = std::to_string(w) + "-" + std::to_string(i);
        // Stays 0 until the unsynced add has returned, so the handler records only rows that were
        // committed and then failed to become durable.
        uint64_t mark = 0;
        try {
          if (w % 2 == 0) {
            registry.AddObject(Datastore(name));
          } else {
            mark = registry.AddObjectUnsynced(SimpleFile(name));
            registry.MakeDurable(mark);
          }
        } catch (const std::exception&) {
          std::lock_guard lock(mutex);
          ++failures;
          if (mark != 0) failedMarks[mark] = name;
          changed.notify_all();
          // Writers keep going after a failure, so that enough refused calls pile up for the wait
          // below.
          continue;
        }
        std::lock_guard lock(mutex);
        durable.insert(std::to_string(w % 2 == 0 ? 1 : 2) + ":" + name + ":0");
        changed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return durable.size() >= 60; }));
    // The failed syncs drop what they could not write.
    power.FailSyncs(true);
    // Asking for several failed marks as well ensures that some rows were committed without
    // becoming durable; they are tried again later.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return failures >= 30 && failedMarks.size() >= 3; }));
  }
  stop = true;
  for (auto& writer : writers) writer.join();
  // One failed sync can fail many callers, so the number of failures says little about the number
  // of syncs.
  EXPECT_GE(power.FailedSyncCount(), 1u);

  // The disk works again, but a sync would succeed without the dropped
  // frames, and recovery would stop at the first of them: nothing is
  // reported durable any more, and the caller hears why.
  power.FailSyncs(false);
  const size_t syncs = power.SyncCount();
  const std::string log = path_.string() + "-wal";
  const std::string expected = log + " cannot be made durable until the service restarts: a sync of it failed "
                                     "(fsync failed with 5 for " + log + ": Input/output error)";
  // Expects the change to be refused with the stored reason. If it returns normally, the row joins
  // the durable set, so the comparison after the restart covers it too. For a removal or a flush
  // the text is just a label.
  const auto durableAfter = [&](const std::string& row, const std::function<void()>& change) {
    try {
      change();
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_EQ(FirstLine(e), expected) << row;
      EXPECT_EQ(e.GetErrorCode(), QorDataStructs::QorFilesystemError) << row;
      return;
    }
    ADD_FAILURE() << row << " reported durable after the log failed";
    durable.insert(row);
  };
  durableAfter("1:later:0", [&] { registry.AddObject(Datastore("later")); });
  durableAfter("removed 0-0", [&] { registry.RemoveObject(Datastore("0-0")); });
  // Refused before their commit: nothing of them is left to read.
  const auto rows = Describe(registry.GetAllObjects());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "1:later:0"), 0);
  // An unsynced add still commits, and reads find it, but it is never made
  // durable; nor are the rows the failed syncs covered.
  const uint64_t unsynced = registry.AddObjectUnsynced(SimpleFile("unsynced"));
  EXPECT_GT(unsynced, 0u);
  durableAfter("2:unsynced:0", [&] { registry.MakeDurable(unsynced); });
  durableAfter("flushed", [&] { registry.Flush(); });
  for (const auto& [mark, name] : failedMarks) durableAfter("2:" + name + ":0", [&, mark = mark] {
    registry.MakeDurable(mark);
  });
  // The refusals above must come from the remembered failure, not from another attempt to sync the
  // log.
  EXPECT_EQ(power.SyncCount(), syncs) << "the failed log was synced again";
  power.LoseTo(directory_ / "nested", after);
  registry.Stop();
  // Closing cannot bring the dropped frames back either.
  durableAfter("2:unsynced:0 after stop", [&] { registry.MakeDurable(unsynced); });

  FileSystemObjectsRegistrySQLite restarted((after / "registry.db").string());
  const auto found = Describe(restarted.GetAllObjects());
  const std::set<std::string> survived(found.begin(), found.end());
  // Rows whose calls failed are left out of this check: they may or may not have reached the disk.
  for (const std::string& row : durable) EXPECT_EQ(survived.count(row), 1u) << row;
  // A restart trusts the log again.
  EXPECT_NO_THROW(restarted.AddObject(Datastore("restarted")));
}

TEST_F(FileSystemObjectsRegistryTest, ACheckpointWhoseLogSyncFailsEndsTheLogsDurabilityAndNoneRunsAfter) {
  QorSimpleFilesTest::SQLitePowerLoss power;
  const std::filesystem::path after = directory_ / "after";
  FileSystemObjectsRegistrySQLite registry(path_.string());
  registry.AddObject(Datastore("before"));
  // Unsynced adds sync nothing themselves: the only syncs are those of the
  // checkpoint their commits start once the log is long enough.
  power.FailSyncs(true);
  uint64_t mark = 0;
  // Stops at the first failed sync; the limit only ends the loop if no checkpoint starts. The add
  // whose commit triggered the checkpoint still returns a mark, since its own row was committed.
  for (int i = 0; i < 5000 && power.FailedSyncCount() == 0; ++i) {
    mark = registry.AddObjectUnsynced(SimpleFile("u" + std::to_string(i)));
  }
  ASSERT_EQ(power.FailedSyncCount(), 1u) << "no checkpoint ran";
  power.FailSyncs(false);
  const size_t syncs = power.SyncCount();
  // The log grows on, and no checkpoint copies it into the database file.
  for (int i = 0; i < 1000; ++i) registry.AddObjectUnsynced(SimpleFile("v" + std::to_string(i)));
  // The disk works again, so a checkpoint attempted during these thousand commits would show up in
  // the sync count.
  EXPECT_EQ(power.SyncCount(), syncs);
  EXPECT_EQ(power.FailedSyncCount(), 1u);

  const std::string log = path_.string() + "-wal";
  // The text names the checkpoint's fsync, which tells this cause apart from a failed sync made
  // for a durable change.
  const std::string expected = log + " cannot be made durable until the service restarts: a sync of it failed "
                                     "(checkpoint fsync failed with 5 for " + log + ": Input/output error)";
  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"add", [&] { registry.AddObject(Datastore("after")); }},
           {"make durable", [&] { registry.MakeDurable(mark); }},
           {"flush", [&] { registry.Flush(); }},
       }) {
    try {
      change();
      ADD_FAILURE() << what << " reported durable after the checkpoint failed";
    } catch (const QorMisc::FilesystemException& e) {
      EXPECT_EQ(FirstLine(e), expected) << what;
    }
  }
  EXPECT_EQ(power.SyncCount(), syncs);
  power.LoseTo(directory_ / "nested", after);
  // Neither Stop's checkpoint nor the close's copies the log.
  registry.Stop();
  EXPECT_EQ(power.SyncCount(), syncs);
  EXPECT_THROW(registry.MakeDurable(mark), QorMisc::FilesystemException);
  FileSystemObjectsRegistrySQLite restarted((after / "registry.db").string());
  const auto found = Describe(restarted.GetAllObjects());
  // Only "before" was reported durable, by an add that returned before syncs began to fail. The
  // "u" and "v" rows carry no such promise, so their fate is not checked.
  EXPECT_EQ(std::count(found.begin(), found.end(), "1:before:0"), 1);
}

TEST_F(FileSystemObjectsRegistryTest, CheckpointsKeepTheLogShortAndStopLeavesEveryCommittedRowInTheDatabaseFile) {
  {
    FileSystemObjectsRegistrySQLite registry(path_.string());
    // Each of these commits changes at least a table page and an index page, so together they
    // write well over 1000 frames and must trigger a checkpoint.
    for (int i = 0; i < 1500; ++i) registry.AddObjectUnsynced(SimpleFile("u" + std::to_string(i)));
    registry.AddObject(Datastore("last"));
    // 1000 frames of 4 KiB pages at most, and a few more of the commit that
    // crossed the line.
    EXPECT_LT(std::filesystem::file_size(path_.string() + "-wal"), 1100u * 4120u);
    registry.Stop();
  }
  // With the log gone, the two queries below can find the rows only in the database file itself.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + "-wal"));
  EXPECT_EQ(Query(path_, "SELECT COUNT(*) FROM SimpleFiles;"), std::vector<std::string>{"1500"});
  EXPECT_EQ(Query(path_, "SELECT Name FROM Datastores;"), std::vector<std::string>{"last"});
}

TEST(FileSystemObjectsRegistryEmptyTest, IgnoresWritesAndReturnsNothing) {
  FileSystemObjectsRegistryEmpty registry;
  registry.AddObject(Datastore("1"));
  registry.RemoveObject(SimpleFile("2"));
  // Unlike the SQLite registry, this one accepts an unknown type without throwing.
  registry.AddObject(FileSystemObject("3", 0, static_cast<FileSystemObjectType>(3)));
  EXPECT_TRUE(registry.GetAllObjects().empty());
  EXPECT_TRUE(registry.GetDatastores().empty());
  registry.Flush();
  registry.Stop();
  // A second Stop must be harmless here as well.
  registry.Stop();
}
