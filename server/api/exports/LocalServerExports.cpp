#include "qor/LocalServerExports.h"

#include "platform/crash/CrashPoints.h"
#include "plugins/common/interfaces/IPluginApi.h"
#include "server/api/plugins/PluginManager.h"
#include "server/api/remote/QorRemoteServer.h"
#include "server/api/server/QorServer.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfigurationProvider.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/Utf16Text.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using QorDataStructs::QorErrorCodes;

constexpr uint32_t kExportCloudStorage = 2;
constexpr uint32_t kExportStartedCrashPoint = 66;
constexpr uint32_t kExportStoppedCrashPoint = 67;

// The one-time plug-in set-up; a failed one runs again at the next start.
std::mutex g_pluginSetupMutex;
bool g_pluginSetupDone = false;

void EnsurePluginsLoaded(bool needAzure) {
  std::lock_guard lock(g_pluginSetupMutex);
  if (g_pluginSetupDone) return;
  auto& manager = QorPlugin::PluginManager::Instance();
  manager.LoadPlugins();
  // Throws when it is not loaded; selecting it is the start's own step.
  if (needAzure) manager.GetPlugin(QorPlugin::AzurePluginName);
  g_pluginSetupDone = true;
}

// The servers this library started and has not stopped.
std::mutex g_serversMutex;
std::set<QorApi::IStorageApi*> g_runningServers;

// One reference on the global pool, given back unless a started server keeps
// it.
class ExportPoolReference {
 public:
  ExportPoolReference() { QorMisc::Concurrency::AcquireGlobalThreadPool(); }
  ~ExportPoolReference() {
    if (held_) QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }
  ExportPoolReference(const ExportPoolReference&) = delete;
  ExportPoolReference& operator=(const ExportPoolReference&) = delete;
  void HandOver() { held_ = false; }

 private:
  bool held_ = true;
};

// The cause of the last failed start or stop on this thread, for
// GetLastServerErrorText.
thread_local std::string t_lastErrorText;

// The cause a failure's text names: a QorException's text without the type
// and code lines its message ends with.
std::string ExportCauseOf(const std::exception& e) {
  std::string text = e.what();
  const size_t typeLine = text.find("\nException type: ");
  if (typeLine != std::string::npos) text.erase(typeLine);
  if (text.empty() || text.rfind("Exception type: ", 0) == 0) text = "no cause was given";
  return text;
}

// The exports' rule: every standard exception that is not ours gives 10,
// out of memory and failed mappings included.
constexpr QorMisc::ErrorCodeRules kExportRules{.EveryStdExceptionIsStdError = true};

// The code and the cause of the failure in flight; call inside a catch block.
QorErrorCodes ExportFailure(const char* exportName) {
  const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(kExportRules);
  if (failure.Exception == nullptr) {
    t_lastErrorText = "an unknown failure";
    return failure.Code;
  }
  t_lastErrorText = ExportCauseOf(*failure.Exception);
  if (auto* logger = QorLogger::LogWriter::GetInstance()) {
    logger->WriteException(QorLogger::LogService::QorLocalService, std::string("QorLocalServer::") + exportName,
                           QorLogger::LogSeverity::Error, "", *failure.Exception);
  }
  return failure.Code;
}

// The selection of the plug-in a configuration names, for the start helpers
// to run under the start mutex: the current plug-in is shared by every start
// of the process.
QorServer::PluginSelection PluginFor(const QorMisc::IServiceConfigurationProvider& provider) {
  const bool cloud = provider.GetDatastoresStorageType() == kExportCloudStorage;
  return [cloud](QorPlugin::PluginManager& manager) {
    if (cloud) {
      manager.GetAzurePlugin();
    } else {
      manager.GetFilesystemPlugin();
    }
  };
}

// Registers a started server and hands it to the caller.
void ExportHandOver(std::unique_ptr<QorApi::IStorageApi> started, ExportPoolReference& pool,
                    QorApi::IStorageApi** server) {
  QOR_CRASH_POINT(kExportStartedCrashPoint);
  {
    std::lock_guard lock(g_serversMutex);
    g_runningServers.insert(started.get());
  }
  pool.HandOver();
  *server = started.release();
}

// Assembles an in-process server with the selected plug-in and hands it over.
void ExportStart(std::shared_ptr<QorMisc::IServiceConfigurationProvider> provider, uint32_t servicePort,
                 const QorServer::PluginSelection& selectPlugin, ExportPoolReference& pool,
                 QorApi::IStorageApi** server) {
  ExportHandOver(QorServer::StartServerWithHelper(QorPlugin::PluginManager::Instance(), std::move(provider),
                                                  servicePort, selectPlugin),
                 pool, server);
}

