#pragma once
// The global compaction queue kept in a local SQLite database (the
// configuration's "CompactionQueueDbLocation"): the datastores waiting for
// deferred compaction, oldest first. Both storage plug-ins hand it out when
// the server runs as a single instance.
//
// Table "Datastores" (Id BIGINT, Timestamp BIGINT), unique index "IdxDsId" on
// Id (a datastore is queued at most once) and index "IdxDsTimestamp" on
// Timestamp. Id is the datastore id's 8 bytes read as a signed little-endian
// 64-bit number; Timestamp the milliseconds since 1970-01-01 UTC when it was
// queued. Rows outlive the process.
//
// Rows stay until a compaction that ran after the counts that needed it
// succeeded (IDatastoreCompactionQueue): DequeDatastores reads rows and hands
// them out, CompleteDatastores and ReleaseDatastores delete them. Which rows
// are handed out or held lives in this object only (CompactionQueueClaims),
// so a new process hands every row out again.
//
// Thread safety: every operation runs under one mutex, so a datastore is
// handed out by at most one DequeDatastores call of this process at a time
// (nothing coordinates two processes on one file). Each operation that
// changes rows is one transaction: a failure leaves the table as it was.
// Failures: SqLiteException (code 41).

#include "server/datastores/collections/CompactionQueueClaims.h"
#include "server/datastores/interfaces/IDatastoreCompactionQueue.h"
#include "server/foundation/sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace QorMisc {

class SQLiteDatastoreCompactionQueue : public QorCore::IDatastoreCompactionQueue {
 public:
  // Milliseconds since 1970-01-01 00:00 UTC.
  using Clock = std::function<int64_t()>;

  // Opens (creating the file and its directory when missing) the database and
  // creates the table and indexes. `clock` stamps queued datastores; the
  // system clock when empty.
  explicit SQLiteDatastoreCompactionQueue(const std::string& path, Clock clock = {});
  ~SQLiteDatastoreCompactionQueue() override;
  SQLiteDatastoreCompactionQueue(const SQLiteDatastoreCompactionQueue&) = delete;
  SQLiteDatastoreCompactionQueue& operator=(const SQLiteDatastoreCompactionQueue&) = delete;

  // Hands out up to `count` unclaimed datastores, oldest time first (among
  // equal times in the order they were queued); their rows stay.
  std::vector<std::shared_ptr<QorCore::IDatastoreForCompaction>> DequeDatastores(uint32_t count) override;
  // Queues the datastores with one time stamp taken once for the call; a
  // datastore already queued moves behind the others with the new time. An
  // empty list changes nothing.
  void EnqueueDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void CompleteDatastores(const std::vector<uint64_t>& datastoreIds) override;
  void ReturnDatastores(const std::vector<uint64_t>& datastoreIds) override;
  // Inserts the rows that are missing, stamped with one time, in one
  // transaction (synced by SQLite before the commit returns).
  void HoldDatastores(const std::vector<uint64_t>& datastoreIds) override;
  // Nothing: no other process compacts these datastores.
  void RewriteHeldDatastore(uint64_t) override {}
  void ReleaseDatastores(const std::vector<uint64_t>& compacted, const std::vector<uint64_t>& pending) override;

  static int64_t SystemClockMilliseconds();

 private:
  // Runs `work` inside one transaction, rolled back when it throws.
  void InTransaction(const std::function<void()>& work);
  // Deletes the rows of the ids in one transaction; nothing for none.
  void DeleteRows(const std::vector<uint64_t>& datastoreIds);

  const std::string path_;
  Clock clock_;
  SQLiteDatabase database_;
  std::mutex mutex_;
  QorCore::CompactionQueueClaims claims_;
};

}  // namespace QorMisc
