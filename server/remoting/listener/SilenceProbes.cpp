/*
 * Turns a silence limit into keepalive settings and a matching TCP_USER_TIMEOUT on one open
 * socket, and reports whether the system took them all.
 */
#include "server/remoting/listener/SilenceProbes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace QorRemoteServer::Remoting {

bool ProbeForSilence(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds within) {
  const auto seconds = [](std::chrono::milliseconds span) {
    return static_cast<int>(std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 1,
                                                std::numeric_limits<int16_t>::max()));
  };
  const int idle = seconds(within / 2);
  const int probes = 4;
  const int interval = seconds(within / 2 / probes);
  // Built from the rounded spans, so both mechanisms end together: 60 s gives idle 30, interval 7
  // (7.5 cut down) and 58000 ms here, while 1 s gives 1, 1 and 5000 ms, longer than asked.
  const unsigned userTimeoutMs = static_cast<unsigned>(idle + interval * probes) * 1000U;
  if (!socket.is_open()) {
    errno = EBADF;
    return false;
  }
  const int on = 1;
  const int descriptor = socket.native_handle();
  // The chain stops at the first refusal, so errno is that call's, and options set before it stay
  // set.
  return ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 &&
         ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs)) == 0;
}

}  // namespace QorRemoteServer::Remoting
