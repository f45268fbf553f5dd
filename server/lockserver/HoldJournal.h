#pragma once
// Keeps a lock table's holds in an IHoldStore, so that a restarted lock server
// restores them: every grant, release and removal the table reports (it is
// the table's IResourceLockReaderWriter) becomes the resource's new record,
// and a thread of the journal's own writes the records in batches. What is
// reported while a batch is out goes into the next one, each resource with
// its latest state only (group commit): under load one store write carries
// many grants.
//
// A reply waits for WaitDurable before it tells a client that a lock is
// granted or released, so the store never lacks a hold that a client was told
// it has, and never keeps one that a client was told it let go. Changes of one
// resource are reported in the order the table makes them (under the
// resource's mutex) and batches are written in order, so every stored record
// is a state the resource had.
//
// A failed store write is logged once ("Failed to store the lock server's
// holds", warning) and tried again after 100 ms, doubling up to 5 s, until it
// succeeds ("The lock server's holds are stored again", info) or the journal
// stops; replies wait meanwhile.
//
// Thread safety: the reader/writer calls come from the table under its
// mutexes and only queue; WaitDurable from any thread. Restore runs once,
// before the table is in use.

#include "server/lockserver/IHoldStore.h"
#include "server/coordination/locks/IResourceLockReaderWriter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace QorLockServer {

class HoldJournal : public ::QorResourceLock::IResourceLockReaderWriter {
 public:
  // `store` must outlive the journal. The pauses between failed writes start
  // at `firstRetryPause` and double up to `longestRetryPause`.
  explicit HoldJournal(IHoldStore& store,
                       std::chrono::milliseconds firstRetryPause = std::chrono::milliseconds(100),
                       std::chrono::milliseconds longestRetryPause = std::chrono::milliseconds(5000));
  // Stops the writer.
  ~HoldJournal() override;
  HoldJournal(const HoldJournal&) = delete;
  HoldJournal& operator=(const HoldJournal&) = delete;

  // The contexts the store holds, for the table, and the service ids of the
  // clients holding them. Throws what the store's Load throws.
  ::QorResourceLock::LocksSnapshot Restore(std::set<uint8_t>& clients);

  void Touch() override {}
  void SetLockContext(const ::QorResourceLock::ResourceKey& key,
                      const std::shared_ptr<::QorResourceLock::LockContext>& context) override;
  void RemoveLockContext(const ::QorResourceLock::ResourceKey& key,
                         const std::shared_ptr<::QorResourceLock::LockContext>& context) override;
  void Reserved() override {}
  void SetAllLocks(const ::QorResourceLock::LocksSnapshot& snapshot) override;

  // True once every change reported before the call is stored; false once
  // the journal stopped first (the change may never be stored).
  bool WaitDurable();
  // Ends the writer and wakes every wait; what is not stored stays so.
  void Stop();

 private:
  // With the mutex held.
  void QueueLocked(const std::string& key, std::optional<HoldRecord> record);
  void Queue(const ::QorResourceLock::ResourceKey& key, std::optional<HoldRecord> record);
  // False when the journal stopped before the slice was stored.
  bool StoreSlice(const std::vector<HoldWrite>& slice, bool& failing);
  void WriterLoop();

  IHoldStore& store_;
  const std::chrono::milliseconds firstRetryPause_;
  const std::chrono::milliseconds longestRetryPause_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable stored_;
  std::map<std::string, std::optional<HoldRecord>> pending_;
  // The keys whose latest reported state is a record.
  std::set<std::string> present_;
  uint64_t reportedCount_ = 0;
  uint64_t storedCount_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace QorLockServer
