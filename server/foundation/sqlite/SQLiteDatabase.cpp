#include "server/foundation/sqlite/SQLiteDatabase.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/sqlite/SqLiteException.h"

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>

namespace QorMisc {

namespace {

constexpr const char* InMemoryPath = ":memory:";

void EnsureDirectoryExists(const std::string& path) {
  const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
  // A bare file name lives in the working directory, which exists.
  if (parent.empty()) return;
  // SQLite syncs the database's name into its directory (with its journal's);
  // the directories made here are synced into theirs, or a power loss could
  // take the database along with them.
  if (const auto error = Filesystem::FileFactory::CreateDirectoriesDurably(parent.string())) {
    throw boost::filesystem::filesystem_error("boost::filesystem::create_directories", parent, error);
  }
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(std::string path) : path_(std::move(path)) {}

SQLiteDatabase::~SQLiteDatabase() { CloseDatabase(); }

void SQLiteDatabase::OpenDatabase() {
  QOR_ASSERT(connection_ == nullptr && "the database is already open");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (path_ != InMemoryPath) {
    EnsureDirectoryExists(path_);
    boost::system::error_code error;
    if (!boost::filesystem::exists(path_, error)) flags |= SQLITE_OPEN_CREATE;
  }
  if (sqlite3_open_v2(path_.c_str(), &connection_, flags, nullptr) != SQLITE_OK) {
    SqLiteException failure("sqlite3_open_v2", connection_, path_);
    CloseDatabase();
    throw failure;
  }
  sqlite3_commit_hook(connection_, &SQLiteDatabase::CountCommit, this);
  if (path_ == InMemoryPath) return;
  // A commit with a rollback journal ends by deleting the journal, and FULL
  // leaves that deletion unsynced: a power loss brings the journal back, and
  // the next open rolls the reported commit out of the database again. EXTRA
  // syncs the deletion before the commit returns.
  try {
    ExecuteNonQuery("PRAGMA synchronous=EXTRA;");
  } catch (...) {
    CloseDatabase();
    throw;
  }
}

int SQLiteDatabase::CountCommit(void* database) {
  ++static_cast<SQLiteDatabase*>(database)->commitCount_;
  return 0;  // the commit goes ahead
}

void SQLiteDatabase::SyncWriteAheadLog() { SyncLog(GetWriteAheadLog()); }

sqlite3_file* SQLiteDatabase::GetWriteAheadLog() {
  QOR_ASSERT(connection_ != nullptr && "the database is not open");
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(connection_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) {
    throw SqLiteException("sqlite3_file_control", connection_);
  }
  return log != nullptr && log->pMethods != nullptr ? log : nullptr;
}

void SQLiteDatabase::SyncLog(sqlite3_file* log) const {
  if (log == nullptr) return;
  const int result = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (result == SQLITE_OK) return;
  // SQLite's name for the log; the errno of the failed sync as its file kept it.
  const std::string logPath = path_ + "-wal";
  int error = 0;
  if (log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) error = 0;
  if (error != 0) throw FilesystemException::FromSystemError("fsync", error, logPath);
  throw FilesystemException(FormatString("fsync failed with SQLite result %d for %s", result, logPath));
}

void SQLiteDatabase::SetLogCheckpoint(int frames, std::function<void()> checkpoint) {
  QOR_ASSERT(connection_ != nullptr && "the database is not open");
  checkpointFrames_ = frames;
  checkpoint_ = std::move(checkpoint);
  // Also turns SQLite's own checkpoint after commits off.
  sqlite3_wal_hook(connection_, &SQLiteDatabase::LogGrown, this);
}

int SQLiteDatabase::LogGrown(void* database, sqlite3*, const char*, int frames) {
  auto* self = static_cast<SQLiteDatabase*>(database);
  if (self->checkpoint_ && frames >= self->checkpointFrames_) {
    try {
      self->checkpoint_();
    } catch (...) {
      // The commit is in; a checkpoint is only the log's upkeep.
    }
  }
  return SQLITE_OK;
}

void SQLiteDatabase::CheckpointLog() {
  QOR_ASSERT(connection_ != nullptr && "the database is not open");
  const int result = sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (result == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED) return;
  if (sqlite3_extended_errcode(connection_) != SQLITE_IOERR_FSYNC) {
    throw SqLiteException("sqlite3_wal_checkpoint_v2", connection_);
  }
  // The log is synced first, then the database file: the errno of the file
  // that kept one.
  std::string failed = path_ + "-wal";
  int error = 0;
  if (sqlite3_file* log = GetWriteAheadLog(); log != nullptr) {
    if (log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) error = 0;
  }
  if (error == 0) {
    failed = path_;
    if (sqlite3_file_control(connection_, "main", SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK) error = 0;
  }
  if (error != 0) throw FilesystemException::FromSystemError("checkpoint fsync", error, failed);
  throw FilesystemException(FormatString("checkpoint fsync failed with SQLite result %d for %s",
                                         sqlite3_extended_errcode(connection_), path_));
}

void SQLiteDatabase::KeepLogAtClose() {
  QOR_ASSERT(connection_ != nullptr && "the database is not open");
  sqlite3_db_config(connection_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void SQLiteDatabase::RunInTransaction(const std::function<void()>& body) {
  ExecuteNonQuery("BEGIN IMMEDIATE;");
  try {
    body();
    ExecuteNonQuery("COMMIT;");
  } catch (...) {
    // A failed COMMIT can leave the transaction open; a failed statement
    // inside it does not end it either.
    if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
      sqlite3_exec(connection_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

void SQLiteDatabase::CloseDatabase() noexcept {
  if (connection_ == nullptr) return;
  const int result = sqlite3_close_v2(connection_);
  if (result != SQLITE_OK) {
    try {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error,
              "sqlite3_close_v2 failed with %d(%d).\n%s", result, sqlite3_extended_errcode(connection_),
              sqlite3_errmsg(connection_));
    } catch (...) {
      // Closing must not fail because the report could not be written.
    }
  }
  connection_ = nullptr;
}

SQLiteQuery SQLiteDatabase::Prepare(const std::string& sql) {
  if (connection_ == nullptr) throw InvalidOperationException(FormatString("Database '%s' is not open", path_));
  return SQLiteQuery(sql, connection_);
}

void SQLiteDatabase::StepUntilDone(SQLiteQuery& query) {
  if (query.GetStatement() == nullptr) return;
  if (sqlite3_step(query.GetStatement()) != SQLITE_DONE) query.ThrowStepFailure();
}

void SQLiteDatabase::StepRows(SQLiteQuery& query, const RowCallback& callback) {
  if (query.GetStatement() == nullptr) return;
  for (;;) {
    const int result = sqlite3_step(query.GetStatement());
    if (result == SQLITE_DONE) return;
    if (result != SQLITE_ROW) query.ThrowStepFailure();
    callback(query.GetStatement());
  }
}

void SQLiteDatabase::ExecuteNonQuery(const std::string& sql, const SQLiteParameters& parameters) {
  SQLiteQuery query = Prepare(sql);
  query.Bind(parameters);
  StepUntilDone(query);
}

void SQLiteDatabase::ExecuteQuery(const std::string& sql, const RowCallback& callback) {
  ExecuteQuery(sql, {}, callback);
}

void SQLiteDatabase::ExecuteQuery(const std::string& sql, const SQLiteParameters& parameters,
                                  const RowCallback& callback) {
  SQLiteQuery query = Prepare(sql);
  query.Bind(parameters);
  StepRows(query, callback);
}

}  // namespace QorMisc
