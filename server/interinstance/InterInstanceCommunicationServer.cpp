#include "server/interinstance/InterInstanceCommunicationServer.h"

#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/interinstance/CallsWrapper.h"
#include "server/interinstance/InterInstanceCommunicationService.h"

#include <utility>

namespace QorCore::InterInstanceCommunication {

InterInstanceCommunicationServer::InterInstanceCommunicationServer(
    int port, const InterInstanceCommunicationServerServices& services, const std::string& listenAddress,
    QorRemoteServer::Remoting::ListenerLimits limits)
    : _services(services) {
  // The listener would read 0 as 6666 and collide with the storage listener.
  if (port == 0) throw QorMisc::ArgumentException("port");
  auto callsWrapper = std::make_shared<CallsWrapper>(&_services.Service, &_services.Instances);
  _remoteServer = std::make_unique<QorRemoteServer::Remoting::RemoteServer>(
      listenAddress, port, std::move(callsWrapper), IoThreadsCount, std::move(limits));
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Info,
          "Started Inter-Instance Communication server at port %d", port);
}

InterInstanceCommunicationServer::~InterInstanceCommunicationServer() {
  // A start notice may hold an io thread in a connection attempt to its
  // peer: the client ends it, so that the listener's stop does not wait it
  // out.
  try {
    _services.Peers.Stop();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::InterInstanceCommunicationService, QorLogger::LogSeverity::Error, e, "%s",
                      "Failed to stop the inter-instance connection attempts");
  }
  _remoteServer.reset();
}

}  // namespace QorCore::InterInstanceCommunication
