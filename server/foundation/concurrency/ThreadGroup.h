#pragma once
// A set of threads whose escaping exceptions are collected and can be raised
// together once every thread has been joined. The thread pool is built on it;
// services that run a fixed set of long-lived loops use it directly.
//
// Thread safety: CreateThread and JoinAll may be called from any thread except
// one of the group's own (JoinAll there raises std::system_error with
// resource_deadlock_would_occur). The destructor joins without raising and
// drops the errors still collected.
//
// Stacks: a group made with a stack size gives each of its threads a stack of
// that many bytes (at least the platform's minimum) instead of the platform's
// default (8 MiB here). A large pool of threads that only hash, copy and call
// out then costs far less to start and to join; the owner must know the
// deepest path its bodies take, since overrunning the stack kills the process.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QorMisc::Concurrency {

class ThreadGroup {
 public:
  // `stackBytes` 0 keeps the platform's default stack for every thread.
  explicit ThreadGroup(size_t stackBytes = 0) : stackBytes_(stackBytes) {}
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts one thread running `body`. An exception that escapes the body is
  // kept (in the order they escape) and ends that thread only. Throws
  // std::system_error when the thread cannot be started (nothing is added).
  void CreateThread(std::function<void()> body);

  // Joins every thread in creation order and empties the list. With `raise`
  // and collected errors, throws one AggregateException holding them (each as a
  // QorException: the thrown one, WrappedException for other std::exceptions,
  // GenericException for anything else) and clears them. Join failures are
  // std::system_error.
  void JoinAll(bool raise);

 private:
  // One started thread: a std::thread, or with a stack size a POSIX thread
  // made with it.
  struct Member {
    std::thread Standard;
    pthread_t Sized{};
    bool IsSized = false;
  };

  void Run(const std::function<void()>& body);
  static void* RunSized(void* start);
  static void Join(Member& member);

  const size_t stackBytes_;
  std::vector<Member> threads_;
  std::vector<std::exception_ptr> errors_;
  std::mutex errorsMutex_;
  std::mutex threadsMutex_;
};

}  // namespace QorMisc::Concurrency
