#include "server/remoting/client/TcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace QorRemoteCommon::Remoting {

bool TcpKeepAlive::Enable(int socket) {
  const int on = 1;
  const int idle = IdleSeconds;
  const int interval = IntervalSeconds;
  const int probes = Probes;
  return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0;
}

}  // namespace QorRemoteCommon::Remoting
