#include "plugins/common/SQLiteDatastoreCompactionQueue.h"

#include "server/datastores/interfaces/DatastoreForCompaction.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>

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
  // Claimed rows are skipped, so as many more are read as there are claims.
  const uint64_t wanted = std::min<uint64_t>(uint64_t{count} + claims_.ClaimedCount(), INT64_MAX);
  const SQLiteParameters limit{count == AllDatastores ? int64_t{-1} : static_cast<int64_t>(wanted)};
  std::vector<uint64_t> ids;
  database_.ExecuteQuery(std::string("SELECT Id FROM Datastores ") + OldestFirst, limit, [&ids](sqlite3_stmt* row) {
    ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(row, 0)));
  });
  for (const uint64_t id : ids) {
    if (result.size() >= count) break;
    if (!claims_.IsFree(id)) continue;
    claims_.Take(id);
    result.push_back(std::make_shared<QorCore::DatastoreForCompaction>(id));
  }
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
  claims_.NoteEnqueued(datastoreIds);
}

void SQLiteDatastoreCompactionQueue::DeleteRows(const std::vector<uint64_t>& datastoreIds) {
  if (datastoreIds.empty()) return;
  InTransaction([&] {
    for (const uint64_t id : datastoreIds) {
      database_.ExecuteNonQuery("DELETE FROM Datastores WHERE Id = ?1;", {static_cast<int64_t>(id)});
    }
  });
}

void SQLiteDatastoreCompactionQueue::CompleteDatastores(const std::vector<uint64_t>& datastoreIds) {
  std::lock_guard lock(mutex_);
  // The claims end whatever the delete does: rows it leaves are compacted
  // once more.
  const std::vector<uint64_t> removed = claims_.IdsToRemoveOnComplete(datastoreIds);
  claims_.CommitComplete(datastoreIds);
  DeleteRows(removed);
}

void SQLiteDatastoreCompactionQueue::ReturnDatastores(const std::vector<uint64_t>& datastoreIds) {
  std::lock_guard lock(mutex_);
  claims_.Return(datastoreIds);
}

void SQLiteDatastoreCompactionQueue::HoldDatastores(const std::vector<uint64_t>& datastoreIds) {
  const int64_t now = clock_();
  std::lock_guard lock(mutex_);
  const std::vector<uint64_t> added = claims_.IdsToHold(datastoreIds);
  std::unordered_set<uint64_t> storedBefore;
  if (!added.empty()) {
    InTransaction([&] {
      for (const uint64_t id : added) {
        bool stored = false;
        database_.ExecuteQuery("SELECT Id FROM Datastores WHERE Id = ?1;", {static_cast<int64_t>(id)},
                               [&stored](sqlite3_stmt*) { stored = true; });
        if (stored) {
          storedBefore.insert(id);
          continue;
        }
        database_.ExecuteNonQuery("INSERT INTO Datastores (Id, Timestamp) VALUES (?1, ?2);",
                                  {static_cast<int64_t>(id), now});
      }
    });
  }
  claims_.CommitHold(datastoreIds, storedBefore);
}

void SQLiteDatastoreCompactionQueue::ReleaseDatastores(const std::vector<uint64_t>& compacted,
                                                       const std::vector<uint64_t>& pending) {
  std::lock_guard lock(mutex_);
  const std::vector<uint64_t> removed = claims_.IdsToRemoveOnRelease(compacted, pending);
  claims_.CommitRelease(compacted, pending);
  DeleteRows(removed);
}

}  // namespace QorMisc
