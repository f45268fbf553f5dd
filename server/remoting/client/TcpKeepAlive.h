#pragma once
// The keep-alive both ends of a remoting connection set. A connection idle
// for IdleSeconds is probed every IntervalSeconds; after Probes probes go
// unanswered the system ends it, so that the calls and sessions waiting on
// a peer whose machine went silent (power lost, cable pulled) fail within
// about two minutes, where the system's defaults take over two hours. The
// peer's system answers the probes: a slow call on a live peer is never cut.
//
// Only a connection with nothing unacknowledged is probed: one whose sent
// bytes the silent machine never acknowledged is retransmitted until the
// system gives up (tcp_retries2, about fifteen minutes). TCP_USER_TIMEOUT
// would bound that too, but Linux also counts the time the peer's receive
// window stays closed against it, even while the peer answers every window
// probe: a live peer that stops reading for longer (a server waiting for
// memory before it takes a payload, a client that does not read a reply)
// would have its connection reset, and the bytes already in its receive
// buffer dropped. So it is not set.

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
