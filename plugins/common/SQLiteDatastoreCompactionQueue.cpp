#include "plugins/common/SQLiteDatastoreCompactionQueue.h"

#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <sqlite3.h>

#include <chrono>

namespace QorMisc {

namespace {

// Equal time stamps keep the order of queueing: the row id grows with every
// insert (also when INSERT OR REPLACE re-queues a datastore).
constexpr const char* OldestFirst = "ORDER BY Timestamp ASC, rowid ASC LIMIT ?1";

}  // namespace

int64_t SQLiteDatastoreCompactionQueue::SystemClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SQLiteDatastoreCompactionQueue::SQLiteDatastoreCompactionQueue(const std::string& path, Clock clock)
    : path_(path), clock_(clock ? std::move(clock) : Clock(&SystemClockMilliseconds)), database_(path) {
  // An empty path would open a private temporary database that forgets the
  // queue at every restart.
  if (path.empty()) {
    throw InvalidOperationException("CompactionQueueDbLocation is not configured", QorDataStructs::QorInvalidParameter);
  }
  database_.OpenDatabase();
  database_.ExecuteNonQuery("CREATE TABLE IF NOT EXISTS Datastores (Id BIGINT, Timestamp BIGINT);");
  database_.ExecuteNonQuery("CREATE UNIQUE INDEX IF NOT EXISTS  IdxDsId ON Datastores(Id);");
  database_.ExecuteNonQuery("CREATE INDEX IF NOT EXISTS IdxDsTimestamp ON Datastores(Timestamp);");
}

SQLiteDatastoreCompactionQueue::~SQLiteDatastoreCompactionQueue() { database_.CloseDatabase(); }

void SQLiteDatastoreCompactionQueue::InTransaction(const std::function<void()>& work) {
  database_.ExecuteNonQuery("BEGIN IMMEDIATE;");
  try {
    work();
    database_.ExecuteNonQuery("COMMIT;");
  } catch (...) {
    try {
      database_.ExecuteNonQuery("ROLLBACK;");
    } catch (const std::exception& e) {
      // The first failure is the one the caller needs; SQLite rolls back by
      // itself when the connection closes.
      QOR_LOG_EXCEPTION(QorLogger::LogService::DeferredCompactionService, QorLogger::LogSeverity::Error, e,
                        "Failed to roll back the compaction queue in %s", path_);
    }
    throw;
  }
}

std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> SQLiteDatastoreCompactionQueue::DequeDatastores(
    uint32_t count) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> result;
  if (count == 0) return result;
  // The same ordered selection is read and then deleted inside one
  // transaction: the rows handed out are exactly the rows removed.
  const SQLiteParameters limit{static_cast<int64_t>(count)};
  InTransaction([&] {
    database_.ExecuteQuery(std::string("SELECT Id FROM Datastores ") + OldestFirst, limit, [&result](sqlite3_stmt* row) {
      const auto id = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
      result.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
    });
    if (result.empty()) return;
    database_.ExecuteNonQuery(
        std::string("DELETE FROM Datastores WHERE rowid IN (SELECT rowid FROM Datastores ") + OldestFirst + ")",
        limit);
  });
  return result;
}

void SQLiteDatastoreCompactionQueue::EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) {
  const int64_t now = clock_();
  std::lock_guard lock(mutex_);
  if (datastoreIds.empty()) return;
  InTransaction([&] {
    for (const uint64_t id : datastoreIds) {
      database_.ExecuteNonQuery("INSERT OR REPLACE INTO Datastores (Id, Timestamp) VALUES (?1, ?2);",
                                {static_cast<int64_t>(id), now});
    }
  });
}

}  // namespace QorMisc
