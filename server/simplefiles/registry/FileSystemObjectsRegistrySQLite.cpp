#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"

#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <sqlite3.h>

#include <algorithm>

namespace QorCore {

namespace {

constexpr const char* DatastoresTable = "Datastores";
constexpr const char* SimpleFilesTable = "SimpleFiles";

constexpr const char* SchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS Datastores ( Name CHAR(19), Time BIGINT );",
    "CREATE UNIQUE INDEX IF NOT EXISTS IdxDsName ON Datastores(Name);",
    "CREATE TABLE IF NOT EXISTS SimpleFiles ( Name CHAR(19), Time BIGINT );",
    "CREATE UNIQUE INDEX IF NOT EXISTS IdxSfName ON SimpleFiles(Name);",
};

// The table of an entry; the name is the code's own constant, never input.
const char* TableOf(FileSystemObjectType type) {
  switch (type) {
    case FileSystemObjectType::Datastore:
      return DatastoresTable;
    case FileSystemObjectType::SimpleFile:
      return SimpleFilesTable;
  }
  throw QorMisc::InvalidOperationException("Unknown file system object type");
}

const char* InsertInto(FileSystemObjectType type) {
  return TableOf(type) == DatastoresTable ? "INSERT INTO Datastores VALUES (?1, ?2);"
                                          : "INSERT INTO SimpleFiles VALUES (?1, ?2);";
}

const char* DeleteFrom(FileSystemObjectType type) {
  return TableOf(type) == DatastoresTable ? "DELETE FROM Datastores WHERE Name = ?1"
                                          : "DELETE FROM SimpleFiles WHERE Name = ?1";
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

FileSystemObjectsRegistrySQLite::FileSystemObjectsRegistrySQLite(const std::string& databasePath)
    : _databasePath(databasePath),
      _database(databasePath),
      _syncs(databasePath + "-wal", [this] { return _committed.load(); }, [this] { SyncLog(); }) {
  _database.OpenDatabase();
  // Nobody else can reach the object yet: no mutex needed. A commit leaves
  // the log unsynced (checkpoints still sync it before the database file):
  // the durable changes sync it themselves, once their commit is in.
  std::string mode;
  _database.ExecuteQuery("PRAGMA journal_mode=WAL;", [&](sqlite3_stmt* row) { mode = ColumnText(row, 0); });
  // Without a log (a file system that cannot share its index) every commit
  // syncs for itself, the deletion of its rollback journal included (the
  // database's own setting: FULL would leave that deletion unsynced).
  _logged = mode == "wal";
  if (_logged) _database.ExecuteNonQuery("PRAGMA synchronous=NORMAL;");
  // SQLite's own checkpoints after commits drop a failed sync of the log,
  // after which a sync of ours could succeed without the frames it lost.
  if (_logged) _database.SetLogCheckpoint(LogCheckpointFrames, [this] { CheckpointLog(); });
  for (const char* statement : SchemaStatements) _database.ExecuteNonQuery(statement);
  // A schema made here is durable before the registry is used. This first
  // sync of the log also syncs its name, under no other thread's feet.
  _database.SyncWriteAheadLog();
}

FileSystemObjectsRegistrySQLite::~FileSystemObjectsRegistrySQLite() { Stop(); }

void FileSystemObjectsRegistrySQLite::ThrowIfStopped() const {
  if (_stop.load()) throw QorMisc::InvalidOperationException("Cannot operate since stop has been requested");
}

void FileSystemObjectsRegistrySQLite::AddObject(const IFileSystemObject& object) { Add(object, true); }

uint64_t FileSystemObjectsRegistrySQLite::AddObjectUnsynced(const IFileSystemObject& object) {
  return Add(object, false);
}

uint64_t FileSystemObjectsRegistrySQLite::Add(const IFileSystemObject& object, bool durable) {
  // The table is found first: an unknown type is reported even after Stop.
  Change change;
  change.Statement = InsertInto(object.GetType());
  change.Name = object.GetName();
  change.Time = object.GetTime();
  change.WithTime = true;
  Apply(change, durable);
  return change.Mark;
}

void FileSystemObjectsRegistrySQLite::MakeDurable(uint64_t mark) {
  try {
    // A mark a sync covered already returns at once, also after Stop.
    _syncs.WaitDurable(mark);
    return;
  } catch (...) {
    // A log that failed to sync may have lost rows that closing cannot
    // bring back.
    if (!_stop.load() || _logFailed.load()) throw;
  }
  // Stopped: closing the database checkpoints the log into the synced
  // database file. Stop sets the flag before it takes the mutex, so the
  // mutex alone does not say that the close is done: its end is waited for.
  // Durable then, unless that checkpoint failed to sync.
  std::unique_lock lock(_mutex);
  _closedChanged.wait(lock, [this] { return _closed; });
  if (_logFailed.load()) std::rethrow_exception(_syncs.Failure());
}

void FileSystemObjectsRegistrySQLite::Flush() {
  if (_stop.load()) return;
  MakeDurable(_committed.load());
}

void FileSystemObjectsRegistrySQLite::RemoveObject(const IFileSystemObject& object) {
  Change change;
  change.Statement = DeleteFrom(object.GetType());
  change.Name = object.GetName();
  Apply(change, true);
}

void FileSystemObjectsRegistrySQLite::Apply(Change& change, bool durable) {
  {
    std::lock_guard lock(_queueMutex);
    ThrowIfStopped();
    // Once a sync of the log failed no change is made durable again: a
    // durable one fails before it commits, and leaves nothing behind.
    if (durable) {
      if (auto failure = _syncs.Failure()) std::rethrow_exception(failure);
    }
    _queued.push_back(&change);
  }
  // Whichever commit takes the change, the run this waits for ends after it.
  _commits.Run([this] { CommitQueued(); });
  if (change.Failure) std::rethrow_exception(change.Failure);
  // Committed: a sync that begins from now on covers it.
  if (durable) _syncs.WaitDurable(change.Mark);
}

void FileSystemObjectsRegistrySQLite::Execute(const Change& change) {
  if (change.WithTime) {
    _database.ExecuteNonQuery(change.Statement, {change.Name, change.Time});
  } else {
    _database.ExecuteNonQuery(change.Statement, {change.Name});
  }
}

void FileSystemObjectsRegistrySQLite::CommitQueued() {
  _committing.clear();
  {
    std::lock_guard lock(_queueMutex);
    _committing.swap(_queued);
  }
  if (_committing.empty()) return;
  try {
    std::lock_guard lock(_mutex);
    ThrowIfStopped();
    ExecuteCommitting();
  } catch (...) {
    // Taken from the queue: whatever went wrong is each change's outcome.
    for (Change* change : _committing) change->Failure = std::current_exception();
  }
}

void FileSystemObjectsRegistrySQLite::SyncLog() {
  std::lock_guard syncing(_syncMutex);
  sqlite3_file* log = nullptr;
  {
    std::lock_guard lock(_mutex);
    ThrowIfStopped();
    // Without a log every commit synced itself.
    if (!_logged) return;
    log = _database.GetWriteAheadLog();
  }
  try {
    _database.SyncLog(log);
  } catch (...) {
    _syncs.Fail(std::current_exception());
    _logFailed.store(true);
    throw;
  }
  // A checkpoint under way may have synced the log too and taken the error
  // that this sync then did not see: it ends, and reports its failure to
  // _syncs, before this sync counts.
  std::lock_guard lock(_mutex);
}

void FileSystemObjectsRegistrySQLite::CheckpointLog() {
  // Frames a failed sync may have dropped are not copied into the database
  // file: a restart recovers the log as far as it is whole.
  if (_logFailed.load()) return;
  try {
    _database.CheckpointLog();
  } catch (const QorMisc::FilesystemException&) {
    _syncs.Fail(std::current_exception());
    _logFailed.store(true);
    throw;
  }
}

void FileSystemObjectsRegistrySQLite::ExecuteCommitting() {
  size_t statements = 0;
  for (const Change* change : _committing) statements += change->Statement != nullptr ? 1 : 0;
  if (statements > 1) {
    try {
      _database.RunInTransaction([&] {
        for (const Change* change : _committing) {
          if (change->Statement != nullptr) Execute(*change);
        }
      });
      for (Change* change : _committing) {
        if (change->Statement != nullptr) change->Mark = ++_committed;
      }
      return;
    } catch (...) {
      // Rolled back: each change again on its own, so that only the
      // failing ones fail.
    }
  }
  for (Change* change : _committing) {
    if (change->Statement == nullptr) continue;
    try {
      Execute(*change);
      change->Mark = ++_committed;
    } catch (...) {
      change->Failure = std::current_exception();
    }
  }
}

void FileSystemObjectsRegistrySQLite::ReadTable(const char* table, FileSystemObjectType type,
                                                std::vector<std::shared_ptr<IFileSystemObject>>& out) {
  _database.ExecuteQuery(QorMisc::FormatString("SELECT * FROM %s;", table), [&](sqlite3_stmt* row) {
    out.push_back(std::make_shared<FileSystemObject>(ColumnText(row, 0), sqlite3_column_int64(row, 1), type));
  });
}

std::vector<std::shared_ptr<IFileSystemObject>> FileSystemObjectsRegistrySQLite::GetAllObjects() {
  std::vector<std::shared_ptr<IFileSystemObject>> objects;
  std::lock_guard lock(_mutex);
  ThrowIfStopped();
  ReadTable(DatastoresTable, FileSystemObjectType::Datastore, objects);
  ReadTable(SimpleFilesTable, FileSystemObjectType::SimpleFile, objects);
  return objects;
}

std::vector<std::shared_ptr<IFileSystemObject>> FileSystemObjectsRegistrySQLite::GetDatastores() {
  std::vector<std::shared_ptr<IFileSystemObject>> objects;
  std::lock_guard lock(_mutex);
  ThrowIfStopped();
  ReadTable(DatastoresTable, FileSystemObjectType::Datastore, objects);
  return objects;
}

std::shared_ptr<IFileSystemObject> FileSystemObjectsRegistrySQLite::FindDatastore(const uint64_t& datastoreId) {
  std::shared_ptr<IFileSystemObject> found;
  std::lock_guard lock(_mutex);
  ThrowIfStopped();
  const std::string name = std::to_string(datastoreId);
  _database.ExecuteQuery(QorMisc::FormatString("SELECT * FROM %s WHERE Name = ?1;", DatastoresTable), {name},
                         [&](sqlite3_stmt* row) {
                           found = std::make_shared<FileSystemObject>(ColumnText(row, 0), sqlite3_column_int64(row, 1),
                                                                      FileSystemObjectType::Datastore);
                         });
  return found;
}

void FileSystemObjectsRegistrySQLite::Stop() {
  // Set first, so that a caller that gets the mutex after us sees it (a
  // change queued before fails in its commit, which takes the mutex); a
  // sync under way ends before the database closes.
  _stop.store(true);
  std::lock_guard syncing(_syncMutex);
  std::lock_guard lock(_mutex);
  if (_database.IsOpen() && _logged) {
    // Closing would checkpoint too, but drop a failure of its syncs.
    try {
      CheckpointLog();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                        "Failed to checkpoint the registry %s before closing it", _databasePath);
    }
    if (_logFailed.load()) _database.KeepLogAtClose();
  }
  _database.CloseDatabase();
  _closed = true;
  _closedChanged.notify_all();
}

}  // namespace QorCore
