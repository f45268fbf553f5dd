#pragma once
// The factory object of a storage plug-in: the server creates every service
// that depends on where data is stored through it, once, while it assembles
// its services. The slot order below is the contract between qor_local_server
// and the plug-in libraries and never changes.
//
// Factory operations fill their first argument (the caller's empty owning
// pointer) and return it. The objects are created inside the plug-in library
// and handed out as std::shared_ptr, so their deleter is the plug-in's own;
// the server moves them into its services structure and owns them from then
// on. They are destroyed after Uninitialize, so their destructors work
// without the host's logger.
//
// The configuration provider and the services a PluginServices names stay
// the server's; a plug-in object may keep plain pointers to them for the
// server's lifetime, but not to the PluginServices itself, which lives for
// its call only.
//
// Failures: factories throw, and the server lets the throw fail its start.
// When the configuration asks for something the plug-in does not provide,
// the operation throws QorMisc::InvalidOperationException (code 7) "Not
// supported by configuration" before it allocates anything. Only
// CreateForeignRefCountLogsFactoryBuilder may hand back an empty pointer.
//
// Threading: Initialize and Uninitialize run once each, on the server's
// start-up and shutdown thread, before and after every other call.

#include "plugins/common/interfaces/PluginInitialization.h"
#include "plugins/common/interfaces/PluginServices.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace QorMisc {
class IServiceConfigurationProvider;
class IInstanceInfoProvider;
class ISpaceInfoRetriever;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {
class IDatastoreFactory;
class IDatastoreCompactionQueue;
class IForeignRefCountLogsFactoryBuilder;
class IDedupeCacheMigrationService;
}  // namespace QorCore

namespace QorPlugin {

class IPluginApi {
 public:
  using ConfigurationProvider = QorMisc::IServiceConfigurationProvider;
  using Services = PluginServices;

  // 0. Never called by the server.
  virtual ~IPluginApi() = default;

  // 1. Once per server assembly, after the logger exists and before any
  // factory call. Further calls while initialised change nothing.
  virtual void Initialize(const PluginInitialization& initialization) = 0;
  // 2. At shutdown, before the host's logger is released. Without a prior
  // Initialize it does nothing.
  virtual void Uninitialize() = 0;
  // 3. The supported versions; null before the first Initialize.
  virtual const std::set<uint32_t>* GetSupportedVersions() const = 0;

  // 4. A configuration provider over the XML file at `path`.
  virtual std::shared_ptr<ConfigurationProvider>& CreateXmlConfigurationProvider(
      std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& path) = 0;
  // 5. A configuration provider over a cloud table.
  virtual std::shared_ptr<ConfigurationProvider>& CreateTableConfigurationProvider(
      std::shared_ptr<ConfigurationProvider>& out, uint8_t instanceId, const std::string& tableName) = 0;
  // 6. The instance registry.
  virtual std::shared_ptr<QorMisc::IInstanceInfoProvider>& CreateInstanceInfoProvider(
      std::shared_ptr<QorMisc::IInstanceInfoProvider>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 7.
  virtual std::shared_ptr<QorCore::IDatastoreFactory>& CreateDatastoreFactory(
      std::shared_ptr<QorCore::IDatastoreFactory>& out, ConfigurationProvider* provider, const Services& services) = 0;
  // 8. The global queue of datastores waiting for compaction.
  virtual std::shared_ptr<QorCore::IDatastoreCompactionQueue>& CreateDatastoreCompactionQueue(
      std::shared_ptr<QorCore::IDatastoreCompactionQueue>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 9. May leave `out` empty.
  virtual std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& CreateForeignRefCountLogsFactoryBuilder(
      std::shared_ptr<QorCore::IForeignRefCountLogsFactoryBuilder>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 10. Files of the reference-count logs.
  virtual std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateRefCountLogsFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 11. The file of the built-in dedupe cache.
  virtual std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateBuiltInDedupeCacheFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 12. Simple files.
  virtual std::shared_ptr<QorMisc::Filesystem::IFileFactory>& CreateSimpleFilesFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 13.
  virtual std::shared_ptr<QorCore::IDedupeCacheMigrationService>& CreateDedupeCacheMigrationService(
      std::shared_ptr<QorCore::IDedupeCacheMigrationService>& out, ConfigurationProvider* provider,
      const Services& services) = 0;
  // 14. The storage space accounting asked before every write.
  virtual std::shared_ptr<QorMisc::ISpaceInfoRetriever>& CreateSpaceInfoRetriever(
      std::shared_ptr<QorMisc::ISpaceInfoRetriever>& out, ConfigurationProvider* provider,
      const Services& services) = 0;

  // 15. Called by the plug-in's own Initialize: makes the host's logger and
  // pool the plug-in library's globals.
  virtual void AttachHostServices(const PluginInitialization& initialization) = 0;
  // 16. Called by the plug-in's own Uninitialize: drops the host's logger.
  virtual void DetachHostServices() = 0;
  // 17. Called by the plug-in's own Initialize; always contains 1.
  virtual std::set<uint32_t> CreateSupportedVersions() = 0;
};

}  // namespace QorPlugin
