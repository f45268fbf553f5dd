#pragma once
// The keep-alive both ends of a remoting connection set. A connection idle
// for IdleSeconds is probed every IntervalSeconds; after Probes probes go
// unanswered the system ends it, so that the calls and sessions waiting on
// a peer whose machine went silent (power lost, cable pulled) fail within
// about two minutes, where the system's defaults take over two hours. The
// peer's system answers the probes: a slow call on a live peer is never cut.

namespace QorRemoteCommon::Remoting {

struct TcpKeepAlive {
  static constexpr int IdleSeconds = 60;
  static constexpr int IntervalSeconds = 10;
  static constexpr int Probes = 6;

  // Sets them on `socket`, a TCP socket. False, with errno, when the system
  // refuses one of them.
  static bool Enable(int socket);
};

}  // namespace QorRemoteCommon::Remoting
