#include "server/foundation/concurrency/ThreadGroup.h"

#include "server/foundation/errors/AggregateException.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>
#include <utility>

namespace QorMisc::Concurrency {

ThreadGroup::~ThreadGroup() {
  try {
    JoinAll(false);
  } catch (...) {
    // A destructor cannot report a failed join; the threads that could not be
    // joined are left to the standard library's handling of std::thread.
  }
}

namespace {

// What a sized thread starts with; it owns itself once the thread runs.
struct SizedStart {
  std::function<void()> Body;
};

// Frees a thread attribute object on every path.
class ThreadAttributes {
 public:
  ThreadAttributes() {
    const int code = pthread_attr_init(&attributes_);
    if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_attr_init");
  }
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* Get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
};

}  // namespace

void ThreadGroup::Run(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    std::lock_guard errorsLock(errorsMutex_);
    errors_.push_back(std::current_exception());
  }
}

void* ThreadGroup::RunSized(void* start) {
  std::unique_ptr<SizedStart> owned(static_cast<SizedStart*>(start));
  owned->Body();
  return nullptr;
}

void ThreadGroup::CreateThread(std::function<void()> body) {
  std::lock_guard lock(threadsMutex_);
  // The slot exists before the thread does, so a started thread is always
  // listed (and joined).
  threads_.emplace_back();
  Member& member = threads_.back();
  try {
    if (stackBytes_ == 0) {
      member.Standard = std::thread([this, body = std::move(body)] { Run(body); });
      return;
    }
    ThreadAttributes attributes;
    const size_t stack = std::max<size_t>(stackBytes_, PTHREAD_STACK_MIN);
    int code = pthread_attr_setstacksize(attributes.Get(), stack);
    if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_attr_setstacksize");
    auto start = std::make_unique<SizedStart>(SizedStart{[this, body = std::move(body)] { Run(body); }});
    code = pthread_create(&member.Sized, attributes.Get(), &ThreadGroup::RunSized, start.get());
    if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_create");
    start.release();  // the thread owns it now
    member.IsSized = true;
  } catch (...) {
    threads_.pop_back();
    throw;
  }
}

void ThreadGroup::Join(Member& member) {
  if (!member.IsSized) {
    member.Standard.join();
    return;
  }
  // As std::thread::join reports it.
  if (pthread_equal(member.Sized, pthread_self()) != 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  const int code = pthread_join(member.Sized, nullptr);
  if (code != 0) throw std::system_error(code, std::generic_category(), "pthread_join");
  member.IsSized = false;
}

void ThreadGroup::JoinAll(bool raise) {
  std::lock_guard lock(threadsMutex_);
  size_t joined = 0;
  try {
    for (; joined < threads_.size(); ++joined) Join(threads_[joined]);
  } catch (...) {
    // Keep only the threads that still need a join.
    threads_.erase(threads_.begin(), threads_.begin() + static_cast<std::ptrdiff_t>(joined));
    throw;
  }
  threads_.clear();
  if (!raise) return;
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard errorsLock(errorsMutex_);
    errors.swap(errors_);
  }
  RethrowCollectedExceptions(errors);
}

}  // namespace QorMisc::Concurrency
