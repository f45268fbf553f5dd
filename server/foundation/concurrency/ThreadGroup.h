#pragma once
// A set of threads whose escaping exceptions are collected and can be raised
// together once every thread has been joined. The thread pool is built on it;
// services that run a fixed set of long-lived loops use it directly.
//
// Thread safety: CreateThread and JoinAll may be called from any thread except
// one of the group's own (JoinAll there raises std::system_error with
// resource_deadlock_would_occur). The destructor joins without raising and
// drops the errors still collected.

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QorMisc::Concurrency {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts one thread running `body`. An exception that escapes the body is
  // kept (in the order they escape) and ends that thread only.
  void CreateThread(std::function<void()> body);

  // Joins every thread in creation order and empties the list. With `raise`
  // and collected errors, throws one AggregateException holding them (each as a
  // QorException: the thrown one, WrappedException for other std::exceptions,
  // GenericException for anything else) and clears them. Join failures are
  // std::system_error.
  void JoinAll(bool raise);

 private:
  std::vector<std::thread> threads_;
  std::vector<std::exception_ptr> errors_;
  std::mutex errorsMutex_;
  std::mutex threadsMutex_;
};

}  // namespace QorMisc::Concurrency
