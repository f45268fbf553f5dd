#pragma once
// One SQLite connection to one database file, with statements run as prepared
// statements whose values are bound as parameters (SQLiteValue), never
// formatted into the SQL text.
//
// Thread safety: none of its own. The connection is opened in SQLite's
// no-mutex mode, so an owner serialises every call on it with a mutex of its
// own (GetCommitCount excepted). No busy handler is installed: a locked
// database surfaces as a step failure (SQLITE_BUSY).
//
// Errors: SqLiteException (code 41) for failed opens, prepares, binds and
// steps. Nothing stays prepared between calls: every call prepares, steps and
// finalizes its statement, also when it throws.

#include "server/foundation/sqlite/SQLiteQuery.h"
#include "server/foundation/sqlite/SQLiteValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace QorMisc {

class SQLiteDatabase {
 public:
  // Reads the current row's columns (sqlite3_column_*, columns from 0).
  using RowCallback = std::function<void(sqlite3_stmt*)>;

  // ":memory:" is an in-memory database. No connection yet.
  explicit SQLiteDatabase(std::string path);
  // Closes a connection the owner left open.
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

  // Creates the file's missing parent directories, each synced into its
  // parent (the filesystem library's error when a creation fails, a
  // FilesystemException when a sync does), and the file when it does not
  // exist, then opens it.
  // A failed open leaves no connection behind. A database on disk starts
  // with "PRAGMA synchronous=EXTRA": every commit is durable when it returns,
  // in a rollback journal mode the deletion of the journal included. An owner
  // that lowers it (a write-ahead log synced on its own) takes that over.
  void OpenDatabase();
  // Closes the connection; a failure is logged. Never throws; closing a
  // closed database does nothing.
  void CloseDatabase() noexcept;
  bool IsOpen() const { return connection_ != nullptr; }
  const std::string& GetPath() const { return path_; }

  // Runs one statement that returns no rows: a row is a failure
  // ("sqlite3_step" with SQLITE_ROW).
  void ExecuteNonQuery(const std::string& sql, const SQLiteParameters& parameters = {});
  // Calls `callback` once per result row. An exception from the callback ends
  // the loop and propagates.
  void ExecuteQuery(const std::string& sql, const RowCallback& callback);
  void ExecuteQuery(const std::string& sql, const SQLiteParameters& parameters, const RowCallback& callback);

  // Runs `body` between BEGIN IMMEDIATE and COMMIT: what it executes on this
  // connection is kept in one commit, or not at all when `body` or the commit
  // throws (the transaction is rolled back, the failure propagates). Not
  // nestable: `body` must not start another transaction.
  void RunInTransaction(const std::function<void()>& body);
  // Commits of this connection since it was opened, the autocommit of every
  // statement run outside a transaction included (SQLite's commit hook).
  uint64_t GetCommitCount() const { return commitCount_.load(); }
  // Syncs the write-ahead log through SQLite's own file (so that a log made
  // by this connection also gets its name synced): with "PRAGMA
  // synchronous=NORMAL" a commit leaves the log unsynced, and this makes every
  // commit made before it durable. Nothing to do without a log (another
  // journal mode, or no transaction yet). When the sync fails:
  // FilesystemException "fsync failed with <errno> for <path>-wal: <text>"
  // (code 14, 107 for a full disk), or "fsync failed with SQLite result <n>
  // for <path>-wal" (14) when the log's file kept no errno.
  void SyncWriteAheadLog();
  // The same in two steps, for an owner that syncs outside its mutex: the
  // log as SQLite holds it open (null without one), taken under the owner's
  // mutex, and its sync, which may run while other statements of this
  // connection write to the log. The log stays valid while the connection is
  // open and its journal mode unchanged; its first sync (which also syncs its
  // name) is best made under the mutex.
  sqlite3_file* GetWriteAheadLog();
  void SyncLog(sqlite3_file* log) const;

  // Replaces SQLite's automatic checkpoint, which drops a failure of its
  // syncs: after every commit that leaves `frames` or more frames in the
  // log, `checkpoint` runs on the committing thread inside the commit (under
  // the owner's mutex); what it throws is dropped. A call with no function
  // leaves the log to grow.
  void SetLogCheckpoint(int frames, std::function<void()> checkpoint);
  // Copies the log into the database file as far as no reader needs it (a
  // passive checkpoint), syncing the log before and the database file after.
  // When one of those syncs fails: FilesystemException "checkpoint fsync
  // failed with <errno> for <the file>: <text>" (or "... with SQLite result
  // <n> for <path>" without an errno); SqLiteException for other failures.
  // A busy database is no failure.
  void CheckpointLog();
  // Closing the database no longer checkpoints the log: for a log whose
  // frames may not be what was written (a sync of it failed), which a
  // restart then recovers as far as it is whole.
  void KeepLogAtClose();

  SQLiteQuery Prepare(const std::string& sql);
  void StepRows(SQLiteQuery& query, const RowCallback& callback);
  void StepUntilDone(SQLiteQuery& query);

 private:
  static int CountCommit(void* database);
  static int LogGrown(void* database, sqlite3* connection, const char* name, int frames);

  std::string path_;
  sqlite3* connection_ = nullptr;
  // Read from any thread.
  std::atomic<uint64_t> commitCount_{0};
  int checkpointFrames_ = 0;
  std::function<void()> checkpoint_;
};

}  // namespace QorMisc
