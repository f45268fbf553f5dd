/*
 * Stores lock changes behind the lock table's back path: reports are queued in memory and one
 * writer thread sends them to the store. A report replaces a pending one for the same key, so the
 * store gets the latest state and not each step. Two counters, guarded by mutex_ like the queue,
 * tie the sides together: reports raise reportedCount_, the writer raises storedCount_ once a
 * batch is stored, and WaitDurable compares them. Restore reads the stored holds back and notes
 * their keys, which SetAllLocks later needs to remove stale rows.
 */
#include "server/lockserver/HoldJournal.h"

#include "server/coordination/locks/LockContext.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>

namespace QorLockServer {

namespace {

using ::QorResourceLock::LockContext;
using ::QorResourceLock::ResourceKey;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// The record of a context, read with its mutex held by the table; nothing
// when the resource is no longer locked.
std::optional<HoldRecord> HoldRecordOf(const ResourceKey& key, const LockContext& context) {
  const int32_t lockType = context.GetLockType();
  // Nothing returned here becomes a removal of the row once it is queued.
  if (lockType != ::QorResourceLock::ReadLock && lockType != ::QorResourceLock::WriteLock) return std::nullopt;
  HoldRecord record;
  record.Resource = key;
  record.LockType = lockType;
  for (const auto& holder : context.ClientLocks()) {
    // Copies: the packed record's fields may not bind to references.
    const uint8_t serviceId = holder.GetClientId().ServiceId;
    const uint32_t kind = holder.GetClientId().Kind;
    // Each operation is a hold of its own: a client with two operations gives two entries with the
    // same service id and kind.
    for (const auto& operation : holder.Operations()) record.Holds.emplace_back(serviceId, kind, operation);
  }
  if (record.Holds.empty()) return std::nullopt;
  return record;
}

}  // namespace

// Keeps a reference to the store, which must stay alive until Stop has joined the writer.
HoldJournal::HoldJournal(IHoldStore& store, std::chrono::milliseconds firstRetryPause,
                         std::chrono::milliseconds longestRetryPause)
    : store_(store), firstRetryPause_(firstRetryPause), longestRetryPause_(longestRetryPause) {
  writer_ = std::thread([this] { WriterLoop(); });
}

HoldJournal::~HoldJournal() { Stop(); }

void HoldJournal::Stop() {
  {
    // Set under the mutex, so that a thread between testing its condition and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes an idle writer or one pausing before a retry; stored_ wakes the callers of WaitDurable.
  // Reports still in pending_ are not written any more.
  work_.notify_all();
  stored_.notify_all();
  if (writer_.joinable()) writer_.join();
}

::QorResourceLock::LocksSnapshot HoldJournal::Restore(std::set<uint8_t>& clients) {
  ::QorResourceLock::LocksSnapshot snapshot;
  const std::vector<HoldRecord> records = store_.Load();
  std::lock_guard lock(mutex_);
  for (const HoldRecord& record : records) {
    const auto key = HoldRecord::KeyOf(record.Resource);
    if (!key || !record.IsConsistent()) continue;
    const auto clientOf = [](const StoredHold& hold) {
      // A stored hold has no session, so that argument stays empty.
      return QorRemoteCommon::OverNetworkStructures::ClientId(hold.ServiceId, {}, hold.KindValue());
    };
    const StoredHold& first = record.Holds.front();
    auto context = std::make_shared<LockContext>(record.LockType, clientOf(first), first.OperationValue(), false);
    {
      // The context is new and unknown to other threads, so locking it under mutex_ cannot
      // deadlock with SetLockContext, which comes in the opposite order.
      std::lock_guard contextLock(context->Mutex());
      for (size_t i = 1; i < record.Holds.size(); ++i) {
        context->AddReadLock(clientOf(record.Holds[i]), record.Holds[i].OperationValue(), false);
      }
    }
    for (const StoredHold& hold : record.Holds) clients.insert(hold.ServiceId);
    snapshot.emplace(record.Resource, std::move(context));
    // Without this, a row restored but absent from a later full snapshot would never be removed.
    present_.insert(*key);
  }
  return snapshot;
}

// Needs mutex_ held. present_ follows what the store will have once the queue is written. A lock
// and its release queued before the writer wakes leave one removal but raise the count by 2.
void HoldJournal::QueueLocked(const std::string& key, std::optional<HoldRecord> record) {
  if (record) {
    present_.insert(key);
  } else {
    present_.erase(key);
  }
  pending_[key] = std::move(record);
  ++reportedCount_;
}

void HoldJournal::Queue(const ResourceKey& key, std::optional<HoldRecord> record) {
  const auto storedKey = HoldRecord::KeyOf(key);
  if (!storedKey) {
    // Names longer than the wire carries never reach the table.
    QOR_LOG(LogService::ResourceLockService, LogSeverity::Error, "A lock on %s cannot be stored: its name is too long",
            ::QorResourceLock::ResourceNameToText(key.Name));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    QueueLocked(*storedKey, std::move(record));
  }
  work_.notify_one();
}

void HoldJournal::SetLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>& context) {
  // The record is copied out in the caller's thread, so the writer never touches a LockContext.
  Queue(key, context ? HoldRecordOf(key, *context) : std::nullopt);
}

void HoldJournal::RemoveLockContext(const ResourceKey& key, const std::shared_ptr<LockContext>&) {
  Queue(key, std::nullopt);
}

void HoldJournal::SetAllLocks(const ::QorResourceLock::LocksSnapshot& snapshot) {
  std::map<std::string, std::optional<HoldRecord>> whole;
  for (const auto& [key, context] : snapshot) {
    const auto storedKey = HoldRecord::KeyOf(key);
    if (!storedKey || !context) continue;
    std::lock_guard contextLock(context->Mutex());
    whole[*storedKey] = HoldRecordOf(key, *context);
  }
  {
    std::lock_guard lock(mutex_);
    // A copy, because QueueLocked erases from present_ during the loop. With A and B present and a
    // snapshot of B and C, A is queued for removal and B and C are written.
    const std::set<std::string> present = present_;
    for (const auto& key : present) {
      if (whole.find(key) == whole.end()) QueueLocked(key, std::nullopt);
    }
    for (auto& [key, record] : whole) QueueLocked(key, std::move(record));
  }
  work_.notify_one();
}

bool HoldJournal::WaitDurable() {
  std::unique_lock lock(mutex_);
  // Fixed at the call, so later reports do not prolong the wait. With 7 reported, a batch covering
  // 5 leaves the caller waiting; false means the journal stopped first.
  const uint64_t target = reportedCount_;
  stored_.wait(lock, [&] { return storedCount_ >= target || stopping_; });
  return storedCount_ >= target;
}

// Called without mutex_, so reports can queue during a slow write. Repeats the same slice until it
// is stored or the journal stops; failing lives in WriterLoop, which limits the log to one warning
// per outage.
bool HoldJournal::StoreSlice(const std::vector<HoldWrite>& slice, bool& failing) {
  auto pause = firstRetryPause_;
  for (;;) {
    try {
      store_.Write(slice);
      if (failing) {
        failing = false;
        QOR_LOG(LogService::ResourceLockService, LogSeverity::Info, "%s", "The lock server's holds are stored again");
      }
      return true;
    } catch (const std::exception& e) {
      if (!failing) {
        failing = true;
        QOR_LOG_EXCEPTION(LogService::ResourceLockService, LogSeverity::Warning, e, "%s",
                          "Failed to store the lock server's holds; grants and releases wait until they are stored");
      }
    }
    std::unique_lock lock(mutex_);
    // New reports also notify work_, but only stopping ends the pause early.
    if (work_.wait_for(lock, pause, [this] { return stopping_; })) return false;
    // From 100 ms with a limit of 1000 ms, the pauses are 100, 200, 400, 800, 1000, 1000.
    pause = std::min(pause * 2, longestRetryPause_);
  }
}

void HoldJournal::WriterLoop() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    const auto batch = std::exchange(pending_, {});
    // Read in the same hold of the mutex as the batch is taken, so it counts exactly the reports
    // the batch covers.
    const uint64_t covered = reportedCount_;
    lock.unlock();
    std::vector<HoldWrite> slice;
    // At least 1, else no entry would be taken and the loop would not advance. With a limit of
    // 100, 250 entries go as 100, 100 and 50.
    const size_t sliceSize = std::max<size_t>(1, store_.MaxBatch());
    bool stopped = false;
    for (auto entry = batch.begin(); entry != batch.end() && !stopped;) {
      slice.clear();
      for (; entry != batch.end() && slice.size() < sliceSize; ++entry) slice.push_back({entry->first, entry->second});
      stopped = !StoreSlice(slice, failing);
    }
    lock.lock();
    if (stopped) return;
    // Raised only after the last slice, so no waiter is told of a batch that is stored in part.
    storedCount_ = covered;
    stored_.notify_all();
  }
}

}  // namespace QorLockServer
