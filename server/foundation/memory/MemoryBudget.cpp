/*
 * Keeps a running count of reserved bytes and two queues of waiters behind one mutex. Enqueue,
 * Cancel and Give change that state, let DecideLocked collect the outcomes in a local list, and
 * call Run on it once the lock is gone. A granted waiter's bytes are counted while the lock is
 * still held, so nobody can take them before its handler runs. Releasing a Reservation leads back
 * through Give, which may serve the next waiters on the releasing thread.
 */
#include "server/foundation/memory/MemoryBudget.h"

#include "server/foundation/errors/QorException.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace QorMisc {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Reservation::Release() noexcept {
  // The local pointer keeps the budget alive through Give even if this was its last reference.
  // Both members are emptied first, so handlers run by Give already see this reservation as empty.
  const auto budget = std::move(budget_);
  const uint64_t bytes = std::exchange(bytes_, 0);
  if (budget && bytes != 0) budget->Give(bytes);
}

void MemoryBudget::Reservation::Merge(Reservation&& other) {
  if (!other.budget_) return;
  // Checked before anything moves, so both reservations keep their bytes when this throws.
  if (budget_ && budget_ != other.budget_) throw ArgumentException("other");
  budget_ = std::move(other.budget_);
  bytes_ += std::exchange(other.bytes_, 0);
}

uint64_t MemoryBudget::DefaultLimit() {
  constexpr uint64_t MiB = 1024 * 1024;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  const uint64_t memory =
      pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 4096 * MiB;
  // With 2 GiB of memory the limit is 512 MiB; with 8 GiB the quarter is 2 GiB and is cut to 1
  // GiB.
  return std::clamp<uint64_t>(memory / 4, 64 * MiB, 1024 * MiB);
}

std::shared_ptr<MemoryBudget> MemoryBudget::Create(uint64_t limit) {
  if (limit == 0) throw ArgumentException("limit");
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(limit));
}

uint64_t MemoryBudget::Reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

size_t MemoryBudget::WaitingCount() const {
  std::lock_guard lock(mutex_);
  return holders_.size() + others_.size();
}

std::optional<MemoryBudget::Reservation> MemoryBudget::TryReserve(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // The subtraction cannot wrap, because reserved_ is raised only after this kind of check;
    // adding bytes to reserved_ instead could overflow.
    if (!holders_.empty() || !others_.empty() || bytes > limit_ - reserved_) return std::nullopt;
    reserved_ += bytes;
  }
  return Reservation(shared_from_this(), bytes);
}

MemoryBudget::Ticket MemoryBudget::Enqueue(uint64_t bytes, uint64_t heldBytes, Granted granted) {
  std::deque<Decision> decisions;
  Ticket ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = nextTicket_++;
    if (bytes > limit_ || heldBytes > reserved_) {
      decisions.push_back({std::move(granted), std::nullopt});
    } else {
      Waiter waiter{ticket, bytes, heldBytes, std::move(granted)};
      if (heldBytes != 0) {
        heldByWaiters_ += heldBytes;
        holders_.push_back(std::move(waiter));
      } else {
        others_.push_back(std::move(waiter));
      }
      DecideLocked(decisions);
    }
  }
  Run(decisions);
  return ticket;
}

bool MemoryBudget::Cancel(Ticket ticket) {
  std::deque<Decision> decisions;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (auto* queue : {&holders_, &others_}) {
      const auto it = std::find_if(queue->begin(), queue->end(), [ticket](const Waiter& w) { return w.Id == ticket; });
      if (it == queue->end()) continue;
      // Held is 0 for waiters in others_, so the same line is right for both queues.
      heldByWaiters_ -= it->Held;
      queue->erase(it);
      found = true;
      break;
    }
    // The head may have been the one that blocked the others.
    if (found) DecideLocked(decisions);
  }
  Run(decisions);
  return found;
}

void MemoryBudget::Give(uint64_t bytes) {
  std::deque<Decision> decisions;
  {
    std::lock_guard lock(mutex_);
    reserved_ -= std::min(bytes, reserved_);
    DecideLocked(decisions);
  }
  Run(decisions);
}

void MemoryBudget::DecideLocked(std::deque<Decision>& decisions) {
  for (;;) {
    std::deque<Waiter>& queue = !holders_.empty() ? holders_ : others_;
    if (queue.empty()) return;
    Waiter& head = queue.front();
    if (head.Bytes <= limit_ - reserved_) {
      reserved_ += head.Bytes;
      heldByWaiters_ -= head.Held;
      decisions.push_back({std::move(head.Handler), head.Bytes});
      queue.pop_front();
      continue;
    }
    // Nothing that runs will give bytes back: the youngest holder lets go.
    if (!holders_.empty() && heldByWaiters_ >= reserved_) {
      // Example with a limit of 100: A holds 60 and waits for 30, then B holds 40 and waits for
      // 10. All 100 reserved bytes belong to waiters, so B is refused and heldByWaiters_ drops to
      // 60. Once B releases its 40, A's 30 fit and reserved_ becomes 90.
      Waiter& youngest = holders_.back();
      heldByWaiters_ -= youngest.Held;
      decisions.push_back({std::move(youngest.Handler), std::nullopt});
      holders_.pop_back();
      // Its bytes come back through its owner's release, which decides again.
    }
    return;
  }
}

void MemoryBudget::Run(std::deque<Decision>& decisions) {
  for (auto& decision : decisions) {
    std::optional<Reservation> reservation;
    // DecideLocked has already added these bytes to reserved_; this only gives them an owner.
    if (decision.GrantedBytes) reservation = Reservation(shared_from_this(), *decision.GrantedBytes);
    try {
      decision.Handler(std::move(reservation));
    } catch (...) {
      // A handler must not throw; whatever it was given goes back with it.
    }
  }
}

}  // namespace QorMisc
