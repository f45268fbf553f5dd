/*
 * Grants, queues and releases named read and write locks in a table split into collections, each
 * with its own mutex. A request takes the gate shared, finds or creates the resource's context,
 * and gets the lock at once or sleeps on the context's condition in WaitForLock. Releases and
 * client removals change the same contexts and erase those left idle. Changed holds go to the
 * reader/writer through CallReaderWriter, where a demand for a full resync only sets a flag;
 * ResyncIfNeeded acts on it once the shared gate is let go, as it needs the gate exclusively.
 */
#include "server/coordination/locks/ResourceLockContainer.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"

#include <chrono>
#include <mutex>

namespace QorResourceLock {

using QorLogger::LogService;
using QorLogger::LogSeverity;

// The number of collections is fixed here and must stay so: with another number a key could map to
// a different collection than the one holding its entry.
ResourceLockContainer::ResourceLockContainer(IResourceLockReaderWriter& readerWriter, size_t collectionsCount)
    : _readerWriter(&readerWriter) {
  QOR_ASSERT(collectionsCount > 0);
  _locksCollections.reserve(collectionsCount);
  for (size_t i = 0; i < collectionsCount; ++i) _locksCollections.push_back(std::make_unique<LocksCollection>());
}

ResourceLockContainer::~ResourceLockContainer() { _stopped = true; }

// Only NeedFullResyncException is absorbed; any other exception goes on to the caller. Callers
// hold the gate shared and a mutex, so the resync itself is left to ResyncIfNeeded.
template <typename Call>
void ResourceLockContainer::CallReaderWriter(Call&& call) {
  try {
    call();
  } catch (const NeedFullResyncException&) {
    _needFullResync = true;
  }
}

LocksCollection& ResourceLockContainer::GetCollectionForResource(const ResourceKey& key) {
  const size_t number = CollectionIndex(key, _locksCollections.size());
  QOR_ASSERT(number < _locksCollections.size());
  return *_locksCollections[number];
}

bool ResourceLockContainer::LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                         const ClientId& clientId, const OperationId& operationId, bool repeated) {
  // The 0 means a wait without limit, not an attempt without waiting; TryLockResource passes 1 for
  // that.
  return LockResource(resourceType, name, lockType, clientId, 0, operationId, repeated);
}

bool ResourceLockContainer::TryLockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                            const ClientId& clientId, const OperationId& operationId, bool repeated) {
  if (_stopped) throw QorMisc::InvalidOperationException();
  return LockResource(resourceType, name, lockType, clientId, 1, operationId, repeated);
}

bool ResourceLockContainer::LockResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                         const ClientId& clientId, uint32_t waitMs, const OperationId& operationId,
                                         bool repeated) {
  if (_stopped) throw QorMisc::InvalidOperationException();
  const ResourceKey key{name, resourceType};
  // Tells that this call took the lock, which result does not: a write sent again by its holder
  // returns true with granted still false, so a later failure here does not release the hold its
  // first request took.
  bool granted = false;
  bool result = false;
  try {
    // Held shared during the whole wait, so a resync starts only after the requests now waiting
    // have ended. The scope closes before ResyncIfNeeded is called below.
    auto gate = _gate.LockShared();
    result = LockResourceUnderGate(key, lockType, clientId, waitMs, operationId, repeated, granted);
  } catch (...) {
    // A failed call leaves no lock behind, whatever failed after the grant.
    try {
      // An error of the resync is swallowed so that the caller gets the first one; the flag then
      // stays set and a later call tries again.
      ResyncIfNeeded();
    } catch (...) {
    }
    if (granted) {
      try {
        UnlockTheResource(resourceType, name, lockType, clientId, operationId, false);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "%s",
                          "Failed to release a lock after a failed lock request");
      }
    }
    throw;
  }
  // The lock may be granted and the resync still fail. The caller then gets an exception and would
  // not know to release the lock, so it is given back first.
  try {
    ResyncIfNeeded();
  } catch (...) {
    if (granted) UnlockTheResource(resourceType, name, lockType, clientId, operationId, false);
    throw;
  }
  return result;
}

void ResourceLockContainer::RefuseReadHeldAlready(LockContext& context, uint64_t readerTicket, const ClientId& clientId,
                                                  const OperationId& operationId, bool repeated) {
  if (repeated) return;
  const ClientInfo* holder = context.FindClient(clientId);
  if (holder == nullptr || !holder->Knows(clientId, operationId)) return;
  context.RemoveWaitingReader(readerTicket);
  throw QorMisc::InvalidOperationException("Client holds the read lock under this operation id already");
}

