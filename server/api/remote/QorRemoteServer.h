#pragma once
// The storage server that is also reached over TCP: a QorServer that owns a
// remoting listener whose dispatcher calls this very object, so remote and
// in-process callers reach the same services through the same operations.
//
// Made by CreateRemoteServer, which the inline-JSON start export calls when
// the configuration's "port" is not 0. The listener binds the configuration's
// "listenAddress" (every IPv4 interface when empty) and runs
// "IoServiceThreadsCount" io threads, with the request deadlines
// ("RequestDeadlineBaseMs", "RequestDeadlineMsPerMiB") and the memory budget
// ("RemotingMemoryBudget") of the configuration. The protocol has no authentication:
// any peer that can connect may read, write and delete records and stop the
// server.
//
// Crash points: with "StartCrashPointManagerListener" set the crash-point
// library is given the configuration's crash-point record and the
// unhandled-exception callback (which logs "Unhandled exception caught.
// Flushing logger." and closes the logger); FinalizeCrashPoints runs at
// destruction in every case, and crash point 1 fires once the port listens.
//
// Destruction: the listener first (every socket closed, every session ended,
// the io threads joined, so no remote request is in progress), then the
// crash points, then the orderly shutdown of the services.
//
// Thread safety: that of QorServer; remote requests run on the io threads
// concurrently with in-process callers.

#include "server/api/server/QorServer.h"
#include "server/remoting/listener/ListenerLimits.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorMisc {
class IServiceConfiguration;
}  // namespace QorMisc

namespace QorRemoteServer {

namespace Remoting {
class RemoteServer;
}  // namespace Remoting

class QorRemoteServer : public QorServer::QorServer {
 public:
  // The QorServer start on assembled services, and the crash points; nothing
  // listens yet.
  QorRemoteServer(std::unique_ptr<QorCore::ServiceContext> services, ::QorServer::AssemblyOutcome outcome,
                  uint32_t interInstancePort);
  ~QorRemoteServer() override;

  // Listens on `port` (6666 when 0) of `listenAddress`. Failures: the
  // listener's (RemotingException 105 for a port or address that cannot be
  // used, ArgumentException 8 for 0 io threads).
  void StartListening(const std::string& listenAddress, int port);

 private:
  std::unique_ptr<Remoting::RemoteServer> _remoteServer;
};

// Refuses an "IoServiceThreadsCount" of 0 (QorException 106 naming it; a
// server without a listener uses no io threads and may have 0), checks that
// `port` (6666 when 0) of the configured address can be listened on
// (CheckListenAddress), bounds what the allocator keeps of freed memory
// (LimitAllocatorRetention), then assembles the services around `provider`
// under the start mutex, makes a QorRemoteServer and has it listen there. A
// failure before the server exists rolls the assembly back; a failure to
// listen shuts the started server down again (after the start mutex is
// released, which the shutdown takes). `selectPlugin`, when given, selects
// the plug-in under the start mutex, right before the assembly (see
// StartServerWithHelper). Failures are exceptions.
std::unique_ptr<QorApi::IStorageApi> CreateRemoteServer(
    int port, QorPlugin::PluginManager& pluginManager, std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
    int interInstancePort, const ::QorServer::PluginSelection& selectPlugin = nullptr);

// The listener limits a configuration sets.
Remoting::ListenerLimits ListenerLimitsOf(const QorMisc::IServiceConfiguration& configuration);

}  // namespace QorRemoteServer
