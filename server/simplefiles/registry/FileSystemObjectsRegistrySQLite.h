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
// Thread safety: any thread. The connection runs without SQLite's own
// serialisation; one mutex keeps the statements apart, and GetAllObjects reads
// both tables under one hold of it.

#include "server/foundation/sqlite/SQLiteDatabase.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"

#include <atomic>
#include <mutex>
#include <string>

namespace QorCore {

class FileSystemObjectsRegistrySQLite : public IFileSystemObjectsRegistryInternal {
 public:
  // Opens the database, creating its directory and file when missing, and
  // creates the schema where it is missing; a failure leaves no registry.
  explicit FileSystemObjectsRegistrySQLite(const std::string& databasePath);
  // Stops the registry (a registry stopped already is normal).
  ~FileSystemObjectsRegistrySQLite() override;

  void AddObject(const IFileSystemObject& object) override;
  void RemoveObject(const IFileSystemObject& object) override;
  std::vector<std::shared_ptr<IFileSystemObject>> GetAllObjects() override;
  std::vector<std::shared_ptr<IFileSystemObject>> GetDatastores() override;
  std::shared_ptr<IFileSystemObject> FindDatastore(const uint64_t& datastoreId) override;
  // Nothing to do: every statement is on disk when it returns.
  void Flush() override {}
  // Refuses new work at once, waits for a statement in progress and closes
  // the database. A second Stop does nothing more.
  void Stop() override;

 private:
  // Throws when stopped; call with the mutex held.
  void ThrowIfStopped() const;
  void ReadTable(const char* table, FileSystemObjectType type, std::vector<std::shared_ptr<IFileSystemObject>>& out);

  std::string _databasePath;
  QorMisc::SQLiteDatabase _database;
  std::mutex _mutex;
  std::atomic<bool> _stop{false};
};

}  // namespace QorCore
