#pragma once
// Helpers shared by the lock tests.

#include "server/coordination/locks/ResourceLockContainer.h"

#include <chrono>
#include <string>
#include <thread>

namespace QorTest {

inline QorResourceLock::ClientId MakeClient(uint8_t serviceId, uint32_t kind = 0,
                                            const std::string& address = "10.0.0.1") {
  return QorResourceLock::ClientId(serviceId, QorRemoteCommon::OverNetworkStructures::ParseClientAddress(address),
                                   kind);
}

// Polls until the predicate holds; false after the timeout. Used to see that a
// thread has reached a wait, never to measure speed.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The context of a key, or null.
inline std::shared_ptr<QorResourceLock::LockContext> ContextOf(QorResourceLock::ResourceLockContainer& table,
                                                               const QorResourceLock::ResourceKey& key) {
  auto& collection = table.GetCollectionForResource(key);
  std::lock_guard lock(collection.Mutex);
  auto it = collection.Locks.find(key);
  return it == collection.Locks.end() ? nullptr : it->second;
}

inline size_t QueuedWriters(QorResourceLock::ResourceLockContainer& table, const QorResourceLock::ResourceKey& key) {
  auto context = ContextOf(table, key);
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
