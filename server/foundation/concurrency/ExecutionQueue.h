#pragma once
// A first-in-first-out queue of work items with bounded concurrency. A caller
// pushes an item with a processor and a completion callback; at most `size`
// items are processed at once, each on a thread of the queue's private pool of
// `size` threads, the others wait in push order. While an item is processed it
// is listed in the activity monitor; its processing time goes to the
// statistics (its ItemType as operation id, and the queue's concurrency under
// its queue type). The result or the error goes to the callback, on a pool
// thread, after the item's slot has been released.
//
// Every accepted item gets exactly one callback: with the result and a null
// error, or with a null result and the error. The error is the exception
// that was thrown, captured where it was caught (std::exception_ptr), so it
// keeps its class, code and text; only a throw of something that is no
// std::exception arrives as a GenericException (code 9), so that every
// callback can read a message. An item that cannot be
// started (the pool refuses it, the activity monitor cannot register it) is
// answered the same way and its slot released; a refused item's callback runs
// on the thread that tried to hand it over (the pusher, or the worker that
// finished the previous item). A failing callback is logged; it never stops
// the queue.
//
// PushAndWait is the synchronous form services use for calls that return a
// result: it pushes the item and blocks the caller, without time-out, until
// the item's callback has run, then returns the result or rethrows the
// item's error (std::rethrow_exception) on the caller's thread.
//
// RunAndWait is PushAndWait for callers that may run the item themselves:
// when a slot is free and no item waits, the item takes the slot and is
// processed on the calling thread (its activity and statistics as on a pool
// thread), which saves the hand-over to a pool thread and back; otherwise it
// is pushed and waited for. Either way at most `size` items run at once, in
// push order. A caller that holds a lock the processor takes must use
// PushAndWait (on its own thread the processor would take the lock again).
//
// Thread safety: Push from any thread, also from a callback. Stop refuses new
// items and waits until every accepted item has been processed; the
// destructor stops and then joins the pool, so it waits for the last
// callbacks too. Neither may run on one of the queue's own threads. Lock
// order: the queue mutex, then the pool's queue mutex.
//
// Sync points (tests), under the queue mutex: "ExecutionQueue::ItemAccepted"
// on the pushing thread once its item is in the queue,
// "ExecutionQueue::ItemDispatched" as an item is handed to a pool thread, "ExecutionQueue::StopWaits" each
// time Stop finds items still accepted and not done.

#include "server/foundation/concurrency/ExecutionQueueActivityService.h"
#include "server/foundation/concurrency/ExecutionQueueItem.h"
#include "server/foundation/concurrency/ExecutionQueueType.h"
#include "server/foundation/concurrency/ItemTypeToLogService.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogService.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace QorMisc {

namespace ExecutionQueueDetail {

// The item's dynamic type name, " thread ", the calling thread's id.
std::string ActivityName(const ExecutionQueueItem& item);
// The error a callback receives for the exception in `error`: the same
// exception when it is a std::exception, else a GenericException.
std::exception_ptr CallbackError(const std::exception_ptr& error);
// Logs `error`: a std::exception as an exception record with `exceptionText`,
// anything else as a plain record `otherText`.
void LogFailure(const std::exception_ptr& error, const std::string& functionName,
                QorLogger::LogService exceptionService, QorLogger::LogSeverity exceptionSeverity,
                const std::string& exceptionText, QorLogger::LogService otherService,
                QorLogger::LogSeverity otherSeverity, const std::string& otherText);
void LogText(QorLogger::LogService service, const std::string& functionName, QorLogger::LogSeverity severity,
             const std::string& text);
// Records the processing time and the queue's concurrency, and unregisters the
// item from the activity monitor; failures are logged.
void RecordFinishedItem(IMonotonicClock& clock, uint32_t itemType, uint32_t queueType, int64_t startNanoseconds,
                        uint32_t runningItems, const std::optional<ExecutionQueueActivityService::ActivityId>& activity,
                        const std::string& functionName);
// The activity monitor's clock (start times are compared with it), else the
// process's steady clock.
IMonotonicClock& ActivityClock();
// The text is what operators' log filters match; kept as it stands.
inline constexpr const char* CallbackThrewText =
    "Item processed callback threw an exception. I have no idea what to do now, crash is a best option. Goodbye!";

}  // namespace ExecutionQueueDetail

