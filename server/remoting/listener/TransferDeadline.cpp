/*
 * Computes the deadline in unsigned whole milliseconds, counting negative settings as zero and
 * capping the result.
 */
#include "server/remoting/listener/TransferDeadline.h"

#include <algorithm>

namespace QorRemoteServer::Remoting {

std::chrono::milliseconds TransferDeadline::For(uint64_t bytes) const {
  constexpr uint64_t MiB = 1024 * 1024;
  constexpr uint64_t Longest = uint64_t{1} << 40;  // ms, about 35 years
  const auto base = static_cast<uint64_t>(std::max<int64_t>(Base.count(), 0));
  const auto perMiB = static_cast<uint64_t>(std::max<int64_t>(PerMiB.count(), 0));
  // Whole MiB and the rest apart, so that nothing wraps.
  const uint64_t whole = bytes / MiB;
  const uint64_t rest = bytes % MiB;
  uint64_t total = base;
  if (perMiB != 0) {
    // Dividing the cap tests the product before it is formed.
    if (whole > Longest / perMiB) return std::chrono::milliseconds(Longest);
    // Rounds up: at 1000 ms per MiB, 1.5 MiB adds 1000 + 500, and a single byte adds 1.
    total += whole * perMiB + (rest * perMiB + MiB - 1) / MiB;
  }
  return std::chrono::milliseconds(std::min(total, Longest));
}

}  // namespace QorRemoteServer::Remoting