bool ResourceLockContainer::LockResourceUnderGate(const ResourceKey& key, int32_t lockType, const ClientId& clientId,
                                                  uint32_t waitMs, const OperationId& operationId, bool repeated,
                                                  bool& granted) {
  LocksCollection& collection = GetCollectionForResource(key);
  // Held from the lookup to the insertion, so two first requests for one resource cannot each
  // create a context.
  std::unique_lock collectionLock(collection.Mutex);
  auto entry = collection.Locks.find(key);
  if (entry == collection.Locks.end()) {
    // The first request on a resource is granted at once, whatever its wait.
    auto context = std::make_shared<LockContext>(lockType, clientId, operationId, false);
    collection.Locks.emplace(key, context);
    // Set before the reader/writer is told: if that call throws anything but
    // NeedFullResyncException, LockResource sees the grant and releases it.
    granted = true;
    CallReaderWriter([&] { _readerWriter->SetLockContext(key, context); });
    return true;
  }
  const std::shared_ptr<LockContext> lockContext = entry->second;
  QOR_ASSERT(lockContext != nullptr);
  uint64_t readerTicket = 0;
  {
    // Registered while the collection is held, so that a concurrent release
    // never drops a context somebody waits for.
    std::lock_guard contextLock(lockContext->Mutex());
    // A write sent again by its holder is answered before it is queued; otherwise it would wait
    // for the lock its own first request holds.
    if (lockType == WriteLock && repeated && lockContext->GetLockType() == WriteLock) {
      const ClientInfo* holder = lockContext->FindClient(clientId);
      if (holder != nullptr && holder->Knows(clientId, operationId)) return true;
    }
    if (lockType == ReadLock) {
      readerTicket = lockContext->AddWaitingReader(clientId);
    } else if (lockType == WriteLock) {
      lockContext->AddAwaitingWriter(clientId, operationId);
    } else {
      QOR_ASSERT(false);
    }
  }
  // From here on the shared_ptr copy and the registration keep the context alive, and requests for
  // other resources of this collection can go on while this one waits.
  collectionLock.unlock();

  if (lockContext->GetLockType() == ReadLock && lockType == ReadLock) {
    std::lock_guard contextLock(lockContext->Mutex());
    // The client may have been removed since the request was registered.
    if (!lockContext->IsWaitingReader(readerTicket)) return false;
    // Called outside the try below, so its InvalidOperationException reaches the caller; the one
    // from AddReadLock is taken as a sign to wait instead.
    if (lockContext->GetLockType() == ReadLock)
      RefuseReadHeldAlready(*lockContext, readerTicket, clientId, operationId, repeated);
    bool added = false;
    try {
      lockContext->AddReadLock(clientId, operationId, repeated);
      added = true;
    } catch (const QorMisc::InvalidOperationException&) {
      // The lock type changed since it was read: wait like any other request.
    }
    if (added) {
      lockContext->RemoveWaitingReader(readerTicket);
      granted = true;
      CallReaderWriter([&] { _readerWriter->SetLockContext(key, lockContext); });
      return true;
    }
  }
  return WaitForLock(key, lockContext, waitMs, readerTicket, lockType, clientId, operationId, repeated, granted);
}

// Ends in one of three ways: dropped by RemoveClientLocks (false), out of time (false, after
// withdrawing its own registration), or granted (true). The context's mutex is held except while
// sleeping, so what the wait condition found is still true when the lock is recorded.
bool ResourceLockContainer::WaitForLock(const ResourceKey& key, const std::shared_ptr<LockContext>& context,
                                        uint32_t waitMs, uint64_t readerTicket, int32_t lockType,
                                        const ClientId& clientId, const OperationId& operationId, bool repeated,
                                        bool& granted) {
  std::unique_lock lock(context->Mutex());
  // A waiting request whose client's locks were removed meanwhile has been
  // dropped: it ends not granted, so no hold is recorded for a client gone.
  const auto dropped = [&] {
    return lockType == WriteLock ? !context->IsAwaitingWriter(operationId) : !context->IsWaitingReader(readerTicket);
  };
  // A dropped request also ends the wait. Without this, a request with waitMs 0 whose client was
  // removed could sleep on with no registration left to be served.
  const auto canTake = [&] { return dropped() || context->CanTakeLock(lockType, operationId); };
  bool canTakeLock = true;
  if (waitMs == 0) {
    context->Condition().wait(lock, canTake);
  } else {
    // One fixed deadline, so wakeups that bring no lock do not stretch the limit: with waitMs 500
    // and a vain wakeup after 300 ms, 200 ms remain. The condition is tested once more at the
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    canTakeLock = context->Condition().wait_until(lock, deadline, canTake);
  }
  // Tested before the read's ticket is removed below, after which dropped() would be true for a
  // granted read as well.
  if (canTakeLock && dropped()) return false;
  if (!canTakeLock) {
    // Giving up wakes nobody: the resource's state did not change.
    if (lockType == ReadLock) {
      context->RemoveWaitingReader(readerTicket);
    } else {
      context->IDontWantLockYouWritable(clientId, operationId);
    }
    return false;
  }
  if (lockType == ReadLock) context->RemoveWaitingReader(readerTicket);
  if (context->GetLockType() == ReadLock && lockType == ReadLock) {
    RefuseReadHeldAlready(*context, readerTicket, clientId, operationId, repeated);
    context->AddReadLock(clientId, operationId, repeated);
  } else {
    context->ChangeLockType(lockType, clientId, operationId);
  }
  granted = true;
  CallReaderWriter([&] { _readerWriter->SetLockContext(key, context); });
  return true;
}