template <typename TIn, typename TOut>
class ExecutionQueue {
 public:
  using Processor = std::function<std::shared_ptr<TOut>(const TIn&)>;
  // The error is null when the processor returned; never null otherwise.
  using Callback = std::function<void(std::shared_ptr<TOut>, std::exception_ptr)>;

  // A size of 0 fails the pool's assertion "threadsCount > 0".
  ExecutionQueue(uint32_t size, ExecutionQueueType queueType);
  ~ExecutionQueue();
  ExecutionQueue(const ExecutionQueue&) = delete;
  ExecutionQueue& operator=(const ExecutionQueue&) = delete;

  // Throws InvalidOperationException (code 7, no message) after Stop; the
  // callback is then never called. A null item, or one that is no
  // ExecutionQueueItem, throws ArgumentException "item".
  void Push(std::shared_ptr<TIn> item, Processor processor, Callback callback);

  // Pushes the item and waits until its callback has run. Returns the
  // processor's result; throws the item's error as the callback received it,
  // same class and code. Refusals of Push throw as from Push. Must not be
  // called on one of the queue's own threads while all its slots may be busy.
  std::shared_ptr<TOut> PushAndWait(std::shared_ptr<TIn> item, Processor processor);
  // As PushAndWait; processed on the calling thread when a slot is free and
  // nothing waits. A processor's error is rethrown as PushAndWait would.
  std::shared_ptr<TOut> RunAndWait(std::shared_ptr<TIn> item, Processor processor);

  void Stop();

 private:
  class TExecutionQueueItemInputInternal {
   public:
    std::shared_ptr<TIn> item;
    const ExecutionQueueItem* queueItem;
    Processor processor;
    Callback callback;
    uint32_t itemType;
  };
  using Record = std::shared_ptr<TExecutionQueueItemInputInternal>;
  using Refusals = std::vector<std::pair<Record, std::exception_ptr>>;

  // Under the queue mutex: hands waiting records to the pool while slots are
  // free; the records the pool refused are collected for their callbacks.
  void EmitWaiting(Refusals& refused);
  void EmitWorkerTask(const Record& record);
  void WorkerTask(const Record& record);
  void Worker(const Record& record);
  // Runs one item on the calling thread in the slot it holds, timed and
  // watched like every item; the slot is released as soon as processing ends,
  // before any callback runs. Returns the item's failure, if any.
  std::exception_ptr ProcessInSlot(const Record& record, const Processor& processor, std::shared_ptr<TOut>& result);
  void FinishWorkerTask(IMonotonicClock& clock, int64_t startNanoseconds,
                        const std::optional<ExecutionQueueActivityService::ActivityId>& activity,
                        const Record& record);
  // Without the queue mutex: answers refused records.
  void Answer(const Refusals& refused);
  std::string FunctionName(const char* member) const { return typeName_ + member; }

  std::atomic<bool> stopped_{false};
  std::atomic<uint32_t> running_{0};
  const uint32_t maxRunning_;
  const uint32_t queueType_;
  // The queue's class name as log records name their origin.
  const std::string typeName_;
  std::condition_variable condition_;
  std::mutex mutex_;
  std::deque<Record> pending_;
  // Last: destroyed first, joining the threads that may still run callbacks.
  Concurrency::ThreadPool pool_;
};

template <typename TIn, typename TOut>
ExecutionQueue<TIn, TOut>::ExecutionQueue(uint32_t size, ExecutionQueueType queueType)
    : maxRunning_(size),
      queueType_(queueType),
      typeName_(ReadableTypeName(typeid(ExecutionQueue<TIn, TOut>))),
      pool_(size) {}

