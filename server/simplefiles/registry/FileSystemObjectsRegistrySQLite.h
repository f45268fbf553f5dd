#pragma once
// The registry in an SQLite database: tables Datastores and SimpleFiles, each
// (Name text, Time 64-bit integer) with a unique index on Name. Names and
// times are bound as statement parameters, never written into the statement
// text, so any name (quotes included) is stored and found unchanged.
//
// Errors: SqLiteException (code 41) from the database, a duplicate name
// included (the failed statement changes nothing); InvalidOperationException
// (7) "Unknown file system object type" for an entry of another type, and
// "Cannot operate since stop has been requested" after Stop.
//
// Durability: every add and remove is on disk when it returns, but for
// AddObjectUnsynced, whose row waits for the next sync of the log (a durable
// change's, or MakeDurable's). The database keeps a write-ahead log that its
// commits leave unsynced ("synchronous=NORMAL", still consistent after a
// power loss): a durable change costs one sync of the log, made after its
// commit, which also covers every unsynced row committed before. The changes
// that callers ask for at about the same time go into one commit and one sync
// (QorMisc::GroupCommit), each caller still getting the outcome of its own
// statement: a failing statement fails only its caller (the commit is then
// repeated without it); a failed sync fails every durable change of its
// group.
//
// Thread safety: any thread. The connection runs without SQLite's own
// serialisation; one mutex keeps the statements apart, and GetAllObjects reads
// both tables under one hold of it.

#include "server/foundation/concurrency/GroupCommit.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace QorCore {

class FileSystemObjectsRegistrySQLite : public IFileSystemObjectsRegistryInternal {
 public:
  // Opens the database, creating its directory and file when missing, and
  // creates the schema where it is missing; a failure leaves no registry.
  explicit FileSystemObjectsRegistrySQLite(const std::string& databasePath);
  // Stops the registry (a registry stopped already is normal).
  ~FileSystemObjectsRegistrySQLite() override;

  void AddObject(const IFileSystemObject& object) override;
  uint64_t AddObjectUnsynced(const IFileSystemObject& object) override;
  // After Stop it only waits for the closing of the database, which makes
  // every committed row durable.
  void MakeDurable(uint64_t mark) override;
  void RemoveObject(const IFileSystemObject& object) override;
  std::vector<std::shared_ptr<IFileSystemObject>> GetAllObjects() override;
  std::vector<std::shared_ptr<IFileSystemObject>> GetDatastores() override;
  std::shared_ptr<IFileSystemObject> FindDatastore(const uint64_t& datastoreId) override;
  // Makes the rows added unsynced durable; nothing after Stop (closing the
  // database checkpoints it).
  void Flush() override;
  // Refuses new work at once, waits for a statement in progress and closes
  // the database. A second Stop does nothing more.
  void Stop() override;

 private:
  // One add or remove waiting for its commit, on its caller's stack; without
  // a statement, a request for a sync alone.
  struct Change {
    const char* Statement = nullptr;
    std::string Name;
    int64_t Time = 0;
    bool WithTime = false;
    // Durable before its caller returns.
    bool Durable = true;
    // The change's place in commit order, once committed (from 1).
    uint64_t Mark = 0;
    std::exception_ptr Failure;
  };

  // Throws when stopped; call with the mutex held.
  void ThrowIfStopped() const;
  // Inserts the object's row; returns the mark its commit got.
  uint64_t Add(const IFileSystemObject& object, bool durable);
  // Queues the change and returns once a commit took it in and, for a
  // durable change, a sync of the log covered it; rethrows its own failure.
  void Apply(Change& change);
  // Commits every queued change and syncs the log when one of them asks for
  // it (GroupCommit's step).
  void CommitQueued();
  // Executes the statements of `_committing`, marking each that commits.
  void ExecuteCommitting();
  void Execute(const Change& change);
  void ReadTable(const char* table, FileSystemObjectType type, std::vector<std::shared_ptr<IFileSystemObject>>& out);

  std::string _databasePath;
  QorMisc::SQLiteDatabase _database;
  std::mutex _mutex;
  std::atomic<bool> _stop{false};
  std::mutex _queueMutex;
  std::vector<Change*> _queued;
  // The changes the running commit takes; only its step touches it.
  std::vector<Change*> _committing;
  QorMisc::GroupCommit _commits;
  // Written under _mutex: the last change committed, and the last one a sync
  // of the log covered (read without it by MakeDurable's shortcut and Flush).
  std::atomic<uint64_t> _committed{0};
  std::atomic<uint64_t> _synced{0};
};

}  // namespace QorCore
