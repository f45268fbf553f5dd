/*
 * Builds client ids and looks into a lock table from outside, so that a test can wait until
 * another thread is really queued before it goes on. The two counters find the context through
 * ContextOf and read it under its own mutex.
 */
#pragma once
// Helpers shared by the lock tests.

#include "server/coordination/locks/ResourceLockContainer.h"
#include "tests/support/Eventually.h"

#include <string>

namespace QorTest {

inline QorResourceLock::ClientId MakeClient(uint8_t serviceId, uint32_t kind = 0,
                                            const std::string& address = "10.0.0.1") {
  return QorResourceLock::ClientId(serviceId, QorRemoteCommon::OverNetworkStructures::ParseClientAddress(address),
                                   kind);
}

// The context of a key, or null.
inline std::shared_ptr<QorResourceLock::LockContext> ContextOf(QorResourceLock::ResourceLockContainer& table,
                                                               const QorResourceLock::ResourceKey& key) {
  auto& collection = table.GetCollectionForResource(key);
  // Held for the lookup only; the returned shared_ptr keeps the context alive even if its key is
  // removed afterwards.
  std::lock_guard lock(collection.Mutex);
  auto it = collection.Locks.find(key);
  return it == collection.Locks.end() ? nullptr : it->second;
}

inline size_t QueuedWriters(QorResourceLock::ResourceLockContainer& table, const QorResourceLock::ResourceKey& key) {
  auto context = ContextOf(table, key);
  // 0 stands for a key without a context as well as for one with no queued writer.
  if (!context) return 0;
  std::lock_guard lock(context->Mutex());
  return context->AwaitingWriters().size();
}

inline int32_t WaitingReaders(QorResourceLock::ResourceLockContainer& table, const QorResourceLock::ResourceKey& key) {
  auto context = ContextOf(table, key);
  if (!context) return 0;
  std::lock_guard lock(context->Mutex());
  return context->WaitingReaders();
}

}  // namespace QorTest
