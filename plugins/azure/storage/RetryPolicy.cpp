/*
 * Checks a policy's values and computes the pauses that the retry loop in the header asks for; the
 * loop calls Check once, before the first try.
 */
#include "plugins/azure/storage/RetryPolicy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace QorAzureStorage {

void SleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

void RetryPolicy::Check() const {
  if (MaxAttempts < 0) throw std::invalid_argument("RetryPolicy: MaxAttempts is negative");
  if (FirstPause.count() < 0) throw std::invalid_argument("RetryPolicy: FirstPause is negative");
  if (!std::isfinite(Growth) || Growth < 1.0)
    throw std::invalid_argument("RetryPolicy: Growth is not a finite number of at least 1");
}

std::chrono::milliseconds RetryPolicy::PauseAfter(int attempt) const {
  if (FirstPause.count() <= 0 || attempt <= 1) return std::min(FirstPause, LongestPause);
  // A power beyond the range of double is infinite, and the ceiling holds it.
  const double pause = static_cast<double>(FirstPause.count()) * std::pow(Growth, attempt - 1);
  // Compared as doubles before rounding, because an infinite or huge value would not fit llround.
  // With 100 ms and Growth 2, attempt 3 gives 100 x 4 = 400 ms.
  if (!(pause < static_cast<double>(LongestPause.count()))) return LongestPause;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::llround(pause)));
}

}  // namespace QorAzureStorage
