#pragma once
// How long a transfer of a given size may take as a whole: a base time plus
// a time per MiB, which is a modest minimum rate (30 s plus 1 s per MiB by
// default, so a peer slower than 1 MiB/s on a large transfer, or one that
// takes half a minute over a small one, is given up). Counting the whole
// transfer, not the pause between bytes, keeps a peer that drips a byte now
// and then from holding anything longer than a silent one.
//
// Thread safety: a plain value.

#include <chrono>
#include <cstdint>

namespace QorRemoteServer::Remoting {

struct TransferDeadline {
  std::chrono::milliseconds Base{std::chrono::seconds(30)};
  std::chrono::milliseconds PerMiB{std::chrono::seconds(1)};

  // Base + PerMiB * bytes / MiB, rounded up to the millisecond; at most
  // about thirty years, whatever the size.
  std::chrono::milliseconds For(uint64_t bytes) const;
};

}  // namespace QorRemoteServer::Remoting
