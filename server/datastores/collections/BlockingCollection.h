#pragma once
// A first-in-first-out queue between producer and consumer threads: Add
// blocks while the collection is full, Take while it is empty, and
// CompleteAdding lets every blocked thread leave once no more items will come.
// Items are copied in and out.
//
// - Add throws BlockingCollectionAddingCompletedException (15) once adding has
//   been completed, even when there would be room.
// - Take hands out what is left after completion and throws
//   BlockingCollectionCompletedException (16) only when adding is completed
//   and nothing is left.
// - ResetCompleted makes the collection usable again.
//
// Thread safety: any number of threads may call any operation at once; every
// operation takes the one mutex and calls nothing outside while holding it
// except the item copies. No thread may still wait on the collection when it
// is destroyed.
//
// Sync points (tests), under the collection's mutex, each time a caller finds
// it must wait: "BlockingCollection::AddWaits", "BlockingCollection::TakeWaits",
// "BlockingCollection::CompletionWaits".

#include "server/datastores/collections/BlockingCollectionException.h"
#include "server/foundation/util/SyncPoint.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace QorMisc {

template <typename T>
class BlockingCollection {
 public:
  // Capacity 0: no limit.
  explicit BlockingCollection(uint64_t capacity) : capacity_(capacity) {}
  ~BlockingCollection() { CompleteAdding(); }
  BlockingCollection(const BlockingCollection&) = delete;
  BlockingCollection& operator=(const BlockingCollection&) = delete;

  void Add(const T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    notFull_.wait(lock, [this] {
      if (addingCompleted_ || HasRoom()) return true;
      QOR_SYNC_POINT("BlockingCollection::AddWaits");
      return false;
    });
    if (addingCompleted_) throw BlockingCollectionAddingCompletedException();
    items_.push_back(item);
    notEmpty_.notify_one();
  }

  void Take(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [this] {
      if (addingCompleted_ || !items_.empty()) return true;
      QOR_SYNC_POINT("BlockingCollection::TakeWaits");
      return false;
    });
    if (items_.empty()) throw BlockingCollectionCompletedException();
    item = items_.front();
    items_.pop_front();
    // All, not one: WaitUntilCompleted waits on the same condition, and
    // waking only that waiter would leave a blocked producer asleep beside
    // the free place.
    notFull_.notify_all();
  }

  void CompleteAdding() { SetCompleted(true); }
  void ResetCompleted() { SetCompleted(false); }

  bool IsAddingCompleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return addingCompleted_;
  }

  bool IsCompleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return addingCompleted_ && items_.empty();
  }

  // Returns once adding has been completed and the last item has been taken.
  void WaitUntilCompleted() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Take signals "not full" after every removal and CompleteAdding wakes
    // everybody, so this waiter hears of both.
    notFull_.wait(lock, [this] {
      if (addingCompleted_ && items_.empty()) return true;
      QOR_SYNC_POINT("BlockingCollection::CompletionWaits");
      return false;
    });
  }

  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  bool HasRoom() const { return capacity_ == 0 || items_.size() < capacity_; }

  void SetCompleted(bool completed) {
    std::lock_guard<std::mutex> lock(mutex_);
    addingCompleted_ = completed;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  bool addingCompleted_ = false;
  std::deque<T> items_;
  const uint64_t capacity_;
};

}  // namespace QorMisc
