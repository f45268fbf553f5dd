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
// power loss): a durable change returns once a sync of the log that began
// after its commit has ended, which also covers every unsynced row committed
// before. The changes that callers ask for at about the same time go into one
// commit (QorMisc::GroupCommit), each caller still getting the outcome of its
// own statement: a failing statement fails only its caller (the commit is
// then repeated without it). The log's syncs are shared too
// (QorMisc::SequencedSync) and run outside the statements' mutex, so commits
// (unsynced adds among them) never wait for a sync: a change a running sync
// does not cover waits for it to end, and one sync then serves every change
// that waited.
//
// A failed sync of the log ends its durability until a restart: the failed
// fsync may have dropped frames that a later sync would not write, and a
// log whose recovery stops at its first bad frame would lose every commit
// after them. From then on every MakeDurable of a row no earlier sync covered
// fails (also after Stop), and so does every durable add or remove, before
// it commits; all with the FilesystemException of QorMisc::SequencedSync
// ("<database>-wal cannot be made durable until the service restarts: a sync
// of it failed (fsync failed with <errno> for <database>-wal: <text>)", code
// 14, or 107 for a full disk). Reads and unsynced adds go on; no unsynced
// row is reported durable any more. The checkpoints after commits (every
// 1000 frames of the log, as SQLite's) and before closing are the
// registry's own, so that a failed sync in one of them counts the same, and
// none copies the log into the database file once it failed.
//
// Thread safety: any thread. The connection runs without SQLite's own
// serialisation; one mutex keeps the statements apart, and GetAllObjects reads
// both tables under one hold of it.

#include "server/foundation/concurrency/GroupCommit.h"
#include "server/foundation/concurrency/SequencedSync.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

#include <atomic>
#include <condition_variable>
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
  // One add or remove waiting for its commit, on its caller's stack.
  struct Change {
    const char* Statement = nullptr;
    std::string Name;
    int64_t Time = 0;
    bool WithTime = false;
    // The change's place in commit order, once committed (from 1).
    uint64_t Mark = 0;
    std::exception_ptr Failure;
  };

  // Throws when stopped; call with the mutex held.
  void ThrowIfStopped() const;
  // Inserts the object's row; returns the mark its commit got.
  uint64_t Add(const IFileSystemObject& object, bool durable);
  // Queues the change and returns once a commit took it in and, when
  // `durable`, a sync of the log covered it; rethrows its own failure.
  void Apply(Change& change, bool durable);
  // Commits every queued change (GroupCommit's step).
  void CommitQueued();
  // Executes the statements of `_committing`, marking each that commits.
  void ExecuteCommitting();
  void Execute(const Change& change);
  // Syncs the log (SequencedSync's step): takes the log under _mutex, syncs
  // it under _syncMutex alone.
  void SyncLog();
  // Checkpoints the log unless it failed; a failed sync of the checkpoint
  // fails the log as a failed SyncLog does. Call with _mutex held.
  void CheckpointLog();
  void ReadTable(const char* table, FileSystemObjectType type, std::vector<std::shared_ptr<IFileSystemObject>>& out);

  // As SQLite's automatic checkpoint.
  static constexpr int LogCheckpointFrames = 1000;

  std::string _databasePath;
  QorMisc::SQLiteDatabase _database;
  // False when the database could not enter write-ahead-log mode: every
  // commit then syncs for itself.
  bool _logged = true;
  // Keeps the statements apart.
  std::mutex _mutex;
  // Held across a sync of the log, which uses the connection's log file
  // outside _mutex: Stop takes it before closing the database. Taken before
  // _mutex, never inside it.
  std::mutex _syncMutex;
  std::atomic<bool> _stop{false};
  // Under _mutex: Stop has closed the database (MakeDurable after Stop
  // waits for it).
  bool _closed = false;
  std::condition_variable _closedChanged;
  // A sync of the log itself failed (Stop's refusal is no such failure).
  std::atomic<bool> _logFailed{false};
  std::mutex _queueMutex;
  std::vector<Change*> _queued;
  // The changes the running commit takes; only its step touches it.
  std::vector<Change*> _committing;
  QorMisc::GroupCommit _commits;
  // Written under _mutex: the last change committed.
  std::atomic<uint64_t> _committed{0};
  QorMisc::SequencedSync _syncs;
};

}  // namespace QorCore
