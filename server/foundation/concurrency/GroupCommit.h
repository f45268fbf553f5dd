#pragma once
// Shares one durable step (a sync, a database commit) among the callers that
// ask for it at about the same time. A caller's step must cover everything the
// caller did before it asked, so it waits for a run that starts after its
// call: while a run is under way, the callers that arrive wait, and once it
// ends the first of them runs the step once for all of them. With one caller
// at a time every call runs the step itself, as if there were no group.
//
// Every caller passes its own `step`; the one run serves every caller of its
// group, so the steps given to one GroupCommit must be interchangeable (each
// covers whatever the others' would). A run's failure reaches every caller of
// its group, rethrown as the same exception object.
//
// Thread safety: Run may be called from any number of threads at once; a
// step must not call Run of the same object. Callers wait without a time
// limit: a step that never returns holds up every caller after it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace QorMisc {

class GroupCommit {
 public:
  GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Returns once a run of a step that started after this call has ended;
  // rethrows that run's failure.
  void Run(const std::function<void()>& step);

  // Runs so far, and callers waiting for a run to start or end (for tests).
  uint64_t RunCount();
  size_t WaitingCount();

 private:
  struct Group {
    bool Done = false;
    std::exception_ptr Failure;
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  // The callers waiting for the next run.
  std::shared_ptr<Group> next_;
  bool running_ = false;
  uint64_t runs_ = 0;
  size_t waiting_ = 0;
};

}  // namespace QorMisc
