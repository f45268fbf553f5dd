#pragma once
// How often and how far apart a storage request is tried again after a
// transient failure, and the one loop that does it (Retry).
//
// A policy is a plain value: the number of tries (or no limit), the pause
// after the first failed try and the factor by which each later pause grows.
// The pauses go to a Sleeper, which production leaves empty (the calling
// thread sleeps) and tests replace with one that records them.
//
// The storage client has no logger: a caller that reports retries passes a
// notice, called once before each pause with the failure, the number of the
// try that failed (from 1) and the pause to come.
//
// Thread safety: Retry keeps no state between calls; it blocks the calling
// thread for the pauses.

#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"

#include <chrono>
#include <climits>
#include <functional>

namespace QorAzureStorage {

// Waits for a pause between tries.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Whether a failure is worth another try.
using TransientTest = std::function<bool(const StorageException&)>;
// Told of each retry before its pause: the failure, the number of the try
// that failed (from 1) and the pause.
using RetryNotice = std::function<void(const StorageException&, int attempt, std::chrono::milliseconds pause)>;

// The production sleeper: blocks the calling thread for `pause`.
void SleepFor(std::chrono::milliseconds pause);

struct RetryPolicy {
  // Pauses stop growing here, so that a growing policy without a limit never
  // overflows.
  static constexpr std::chrono::milliseconds LongestPause = std::chrono::hours(1);

  // Tries in all, the first included; 0: no limit.
  int MaxAttempts = 0;
  // The pause after the first failed try.
  std::chrono::milliseconds FirstPause{1000};
  // Each pause is the one before times this (1: all alike).
  double Growth = 1.0;

  // Blob datastores and page-blob files: a transient failure is waited out
  // however long it lasts, one try a second.
  static constexpr RetryPolicy EverySecondForever() { return {0, std::chrono::seconds(1), 1.0}; }
  // Table requests: four tries, 100, 200 and 400 ms apart.
  static constexpr RetryPolicy TableRequests() { return {4, std::chrono::milliseconds(100), 2.0}; }

  // std::invalid_argument for a negative limit or pause, or a growth that is
  // not a finite number of at least 1.
  void Check() const;
  // Whether a transient failure of try `attempt` (from 1) is tried again.
  bool AllowsAnotherAfter(int attempt) const { return MaxAttempts == 0 || attempt < MaxAttempts; }
  // The pause after try `attempt` (from 1) failed: FirstPause x
  // Growth^(attempt - 1), at most LongestPause.
  std::chrono::milliseconds PauseAfter(int attempt) const;
};

// Runs `call` and returns what it returns. A StorageException that
// `transient` (empty: IsTransient) accepts is followed by `beforeRetry` (when
// given), the policy's pause through `sleeper` (empty: SleepFor) and another
// try, while the policy allows one; the failure of the last allowed try is
// rethrown as it was. Other failures, and whatever `transient`,
// `beforeRetry` or `sleeper` throw, pass at once. std::invalid_argument
// before the first try when the policy fails its Check.
template <typename Call>
decltype(auto) Retry(const RetryPolicy& policy, const Sleeper& sleeper, Call&& call,
                     const TransientTest& transient = {}, const RetryNotice& beforeRetry = {}) {
  policy.Check();
  for (int attempt = 1;; attempt = attempt == INT_MAX ? attempt : attempt + 1) {
    std::chrono::milliseconds pause{0};
    try {
      return call();
    } catch (const StorageException& failure) {
      const bool worthIt = transient ? transient(failure) : IsTransient(failure);
      if (!worthIt || !policy.AllowsAnotherAfter(attempt)) throw;
      pause = policy.PauseAfter(attempt);
      if (beforeRetry) beforeRetry(failure, attempt, pause);
    }
    if (sleeper) {
      sleeper(pause);
    } else {
      SleepFor(pause);
    }
  }
}

}  // namespace QorAzureStorage
