/*
 * Keeps the lock state of one resource and decides who may take it. A request registers as a
 * waiting reader or queued writer, is tested with CanTakeLock, and is then granted through
 * AddReadLock when it joins existing readers or through ChangeLockType when it becomes the sole
 * holder. Releases and client removal set the type back to NotLocked once no holder is left and
 * signal the condition; a woken request has to pass the grant test again. Nothing here locks the
 * mutex or waits.
 */
#include "server/coordination/locks/LockContext.h"

#include "server/foundation/errors/Assert.h"

#include <algorithm>

namespace QorResourceLock {

LockContext::LockContext(int32_t lockType, const ClientId& clientId, const OperationId& operationId, bool pinned)
    : _lockType(lockType), _pinned(pinned) {
  _clientLocks.emplace_back(clientId, 1, operationId);
}

// Waiters keep the context in use even while it is unlocked: were it dropped, a later request for
// the key would meet a different context and no longer exclude them.
bool LockContext::Idle() const {
  return !Locked() && _waitingReaders.empty() && _awaitingWriters.empty() && !_pinned;
}

uint64_t LockContext::AddWaitingReader(const ClientId& clientId) {
  // Tickets count up from 0, so 0 is a valid ticket and a departed reader's number is not handed
  // out again.
  const uint64_t ticket = _nextReaderTicket++;
  _waitingReaders.push_back({clientId, ticket});
  return ticket;
}

void LockContext::RemoveWaitingReader(uint64_t ticket) {
  std::erase_if(_waitingReaders, [&](const WaitingReader& reader) { return reader.Ticket == ticket; });
}

bool LockContext::IsWaitingReader(uint64_t ticket) const {
  return std::any_of(_waitingReaders.begin(), _waitingReaders.end(),
                     [&](const WaitingReader& reader) { return reader.Ticket == ticket; });
}

bool LockContext::RemoveClientWaitingReaders(const ClientId& clientId) {
  return std::erase_if(_waitingReaders, [&](const WaitingReader& reader) {
           return QorRemoteCommon::OverNetworkStructures::IsSameClient(reader.Client, clientId);
         }) != 0;
}

std::deque<AwaitingWriter>::const_iterator LockContext::FindAwaitingWriter(const OperationId& operationId) const {
  return std::find_if(_awaitingWriters.begin(), _awaitingWriters.end(),
                      [&](const AwaitingWriter& writer) { return writer.OperationId == operationId; });
}

// Writers are served in queue order: with A and B queued on an unlocked resource, A passes and B
// gets false until A has left the queue. Readers pass on an unlocked resource even while writers
// are queued.
bool LockContext::CanTakeLock(int32_t lockType, const OperationId& operationId) const {
  // Loaded once so that all the tests below judge the same value.
  const int32_t current = _lockType.load();
  if (lockType == UnconditionalLock) return true;
  if (lockType == ReadLock && (current == ReadLock || current == NotLocked)) return true;
  if (lockType == WriteLock && current == NotLocked) {
    if (_awaitingWriters.empty()) return true;
    auto it = FindAwaitingWriter(operationId);
    QOR_ASSERT(it != _awaitingWriters.end());
    return it == _awaitingWriters.begin();
  }
  if (lockType == WriteLock && (current == ReadLock || current == WriteLock)) {
    auto it = FindAwaitingWriter(operationId);
    QOR_ASSERT(it != _awaitingWriters.end());
    return false;
  }
  // A read request on a write-locked resource ends here and is refused.
  return current == NotLocked;
}

void LockContext::AddAwaitingWriter(const ClientId& clientId, const OperationId& operationId) {
  // A write request sent again under the same id keeps its place in the queue.
  if (FindAwaitingWriter(operationId) == _awaitingWriters.end()) _awaitingWriters.push_back({clientId, operationId});
}

void LockContext::IDontWantLockYouWritable(const ClientId&, const OperationId& operationId) {
  auto it = FindAwaitingWriter(operationId);
  QOR_ASSERT(it != _awaitingWriters.end());
  // The writer may stand anywhere in the queue, not just at the front; the condition is not
  // signalled.
  _awaitingWriters.erase(it);
}

bool LockContext::RemoveClientAwaitingWriters(const ClientId& clientId) {
  const size_t before = _awaitingWriters.size();
  std::erase_if(_awaitingWriters, [&](const AwaitingWriter& writer) {
    return QorRemoteCommon::OverNetworkStructures::IsSameClient(writer.Client, clientId);
  });
  return _awaitingWriters.size() != before;
}

std::vector<ClientInfo>::iterator LockContext::FindClientIterator(const ClientId& clientId) {
  return std::find_if(_clientLocks.begin(), _clientLocks.end(),
                      [&](const ClientInfo& info) { return info.IsClient(clientId); });
}

ClientInfo* LockContext::FindClient(const ClientId& clientId) {
  auto it = FindClientIterator(clientId);
  return it == _clientLocks.end() ? nullptr : &*it;
}

void LockContext::AddReadLock(const ClientId& clientId, const OperationId& operationId, bool repeated) {
  if (_lockType.load() != ReadLock) throw QorMisc::InvalidOperationException("Resource is not locked for reading");
  auto it = FindClientIterator(clientId);
  if (it == _clientLocks.end()) {
    _clientLocks.emplace_back(clientId, 1, operationId);
  } else if (it->Knows(clientId, operationId)) {
    // A repeated request whose id is already held adds nothing, so a single release still ends
    // that hold.
    if (!repeated) QOR_ASSERT(false && "it->Knows(clientId, operationId)");
  } else {
    it->AddOperation(operationId);
  }
}

void LockContext::ChangeLockType(int32_t lockType, const ClientId& clientId, const OperationId& operationId) {
  // The old holders go without a look at the previous type, so the grant test has to come first.
  _clientLocks.clear();
  _clientLocks.emplace_back(clientId, 1, operationId);
  _lockType = lockType;
  switch (lockType) {
    case ReadLock:
      break;
    case WriteLock: {
      auto it = _awaitingWriters.begin();
      // Without a pin the granted writer must stand at the front of the queue. A pinned context
      // also accepts a writer that is not there, which is why the pop below tests the id again and
      // leaves another writer's entry alone.
      if (!_pinned) {
        QOR_ASSERT(it != _awaitingWriters.end());
        QOR_ASSERT(it->OperationId == operationId);
      }
      if (it != _awaitingWriters.end() && it->OperationId == operationId) _awaitingWriters.pop_front();
      break;
    }
    case UnconditionalLock:
      _waitingReaders.clear();
      _awaitingWriters.clear();
      break;
    default:
      QOR_ASSERT(false);
  }
}

void LockContext::RemoveReadLock(const ClientId& clientId, const OperationId& operationId) {
  if (_lockType.load() != ReadLock) throw QorMisc::InvalidOperationException("Resource is not locked for reading");
  auto it = FindClientIterator(clientId);
  QOR_ASSERT(it != _clientLocks.end());
  QOR_ASSERT(it->Knows(clientId, operationId));
  it->RemoveOperation(operationId);
  // A client reading under ids a and b stays a holder after a is released; only the release of b
  // goes on to the lines below.
  if (!it->Empty()) return;
  _clientLocks.erase(it);
  if (_clientLocks.empty()) _lockType = NotLocked;
  // Also reached while other clients still read, so a waiting writer can wake and find the
  // resource read-locked.
  _condition.notify_all();
}

void LockContext::RemoveWriteLock(const ClientId& clientId, const OperationId& operationId) {
  if (_lockType.load() != WriteLock) throw QorMisc::InvalidOperationException("Resource is not locked for writing");
  auto it = FindClientIterator(clientId);
  QOR_ASSERT(it != _clientLocks.end());
  QOR_ASSERT(it->Knows(clientId, operationId));
  // A write hold is exactly one operation, so the whole entry can be erased without
  // RemoveOperation.
  QOR_ASSERT(it->LocksCount() == 1);
  QOR_ASSERT(it->LocksCount() == it->OperationsCount());
  _clientLocks.erase(it);
  _lockType = NotLocked;
  _condition.notify_all();
}

// Touches holds only; waiting requests are dropped by RemoveClientWaitingReaders and
// RemoveClientAwaitingWriters. With A and B reading, removing A leaves ReadLock in place and wakes
// nobody, and removing B then unlocks.
bool LockContext::RemoveClient(const ClientId& clientId) {
  auto it = FindClientIterator(clientId);
  if (it == _clientLocks.end()) return false;
  _clientLocks.erase(it);
  if (_clientLocks.empty() || _lockType.load() == WriteLock) {
    _clientLocks.clear();
    _lockType = NotLocked;
    _condition.notify_all();
  }
  return true;
}

}  // namespace QorResourceLock
