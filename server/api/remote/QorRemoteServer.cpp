#include "server/api/remote/QorRemoteServer.h"

#include "platform/crash/CrashPoints.h"
#include "server/api/remote/CallsWrapper.h"
#include "server/api/remote/ListenAddressCheck.h"
#include "server/config/CrashPointsConfiguration.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/memory/AllocatorRetention.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/listener/RemoteServer.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace QorRemoteServer {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr uint32_t kRemoteListeningCrashPoint = 1;

// The io threads are the listener's call threads. The listener refuses 0 of
// them itself, but only once every service has started and under its own
// argument name; the setting is named here, before anything starts. Only a
// listening server uses them, so 0 is not refused when the configuration is
// read.
void CheckIoThreadsCount(const QorMisc::IServiceConfiguration& configuration) {
  if (configuration.GetIoServiceThreadsCount() != 0) return;
  throw QorMisc::QorException(QorDataStructs::QorInvalidConfiguration,
                              "Configuration value \"0\" of IoServiceThreadsCount is out of range (1.." +
                                  std::to_string(std::numeric_limits<uint32_t>::max()) +
                                  ") for a server that listens on a port");
}

void RemoteUnhandledExceptionCallback() {
  QOR_LOG(LogService::QorRemoteService, LogSeverity::Fatal, "%s", "Unhandled exception caught. Flushing logger.");
  QorLogger::LogWriter::DestroyInstance();
}

}  // namespace

QorRemoteServer::QorRemoteServer(std::unique_ptr<QorCore::ServiceContext> services,
                                 ::QorServer::AssemblyOutcome outcome, uint32_t interInstancePort)
    : QorServer(std::move(services), std::move(outcome), interInstancePort) {
  // Nothing here may throw (see ServerMaker): the crash-point library's
  // functions do not.
  auto& provider = *GetServices().ConfigurationProvider;
  if (provider.GetConfiguration()->GetStartCrashPointManagerListener()) {
    const QorMisc::CrashPointsConfiguration crashPoints = provider.GetCrashPointsConfiguration();
    InitializeCrashPoints(&crashPoints);
    RegisterUnhandledExceptionCallback(&RemoteUnhandledExceptionCallback);
  }
}

QorRemoteServer::~QorRemoteServer() {
  _remoteServer.reset();
  FinalizeCrashPoints();
}

Remoting::ListenerLimits ListenerLimitsOf(const QorMisc::IServiceConfiguration& configuration) {
  Remoting::ListenerLimits limits;
  limits.Transfers.Base = std::chrono::milliseconds(configuration.GetRequestDeadlineBaseMs());
  limits.Transfers.PerMiB = std::chrono::milliseconds(configuration.GetRequestDeadlineMsPerMiB());
  const uint64_t budget = configuration.GetRemotingMemoryBudget();
  limits.Budget = QorMisc::MemoryBudget::Create(budget != 0 ? budget : QorMisc::MemoryBudget::DefaultLimit());
  return limits;
}

void QorRemoteServer::StartListening(const std::string& listenAddress, int port) {
  const auto configuration = GetServices().ConfigurationProvider->GetConfiguration();
  auto callsWrapper = std::make_shared<CallsWrapper::CallsWrapper>(this);
  _remoteServer = std::make_unique<Remoting::RemoteServer>(listenAddress, port, std::move(callsWrapper),
                                                           configuration->GetIoServiceThreadsCount(),
                                                           ListenerLimitsOf(*configuration));
  QOR_CRASH_POINT(kRemoteListeningCrashPoint);
}

std::unique_ptr<QorApi::IStorageApi> CreateRemoteServer(
    int port, QorPlugin::PluginManager& pluginManager, std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider,
    int interInstancePort, const ::QorServer::PluginSelection& selectPlugin) {
  // Before any service starts, so that a data folder in use, a port in use or
  // a foreign address fails the start at once and by name; the folder first,
  // since a second server on it usually finds its port taken too.
  CheckIoThreadsCount(*provider->GetConfiguration());
  auto dataFolder = ::QorServer::LockDataFolder(*provider->GetConfiguration(), provider->GetInstanceId());
  CheckListenAddress(provider->GetConfiguration()->GetListenAddress(),
                     port == 0 ? Remoting::RemoteServer::DefaultPort : port);
  // Requests of a few MiB on many io threads would otherwise leave free
  // memory resident in every allocator arena for good.
  QorMisc::LimitAllocatorRetention();
  std::unique_lock lock(::QorServer::StartMutex());
  if (selectPlugin) selectPlugin(pluginManager);
  QorRemoteServer* remote = nullptr;
  std::unique_ptr<::QorServer::QorServer> server = ::QorServer::AssembleServer(
      pluginManager, std::move(provider), static_cast<uint32_t>(interInstancePort),
      [&remote](std::unique_ptr<QorCore::ServiceContext> services, ::QorServer::AssemblyOutcome outcome,
                uint32_t servicePort) -> std::unique_ptr<::QorServer::QorServer> {
        auto made = std::make_unique<QorRemoteServer>(std::move(services), std::move(outcome), servicePort);
        remote = made.get();
        return made;
      },
      std::move(dataFolder));
  try {
    const std::string listenAddress =
        remote->GetServices().ConfigurationProvider->GetConfiguration()->GetListenAddress();
    remote->StartListening(listenAddress, port);
  } catch (...) {
    // The orderly shutdown takes the start mutex itself.
    lock.unlock();
    server.reset();
    throw;
  }
  return server;
}

}  // namespace QorRemoteServer
