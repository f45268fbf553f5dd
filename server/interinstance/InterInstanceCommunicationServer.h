#pragma once
// The inter-instance listener: other server instances' notices, served on 32
// io threads by a CallsWrapper over the services' inter-instance service.
//
// Errors: ArgumentException (8) for port 0, which would make the listener
// take the storage listener's default port (6666); RemotingException 105 when
// the port cannot be listened on.
//
// Lifetime: destroying it first stops the inter-instance client's connection
// attempts (Stop: the client connects to nobody afterwards), then the
// listener, ending every connection; the services structure destroys it
// before the inter-instance client and service, so no peer's notice reaches a
// destroyed service. The services (see InterInstanceCommunicationServerServices)
// must outlive it.

#include "server/interinstance/InterInstanceCommunicationServerServices.h"
#include "server/remoting/listener/RemoteServer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore::InterInstanceCommunication {

class InterInstanceCommunicationServer {
 public:
  static constexpr uint32_t IoThreadsCount = 32;

  // `listenAddress` empty: every IPv4 interface. `limits`: what the listener
  // allows its peers (the defaults unless given).
  InterInstanceCommunicationServer(int port, const InterInstanceCommunicationServerServices& services,
                                   const std::string& listenAddress = std::string(),
                                   QorRemoteServer::Remoting::ListenerLimits limits = {});
  virtual ~InterInstanceCommunicationServer();
  InterInstanceCommunicationServer(const InterInstanceCommunicationServer&) = delete;
  InterInstanceCommunicationServer& operator=(const InterInstanceCommunicationServer&) = delete;

  size_t SessionsCount() const { return _remoteServer->SessionsCount(); }

 private:
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> _remoteServer;
  const InterInstanceCommunicationServerServices _services;
};

}  // namespace QorCore::InterInstanceCommunication
