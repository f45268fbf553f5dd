#pragma once
// A budget of bytes that the server's request and reply buffers are counted
// against, shared by everything one listener serves. Unlike the host-facing
// allocator budget (ByteBudgetAllocator.h) nobody blocks on it: a caller
// either gets its bytes at once (TryReserve) or queues a wait whose handler
// is called when room was made (Enqueue), so a wait never holds a thread.
//
// A Reservation owns its bytes and gives them back when it is released or
// destroyed; the budget lives as long as any reservation of it.
//
// Order of grants: waiters that already hold a reservation of their own
// (a request whose payload is in, asking for the memory its call needs) come
// before waiters that hold nothing; within each kind, first come first
// served, and nobody overtakes a waiter that does not fit yet. TryReserve
// succeeds only when nobody waits.
//
// Waiters that hold bytes could wait on each other for ever: when every
// reserved byte belongs to such waiters, so that no release can come, the
// youngest of them is refused at once (its handler gets nothing) and gives
// its bytes back. A reservation kept while its owner is idle (a connection's
// buffer between requests) defeats that test: such an owner must give it
// back when WaitingCount() is not 0.
//
// A request of more than Limit() never fits: TryReserve gives nothing and
// Enqueue refuses it at once.
//
// Handlers run exactly once, on the thread whose release, cancel or enqueue
// made the decision, without the budget's lock; they must not throw and
// should only hand the reservation on (a handler that drops it gives the bytes
// back at once). Cancel after a handler was chosen returns false: the handler
// runs or has run.
//
// Thread safety: every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace QorMisc {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    uint64_t Bytes() const { return bytes_; }
    // Gives the bytes back; the reservation is empty afterwards.
    void Release() noexcept;
    // Takes over the bytes of `other`, which must be of the same budget (or
    // this one empty); `other` is empty afterwards.
    void Merge(Reservation&& other);

   private:
    friend class MemoryBudget;
    Reservation(std::shared_ptr<MemoryBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}

    std::shared_ptr<MemoryBudget> budget_;
    uint64_t bytes_ = 0;
  };

  // Given the reservation, or nothing when the wait was refused.
  using Granted = std::function<void(std::optional<Reservation>)>;
  using Ticket = uint64_t;

  // What a listener uses unless configured: a quarter of the machine's
  // memory, at most 1 GiB and at least 64 MiB.
  static uint64_t DefaultLimit();

  // ArgumentException (8) for a limit of 0.
  static std::shared_ptr<MemoryBudget> Create(uint64_t limit);

  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  uint64_t Reserved() const;
  size_t WaitingCount() const;

  // `bytes` now when they fit and nobody waits.
  std::optional<Reservation> TryReserve(uint64_t bytes);

  // Waits for `bytes`; `heldBytes` is what the waiter already holds of this
  // budget (0 for none). The handler may run before Enqueue returns (when the
  // bytes fit now, or the wait is refused). Returns the ticket for Cancel.
  Ticket Enqueue(uint64_t bytes, uint64_t heldBytes, Granted granted);

  // True when the wait was still queued: it is gone and its handler never
  // runs. False when its handler was chosen already (or the ticket unknown).
  bool Cancel(Ticket ticket);

 private:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  struct Waiter {
    Ticket Id = 0;
    uint64_t Bytes = 0;
    uint64_t Held = 0;
    Granted Handler;
  };
  struct Decision {
    Granted Handler;
    std::optional<uint64_t> GrantedBytes;
  };

  void Give(uint64_t bytes);
  // Under the lock: moves the waiters whose turn came (or who must be
  // refused) into `decisions`.
  void DecideLocked(std::deque<Decision>& decisions);
  void Run(std::deque<Decision>& decisions);

  const uint64_t limit_;
  mutable std::mutex mutex_;
  uint64_t reserved_ = 0;
  Ticket nextTicket_ = 1;
  // Waiters that hold bytes, then those that do not.
  std::deque<Waiter> holders_;
  std::deque<Waiter> others_;
  uint64_t heldByWaiters_ = 0;
};

}  // namespace QorMisc