void ResourceLockContainer::UnlockTheResource(int32_t resourceType, const std::u16string& name, int32_t lockType,
                                              const ClientId& clientId, const OperationId& operationId, bool repeated) {
  const ResourceKey key{name, resourceType};
  try {
    auto gate = _gate.LockShared();
    UnlockUnderGate(key, lockType, clientId, operationId, repeated);
  } catch (...) {
    try {
      ResyncIfNeeded();
    } catch (...) {
    }
    throw;
  }
  ResyncIfNeeded();
}

void ResourceLockContainer::UnlockUnderGate(const ResourceKey& key, int32_t lockType, const ClientId& clientId,
                                            const OperationId& operationId, bool repeated) {
  _readerWriter->Touch();
  LocksCollection& collection = GetCollectionForResource(key);
  // Held to the end of the release. Requests register under this mutex, so none can slip in
  // between the idle test and the erase below and be left waiting on a context the table no longer
  // has.
  std::lock_guard collectionLock(collection.Mutex);
  const auto reportNotLocked = [&] {
    const int serviceId = clientId.ServiceId;
    const uint32_t kind = clientId.Kind;
    if (repeated) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Info,
              "Resource %s of type %d has not been locked for %d by client %d op %d. Most likely, client didn`t "
              "receive response - unlock request is retry.",
              ResourceNameToText(key.Name), key.Type, lockType, serviceId, kind);
    } else {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Resource %s of type %d has not been locked for %d by client %d op %d", ResourceNameToText(key.Name),
              key.Type, lockType, serviceId, kind);
    }
  };
  auto entry = collection.Locks.find(key);
  if (entry == collection.Locks.end()) {
    reportNotLocked();
    return;
  }
  const std::shared_ptr<LockContext> lockContext = entry->second;
  QOR_ASSERT(lockContext != nullptr);
  // Declared after lockContext, so it is destroyed first: the mutex is unlocked while the pointer
  // still keeps the context alive, even if the table has dropped it.
  std::lock_guard contextLock(lockContext->Mutex());
  // A client that holds the lock under other operation ids only does not hold
  // this one: a release sent late, after the client took the lock again, or
  // repeated after its first release arrived.
  const ClientInfo* holder = lockContext->FindClient(clientId);
  const bool held = holder != nullptr && holder->Knows(clientId, operationId);
  switch (lockContext->GetLockType()) {
    case ReadLock:
      if (!held) {
        if (repeated) break;
        throw QorMisc::InvalidOperationException("Client does not own the read lock");
      }
      lockContext->RemoveReadLock(clientId, operationId);
      // The reader/writer follows the holds, not the waiters. With readers A and B, the release of
      // A sends the changed context and the release of B removes it, even if a waiting writer
      // keeps the entry in the table.
      if (!lockContext->Locked()) {
        CallReaderWriter([&] { _readerWriter->RemoveLockContext(key, lockContext); });
      } else {
        CallReaderWriter([&] { _readerWriter->SetLockContext(key, lockContext); });
      }
      break;
    case WriteLock:
      if (!held) {
        if (repeated) break;
        throw QorMisc::InvalidOperationException("Client does not own the write lock");
      }
      lockContext->RemoveWriteLock(clientId, operationId);
      CallReaderWriter([&] { _readerWriter->RemoveLockContext(key, lockContext); });
      QOR_ASSERT(lockContext->Locked() == false);
      break;
    default:
      // Nobody holds it: the holder let go and a waiting request has not
      // taken it yet. Answered as if it had no entry, which it may have
      // lost a moment earlier or gain a moment later.
      reportNotLocked();
      break;
  }
  if (lockContext->Idle()) {
    auto current = collection.Locks.find(key);
    if (current != collection.Locks.end() && current->second == lockContext) collection.Locks.erase(current);
  }
}

