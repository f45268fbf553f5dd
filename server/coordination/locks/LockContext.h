#pragma once
// The state of one resource in a lock table: its lock type, the clients
// holding it, the requests waiting for it. Always owned through shared
// pointers (the table, snapshots and waiting requests share one object).
//
// Thread safety: Mutex() guards everything; every member below except the
// constructor, Locked(), GetLockType() and Pinned() must be called with it held.
// The lock type is an atomic so that a request may test it without the mutex.

#include "server/coordination/locks/ClientInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace QorResourceLock {

enum LockTypeValue : int32_t {
  NotLocked = 0,
  ReadLock = 1,
  WriteLock = 2,
  // Passes the grant test whatever the resource's state; no caller requests it.
  UnconditionalLock = 3,
};

struct AwaitingWriter {
  ClientId Client;
  QorResourceLock::OperationId OperationId;
};

// A read request waiting for the resource. Readers are not queued in order,
// they are only known by client so that a vanished client's requests can be
// told they left; the ticket tells one waiting request from another, even two
// of one client under one operation id (a request sent again).
struct WaitingReader {
  ClientId Client;
  uint64_t Ticket;
};

class LockContext {
 public:
  // A context already held by one client under one operation id.
  LockContext(int32_t lockType, const ClientId& clientId, const OperationId& operationId, bool pinned);
  LockContext(const LockContext&) = delete;
  LockContext& operator=(const LockContext&) = delete;

  std::mutex& Mutex() { return _mutex; }
  std::condition_variable& Condition() { return _condition; }

  bool Locked() const { return _lockType.load() != NotLocked; }
  int32_t GetLockType() const { return _lockType.load(); }
  bool Pinned() const { return _pinned; }
  // Not locked, nobody waiting, not pinned: the table may drop it.
  bool Idle() const;

  // The grant test. A write request must have been queued (assertion).
  bool CanTakeLock(int32_t lockType, const OperationId& operationId) const;

  // Registers a waiting read request; the ticket names it in the calls below.
  uint64_t AddWaitingReader(const ClientId& clientId);
  // The request stops waiting (granted or given up); nothing when it has left.
  void RemoveWaitingReader(uint64_t ticket);
  // False once the request was dropped (its client removed).
  bool IsWaitingReader(uint64_t ticket) const;
  // Drops every waiting read request of the client; returns whether any was.
  bool RemoveClientWaitingReaders(const ClientId& clientId);
  int32_t WaitingReaders() const { return static_cast<int32_t>(_waitingReaders.size()); }
  // Queues a writer unless one with this operation id is queued already.
  void AddAwaitingWriter(const ClientId& clientId, const OperationId& operationId);
  // A queued writer gives up; asserts that it is queued.
  void IDontWantLockYouWritable(const ClientId& clientId, const OperationId& operationId);
  // Drops every queued writer of the client; returns whether any was queued.
  bool RemoveClientAwaitingWriters(const ClientId& clientId);
  const std::deque<AwaitingWriter>& AwaitingWriters() const { return _awaitingWriters; }
  bool IsAwaitingWriter(const OperationId& operationId) const {
    return FindAwaitingWriter(operationId) != _awaitingWriters.end();
  }

  // One more read hold for a read-locked resource; throws
  // InvalidOperationException "Resource is not locked for reading" otherwise.
  // A waiting reader's registration is the caller's to remove.
  void AddReadLock(const ClientId& clientId, const OperationId& operationId, bool repeated);
  // Grants a waiting request: the client becomes the only holder. A granted
  // writer leaves the writer queue here; a reader's registration is the
  // caller's to remove.
  void ChangeLockType(int32_t lockType, const ClientId& clientId, const OperationId& operationId);
  // Releases one hold; wakes the waiters when the client's last hold goes.
  void RemoveReadLock(const ClientId& clientId, const OperationId& operationId);
  void RemoveWriteLock(const ClientId& clientId, const OperationId& operationId);
  // Drops every hold of the client; unlocks and wakes the waiters when no
  // holder remains or the client was the writer. Returns whether it held any.
  bool RemoveClient(const ClientId& clientId);

  ClientInfo* FindClient(const ClientId& clientId);
  const std::vector<ClientInfo>& ClientLocks() const { return _clientLocks; }

 private:
  std::vector<ClientInfo>::iterator FindClientIterator(const ClientId& clientId);
  std::deque<AwaitingWriter>::const_iterator FindAwaitingWriter(const OperationId& operationId) const;

  std::mutex _mutex;
  std::atomic<int32_t> _lockType;
  // The holders. Few clients ever share a resource, and the same-client test
  // is not an equivalence over addresses, so a list searched with that test is
  // used rather than a hash set.
  std::vector<ClientInfo> _clientLocks;
  std::condition_variable _condition;
  std::vector<WaitingReader> _waitingReaders;
  uint64_t _nextReaderTicket = 0;
  std::deque<AwaitingWriter> _awaitingWriters;
  bool _pinned;
};

}  // namespace QorResourceLock
