#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"

#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <sqlite3.h>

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

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

FileSystemObjectsRegistrySQLite::FileSystemObjectsRegistrySQLite(const std::string& databasePath)
    : _databasePath(databasePath), _database(databasePath) {
  _database.OpenDatabase();
  // Nobody else can reach the object yet: no mutex needed.
  for (const char* statement : SchemaStatements) _database.ExecuteNonQuery(statement);
}

FileSystemObjectsRegistrySQLite::~FileSystemObjectsRegistrySQLite() { Stop(); }

void FileSystemObjectsRegistrySQLite::ThrowIfStopped() const {
  if (_stop.load()) throw QorMisc::InvalidOperationException("Cannot operate since stop has been requested");
}

void FileSystemObjectsRegistrySQLite::AddObject(const IFileSystemObject& object) {
  // The table is found before the mutex: an unknown type is reported even
  // after Stop.
  const std::string statement = QorMisc::FormatString("INSERT INTO %s VALUES (?1, ?2);", TableOf(object.GetType()));
  std::lock_guard lock(_mutex);
  ThrowIfStopped();
  _database.ExecuteNonQuery(statement, {object.GetName(), object.GetTime()});
}

void FileSystemObjectsRegistrySQLite::RemoveObject(const IFileSystemObject& object) {
  const std::string statement = QorMisc::FormatString("DELETE FROM %s WHERE Name = ?1", TableOf(object.GetType()));
  std::lock_guard lock(_mutex);
  ThrowIfStopped();
  _database.ExecuteNonQuery(statement, {object.GetName()});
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
  // Set first, so that a caller that gets the mutex after us sees it.
  _stop.store(true);
  std::lock_guard lock(_mutex);
  _database.CloseDatabase();
}

}  // namespace QorCore