// The table name as UTF-8. A name that is not well-formed UTF-16 (a
// surrogate without its pair) is refused: no conversion of it names the
// table the caller meant, and a dropped or replaced unit would start the
// server on another table's configuration.
std::string ExportTableName(const char16_t* tableName) {
  const std::u16string_view units(tableName);
  std::string name = QorMisc::Utf16ToUtf8(units);
  // The conversion replaces only lone surrogates, so a name that comes back
  // unchanged had none.
  if (QorMisc::Utf8ToUtf16(name) != units) {
    throw QorMisc::QorException(QorDataStructs::QorInvalidParameter,
                                "Invalid argument 'tableName': not well-formed UTF-16 (a surrogate without its pair)");
  }
  return name;
}

}  // namespace

uint64_t StartServerWithFilesystemStorageXmlConfig(const char* configurationPath, uint8_t instanceId,
                                                   QorApi::IStorageApi** server) {
  t_lastErrorText.clear();
  try {
    if (configurationPath == nullptr) throw QorMisc::ArgumentException("configurationPath");
    if (server == nullptr) throw QorMisc::ArgumentException("server");
    ExportPoolReference pool;
    EnsurePluginsLoaded(false);
    auto provider = std::make_unique<QorMisc::XmlServiceConfigurationProvider>(instanceId, configurationPath);
    provider->Reload();
    const QorServer::PluginSelection selectPlugin = PluginFor(*provider);
    ExportStart(std::move(provider), 0, selectPlugin, pool, server);
    return QorDataStructs::QorNoError;
  } catch (...) {
    return ExportFailure("StartServerWithFilesystemStorageXmlConfig");
  }
}

uint64_t StartServerWithFilesystemStorageInlineJsonConfig(const char* jsonConfiguration, uint8_t instanceId,
                                                          QorApi::IStorageApi** server) {
  t_lastErrorText.clear();
  try {
    if (jsonConfiguration == nullptr) throw QorMisc::ArgumentException("jsonConfiguration");
    if (server == nullptr) throw QorMisc::ArgumentException("server");
    ExportPoolReference pool;
    EnsurePluginsLoaded(false);
    auto provider = std::make_unique<QorMisc::JsonServiceConfigurationProvider>(instanceId, jsonConfiguration);
    provider->Reload();
    const QorServer::PluginSelection selectPlugin = PluginFor(*provider);
    const int port = provider->GetConfiguration()->GetPort();
    if (port != 0) {
      ExportHandOver(QorRemoteServer::CreateRemoteServer(port, QorPlugin::PluginManager::Instance(),
                                                         std::move(provider), 0, selectPlugin),
                     pool, server);
    } else {
      ExportStart(std::move(provider), 0, selectPlugin, pool, server);
    }
    return QorDataStructs::QorNoError;
  } catch (...) {
    return ExportFailure("StartServerWithFilesystemStorageInlineJsonConfig");
  }
}

uint64_t StartServerWithAzureStorage(const char16_t* tableName, uint8_t instanceId, uint32_t servicePort,
                                     QorApi::IStorageApi** server) {
  t_lastErrorText.clear();
  try {
    if (tableName == nullptr) throw QorMisc::ArgumentException("tableName");
    if (server == nullptr) throw QorMisc::ArgumentException("server");
    const std::string name = ExportTableName(tableName);
    ExportPoolReference pool;
    EnsurePluginsLoaded(true);
    auto& manager = QorPlugin::PluginManager::Instance();
    std::shared_ptr<QorMisc::IServiceConfigurationProvider> created;
    // Named rather than made current: the selection waits for the start mutex.
    manager.GetPlugin(QorPlugin::AzurePluginName)->CreateTableConfigurationProvider(created, instanceId, name);
    if (!created) throw QorMisc::InvalidOperationException("The storage plug-in made no configuration provider");
    const QorServer::PluginSelection selectAzure = [](QorPlugin::PluginManager& plugins) { plugins.GetAzurePlugin(); };
    ExportStart(std::move(created), servicePort, selectAzure, pool, server);
    return QorDataStructs::QorNoError;
  } catch (...) {
    return ExportFailure("StartServerWithAzureStorage");
  }
}

uint64_t StopServer(QorApi::IStorageApi* server) {
  t_lastErrorText.clear();
  try {
    if (server == nullptr) return QorDataStructs::QorNoError;
    {
      std::lock_guard lock(g_serversMutex);
      if (g_runningServers.erase(server) == 0) throw QorMisc::ArgumentException("server");
    }
    delete server;
    const std::optional<QorServer::ShutdownFailure> unclean = QorServer::TakeLastShutdownFailure();
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
    QOR_CRASH_POINT(kExportStoppedCrashPoint);
    if (unclean) {
      t_lastErrorText =
          unclean->CleanStopRecorded
              ? "The storage server stopped, but a save of its stop failed (the next start does without it): " +
                    unclean->Text
              : "The storage server stopped, but not cleanly (the next start treats it as a crash): " + unclean->Text;
      return unclean->Code;
    }
    return QorDataStructs::QorNoError;
  } catch (...) {
    return ExportFailure("StopServer");
  }
}

const char* GetLastServerErrorText() { return t_lastErrorText.c_str(); }
