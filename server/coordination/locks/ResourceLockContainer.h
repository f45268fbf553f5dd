#pragma once
// The in-process table of named reader/writer locks. A lock is taken on a
// resource (UTF-16 name and resource type) by a client (ClientId) for one
// operation (a caller-chosen OperationId): shared read locks, exclusive write
// locks, waits without limit or for a number of milliseconds, writers served
// strictly in arrival order, release by (client, operation id), and removal of
// everything a vanished client held.
//
// Readers are not held back by queued writers: a read request is granted
// whenever the resource is unlocked or read-locked, so a stream of readers can
// keep writers waiting.
//
// Thread safety: every operation may be called from any thread. Lock order:
// the gate (shared for lock, release and client removal, exclusive only for a
// resynchronisation of the reader/writer), one collection mutex, one context
// mutex. A waiting request holds only its context's mutex (released while it
// waits) and the gate shared.
//
// Lifetime: the owner destroys the table only when no call is in progress; the
// reader/writer must outlive the table.

#include "server/coordination/locks/IResourceLockCollection.h"
#include "server/coordination/locks/IResourceLockReaderWriter.h"
#include "server/coordination/locks/LockContext.h"
#include "server/coordination/locks/LocksCollection.h"
#include "server/foundation/concurrency/ReadWriteLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorResourceLock {

class ResourceLockContainer : public IResourceLockCollection {
 public:
  // Keeps a pointer to the owner's reader/writer, which must outlive the
  // table. collectionsCount must be at least 1 (the system uses 100).
  ResourceLockContainer(IResourceLockReaderWriter& readerWriter, size_t collectionsCount);
  // Later LockResource, TryLockResource and RemoveClientLocks calls throw
  // InvalidOperationException.
  ~ResourceLockContainer() override;
  ResourceLockContainer(const ResourceLockContainer&) = delete;
  ResourceLockContainer& operator=(const ResourceLockContainer&) = delete;

  // Takes or waits for the lock. waitMs 0 waits without limit, any other value
  // is a limit in milliseconds. True when the lock is held for (client,
  // operationId); false when the limit passed first, and then the request
  // leaves no trace. `repeated` marks a request sent again after it may have
  // been applied (a repeated write by its holder is granted unchanged, as is
  // a repeated read). A read under an operation id the client reads under
  // already, not marked `repeated`, throws InvalidOperationException "Client
  // holds the read lock under this operation id already" and leaves no trace.
  bool LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                    uint32_t waitMs, const OperationId& operationId, bool repeated);
  bool LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                    const OperationId& operationId, bool repeated);
  // Waits at most 1 ms.
  bool TryLockResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                       const OperationId& operationId, bool repeated);

  // Releases the hold of (client, operationId). The context's own lock type
  // decides what is released; lockType only appears in messages. A resource
  // without an entry, or whose holder let go while a request waits for it,
  // is logged and the call returns; a lock the client does not hold under
  // operationId (not at all, or under other operation ids only) throws
  // InvalidOperationException "Client does not own the read lock" / "...
  // write lock" (nothing happens when `repeated`).
  void UnlockTheResource(int32_t resourceType, const std::u16string& name, int32_t lockType, const ClientId& clientId,
                         const OperationId& operationId, bool repeated);

  // Drops every hold and waiting request of the client, waking whoever waits
  // for what it held; the client's own waiting requests end not granted.
  // Returns the keys of the contexts that left the table.
  std::vector<ResourceKey> RemoveClientLocks(const ClientId& clientId);

  LocksCollection& GetCollectionForResource(const ResourceKey& key);
  size_t CollectionsCount() const { return _locksCollections.size(); }
  IResourceLockReaderWriter& ReaderWriter() { return *_readerWriter; }

  void SetAllLocks(const LocksSnapshot& snapshot) override;
  void GetAllLocks(LocksSnapshot& snapshot) override;

 private:
  bool LockResourceUnderGate(const ResourceKey& key, int32_t lockType, const ClientId& clientId, uint32_t waitMs,
                             const OperationId& operationId, bool repeated, bool& granted);
  // A read request under an operation id its client reads under already, not
  // sent again, is the client's mistake: its registration goes and it throws
  // InvalidOperationException. With the context's mutex held, the resource
  // read-locked.
  static void RefuseReadHeldAlready(LockContext& context, uint64_t readerTicket, const ClientId& clientId,
                                    const OperationId& operationId, bool repeated);
  // readerTicket names a read request's registration (unused for writes).
  bool WaitForLock(const ResourceKey& key, const std::shared_ptr<LockContext>& context, uint32_t waitMs,
                   uint64_t readerTicket, int32_t lockType, const ClientId& clientId, const OperationId& operationId,
                   bool repeated, bool& granted);
  void UnlockUnderGate(const ResourceKey& key, int32_t lockType, const ClientId& clientId,
                       const OperationId& operationId, bool repeated);
  std::vector<ResourceKey> RemoveClientLocksUnderGate(const ClientId& clientId);
  void ResyncIfNeeded();
  // A reader/writer call whose NeedFullResyncException only marks the table
  // for resynchronisation.
  template <typename Call>
  void CallReaderWriter(Call&& call);

  std::vector<std::unique_ptr<LocksCollection>> _locksCollections;
  IResourceLockReaderWriter* _readerWriter;
  std::atomic<bool> _stopped{false};
  QorCore::ReadWriteLock _gate;
  std::atomic<bool> _needFullResync{false};
};

}  // namespace QorResourceLock