std::vector<ResourceKey> ResourceLockContainer::RemoveClientLocks(const ClientId& clientId) {
  if (_stopped) throw QorMisc::InvalidOperationException();
  std::vector<ResourceKey> removed;
  try {
    auto gate = _gate.LockShared();
    removed = RemoveClientLocksUnderGate(clientId);
  } catch (...) {
    try {
      ResyncIfNeeded();
    } catch (...) {
    }
    throw;
  }
  ResyncIfNeeded();
  return removed;
}

std::vector<ResourceKey> ResourceLockContainer::RemoveClientLocksUnderGate(const ClientId& clientId) {
  std::vector<ResourceKey> removed;
  std::string report = QorMisc::FormatString(
      "Client ID %d Address %s disconnected. Unlocking leftover lock contexts:\n", static_cast<int>(clientId.ServiceId),
      QorRemoteCommon::OverNetworkStructures::ClientAddressToText(clientId.Address));
  for (const auto& collection : _locksCollections) {
    std::lock_guard collectionLock(collection->Mutex);
    for (auto entry = collection->Locks.begin(); entry != collection->Locks.end();) {
      const std::shared_ptr<LockContext> context = entry->second;
      std::lock_guard contextLock(context->Mutex());
      // Waiting requests go as well as holds, or one of them could be granted later to a client
      // that is gone.
      const bool writerDropped = context->RemoveClientAwaitingWriters(clientId);
      const bool readerDropped = context->RemoveClientWaitingReaders(clientId);
      // Wakes the waiters itself when the resource became free.
      const bool held = context->RemoveClient(clientId);
      // A dropped queue head may have been all that kept the next writer from
      // a free resource, and a dropped request that still waits must learn
      // that it left: let the waiters test again.
      if (writerDropped || readerDropped) context->Condition().notify_all();
      if (!context->Idle()) {
        // Still in the table (other holders, or requests waiting): the mirror
        // learns that this client's holds went.
        if (held) {
          const ResourceKey& key = entry->first;
          if (context->Locked()) {
            CallReaderWriter([&] { _readerWriter->SetLockContext(key, context); });
          } else {
            CallReaderWriter([&] { _readerWriter->RemoveLockContext(key, context); });
          }
        }
        ++entry;
        continue;
      }
      // Copied, because the erase destroys the entry the key lives in while the reader/writer, the
      // report and the result still need it.
      const ResourceKey key = entry->first;
      entry = collection->Locks.erase(entry);
      CallReaderWriter([&] { _readerWriter->RemoveLockContext(key, context); });
      report += QorMisc::FormatString("Context of resource %s has been removed from collection\n",
                                      ResourceNameToText(key.Name));
      removed.push_back(key);
    }
  }
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s", report);
  return removed;
}

// With the gate exclusive no lock, release or client removal is in progress, so the snapshot fits
// one moment. The flag is tested again because another thread may have done the work during the
// wait for the gate.
void ResourceLockContainer::ResyncIfNeeded() {
  if (!_needFullResync) return;
  auto gate = _gate.LockExclusive();
  if (!_needFullResync) return;
  LocksSnapshot snapshot;
  GetAllLocks(snapshot);
  _readerWriter->SetAllLocks(snapshot);
  // Cleared last: if SetAllLocks throws, the flag stays set and a later call tries again.
  _needFullResync = false;
}

// Locks one collection at a time, so the snapshot shows a single moment only when changes are kept
// out, as ResyncIfNeeded does with the exclusive gate.
void ResourceLockContainer::GetAllLocks(LocksSnapshot& snapshot) {
  snapshot.clear();
  for (const auto& collection : _locksCollections) {
    std::lock_guard collectionLock(collection->Mutex);
    snapshot.insert(collection->Locks.begin(), collection->Locks.end());
  }
}

// Empties the collections, then places each entry anew by its key, so the snapshot may come from a
// table with another number of collections.
void ResourceLockContainer::SetAllLocks(const LocksSnapshot& snapshot) {
  for (const auto& collection : _locksCollections) {
    std::lock_guard collectionLock(collection->Mutex);
    collection->Locks.clear();
  }
  for (const auto& [key, context] : snapshot) {
    LocksCollection& collection = GetCollectionForResource(key);
    std::lock_guard collectionLock(collection.Mutex);
    collection.Locks.emplace(key, context);
  }
}

}  // namespace QorResourceLock