template <typename TIn, typename TOut>
ExecutionQueue<TIn, TOut>::~ExecutionQueue() {
  Stop();
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::Push(std::shared_ptr<TIn> item, Processor processor, Callback callback) {
  const ExecutionQueueItem* queueItem = nullptr;
  if constexpr (std::is_base_of_v<ExecutionQueueItem, TIn>) {
    queueItem = item.get();
  } else {
    queueItem = dynamic_cast<const ExecutionQueueItem*>(item.get());
  }
  if (queueItem == nullptr) throw ArgumentException("item");
  auto record = std::make_shared<TExecutionQueueItemInputInternal>(TExecutionQueueItemInputInternal{
      std::move(item), queueItem, std::move(processor), std::move(callback), queueItem->ItemType()});
  Refusals refused;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw InvalidOperationException();
    pending_.push_back(std::move(record));
    QOR_SYNC_POINT("ExecutionQueue::ItemAccepted");
    EmitWaiting(refused);
  }
  Answer(refused);
}

template <typename TIn, typename TOut>
std::shared_ptr<TOut> ExecutionQueue<TIn, TOut>::PushAndWait(std::shared_ptr<TIn> item, Processor processor) {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  std::shared_ptr<TOut> result;
  std::exception_ptr failure;
  Push(std::move(item), std::move(processor),
       [&](std::shared_ptr<TOut> outcome, std::exception_ptr error) {
         std::lock_guard lock(mutex);
         result = std::move(outcome);
         failure = std::move(error);
         done = true;
         // Signalled under the mutex: the waiter, and with it the condition
         // variable, cannot go away before this returns.
         condition.notify_all();
       });
  std::unique_lock lock(mutex);
  condition.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
  return result;
}

template <typename TIn, typename TOut>
std::shared_ptr<TOut> ExecutionQueue<TIn, TOut>::RunAndWait(std::shared_ptr<TIn> item, Processor processor) {
  const ExecutionQueueItem* queueItem = nullptr;
  if constexpr (std::is_base_of_v<ExecutionQueueItem, TIn>) {
    queueItem = item.get();
  } else {
    queueItem = dynamic_cast<const ExecutionQueueItem*>(item.get());
  }
  if (queueItem == nullptr) throw ArgumentException("item");
  {
    std::unique_lock lock(mutex_);
    if (stopped_) throw InvalidOperationException();
    if (running_ >= maxRunning_ || !pending_.empty()) {
      lock.unlock();
      return PushAndWait(std::move(item), std::move(processor));
    }
    // The slot is this caller's from now on: Stop waits for it.
    ++running_;
  }
  const auto record = std::make_shared<TExecutionQueueItemInputInternal>(
      TExecutionQueueItemInputInternal{std::move(item), queueItem, nullptr, nullptr, queueItem->ItemType()});
  std::shared_ptr<TOut> result;
  const std::exception_ptr failure = ProcessInSlot(record, processor, result);
  if (!failure) return result;
  const auto service = ItemTypeToLogService(record->itemType);
  // Logged as a pool thread logs it.
  ExecutionQueueDetail::LogFailure(failure, FunctionName("::Worker"), service, QorLogger::LogSeverity::Error, "",
                                   service, QorLogger::LogSeverity::Fatal, "Life is pain!");
  std::rethrow_exception(ExecutionQueueDetail::CallbackError(failure));
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::Stop() {
  stopped_.exchange(true);
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] {
    if (running_ == 0 && pending_.empty()) return true;
    QOR_SYNC_POINT("ExecutionQueue::StopWaits");
    return false;
  });
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::EmitWaiting(Refusals& refused) {
  while (running_ < maxRunning_ && !pending_.empty()) {
    Record record = std::move(pending_.front());
    pending_.pop_front();
    try {
      EmitWorkerTask(record);
    } catch (...) {
      refused.emplace_back(std::move(record), std::current_exception());
    }
  }
  if (running_ == 0 && pending_.empty()) condition_.notify_all();
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::EmitWorkerTask(const Record& record) {
  QOR_SYNC_POINT("ExecutionQueue::ItemDispatched");
  ++running_;
  try {
    pool_.Post([this, record] { WorkerTask(record); });
  } catch (...) {
    --running_;
    // The text is what operators' log filters match; kept as it stands.
    const char* text = "Worker task failed to start. Feels bad.";
    ExecutionQueueDetail::LogFailure(std::current_exception(), FunctionName("::EmitWorkerTask"),
                                     QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Fatal, text,
                                     ItemTypeToLogService(record->itemType), QorLogger::LogSeverity::Fatal, text);
    throw;
  }
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::Answer(const Refusals& refused) {
  for (const auto& [record, error] : refused) {
    try {
      record->callback(nullptr, ExecutionQueueDetail::CallbackError(error));
    } catch (...) {
      ExecutionQueueDetail::LogText(ItemTypeToLogService(record->itemType), FunctionName("::EmitWorkerTask"),
                                    QorLogger::LogSeverity::Fatal, ExecutionQueueDetail::CallbackThrewText);
    }
  }
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::WorkerTask(const Record& record) {
  // Nothing escapes to the pool: its worker goes on with the next item.
  try {
    Worker(record);
  } catch (...) {
    // The text is what operators' log filters match; kept as it stands.
    const char* text = "Worker task exception unhandled. Feels bad.";
    ExecutionQueueDetail::LogFailure(std::current_exception(), FunctionName("::EmitWorkerTask::WorkerTask"),
                                     QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, text,
                                     ItemTypeToLogService(record->itemType), QorLogger::LogSeverity::Fatal, text);
  }
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::Worker(const Record& record) {
  const std::string functionName = FunctionName("::Worker");
  const auto service = ItemTypeToLogService(record->itemType);
  std::shared_ptr<TOut> result;
  const std::exception_ptr failure = ProcessInSlot(record, record->processor, result);
  if (!failure) {
    try {
      record->callback(std::move(result), nullptr);
    } catch (...) {
      ExecutionQueueDetail::LogText(service, functionName, QorLogger::LogSeverity::Fatal,
                                    ExecutionQueueDetail::CallbackThrewText);
    }
    return;
  }
  // "Life is pain!" is what operators' log filters match; kept as it stands.
  ExecutionQueueDetail::LogFailure(failure, functionName, service, QorLogger::LogSeverity::Error, "", service,
                                   QorLogger::LogSeverity::Fatal, "Life is pain!");
  record->callback(nullptr, ExecutionQueueDetail::CallbackError(failure));
}

template <typename TIn, typename TOut>
std::exception_ptr ExecutionQueue<TIn, TOut>::ProcessInSlot(const Record& record, const Processor& processor,
                                                            std::shared_ptr<TOut>& result) {
  IMonotonicClock& clock = ExecutionQueueDetail::ActivityClock();
  const int64_t start = clock.NowNanoseconds();
  std::optional<ExecutionQueueActivityService::ActivityId> activity;
  OnScopeExit finish([&] { FinishWorkerTask(clock, start, activity, record); });
  try {
    if (auto* monitor = ExecutionQueueActivityService::GetInstance(); monitor != nullptr) {
      activity = monitor->AddActiveItem(start, ExecutionQueueDetail::ActivityName(*record->queueItem));
    }
    result = processor(*record->item);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

template <typename TIn, typename TOut>
void ExecutionQueue<TIn, TOut>::FinishWorkerTask(
    IMonotonicClock& clock, int64_t startNanoseconds,
    const std::optional<ExecutionQueueActivityService::ActivityId>& activity, const Record& record) {
  ExecutionQueueDetail::RecordFinishedItem(clock, record->itemType, queueType_, startNanoseconds, running_.load(),
                                           activity, FunctionName("::Worker"));
  Refusals refused;
  {
    std::lock_guard lock(mutex_);
    --running_;
    EmitWaiting(refused);
  }
  Answer(refused);
}

}  // namespace QorMisc
