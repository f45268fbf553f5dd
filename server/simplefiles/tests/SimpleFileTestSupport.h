#pragma once
// A simple file service on temporary directories for the tests of this area:
// the simple-files location "simple", the local location "local", an
// instance registry and an SQLite file-system objects registry that survive
// a restart of the service. The simple-files factory is a fault-injecting one
// over local files (the cloud plug-in's page-blob factory in production), so
// backed files (location type 2) are tested on a second local factory; the
// factory of the working copies is a fault-injecting one too, with the same
// model of directory entries.

#include "qor/CallerInfo.h"
#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "server/config/JsonServiceConfigurationProvider.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "server/foundation/tests/support/ForwardingFile.h"
#include "server/simplefiles/registry/FileSystemObjectsRegistrySQLite.h"
#include "server/simplefiles/service/SimpleFileService.h"
#include "tests/support/TempDirectory.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

// A registry that runs a test's hook before each row it adds (AddObject and
// AddObjectUnsynced alike) and another before each row it removes, then
// passes every call on to the registry it wraps. A hook may throw, which
// fails the call; it runs on the calling thread (for a create: after the file
// is on disk, before the create returns; for a delete: after the delete
// checked the openers, before the file goes). Set them while no call runs.
class HookedObjectsRegistry final : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  explicit HookedObjectsRegistry(std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> inner)
      : inner_(std::move(inner)) {}

  std::function<void(const std::string& name)> BeforeAdd;
  std::function<void(const std::string& name)> BeforeRemove;

  void AddObject(const QorCore::IFileSystemObject& object) override {
    RunHook(object);
    inner_->AddObject(object);
  }
  uint64_t AddObjectUnsynced(const QorCore::IFileSystemObject& object) override {
    RunHook(object);
    return inner_->AddObjectUnsynced(object);
  }
  void MakeDurable(uint64_t mark) override { inner_->MakeDurable(mark); }
  void RemoveObject(const QorCore::IFileSystemObject& object) override {
    if (BeforeRemove) BeforeRemove(object.GetName());
    inner_->RemoveObject(object);
  }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return inner_->GetAllObjects(); }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return inner_->GetDatastores(); }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t& datastoreId) override {
    return inner_->FindDatastore(datastoreId);
  }
  void Flush() override { inner_->Flush(); }
  void Stop() override { inner_->Stop(); }

 private:
  void RunHook(const QorCore::IFileSystemObject& object) {
    if (BeforeAdd) BeforeAdd(object.GetName());
  }

  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> inner_;
};

// Files whose path holds "held" wait in each write and resize while the gate
// is shut, outside the journaled file, so that the caller keeps its file
// objects without keeping the files busy.
class WriteGatedFiles final : public QorTest::FaultInjectingFileFactory {
 public:
  struct Gate {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Shut = false;
    bool Entered = false;
  };

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    return Gated(path, FaultInjectingFileFactory::OpenOrCreateWithParents(path, expectedSize, created, session));
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    return Gated(path, FaultInjectingFileFactory::OpenOrCreateFile(path, openMode, createMode, session));
  }

  Gate& TheGate() { return *gate_; }

 private:
  std::unique_ptr<QorMisc::Filesystem::IFile> Gated(const std::string& path,
                                                    std::unique_ptr<QorMisc::Filesystem::IFile> file) {
    if (path.find("held") == std::string::npos) return file;
    return std::make_unique<GatedWrites>(std::move(file), gate_);
  }

  class GatedWrites final : public QorTest::ForwardingFile {
   public:
    GatedWrites(std::unique_ptr<IFile> inner, std::shared_ptr<Gate> gate)
        : ForwardingFile(std::move(inner)), gate_(std::move(gate)) {}
    void Write(uint64_t offset, uint64_t length, const void* source,
               QorMisc::Filesystem::FileIoOrigin origin) override {
      Pass();
      ForwardingFile::Write(offset, length, source, origin);
    }
    void Resize(uint64_t newSize) override {
      Pass();
      ForwardingFile::Resize(newSize);
    }

   private:
    void Pass() {
      std::unique_lock lock(gate_->Mutex);
      gate_->Entered = true;
      gate_->Changed.notify_all();
      gate_->Changed.wait(lock, [this] { return !gate_->Shut; });
    }

    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The services a simple file service works through, owned by the harness.
// Declared so that a service ends before what it uses: members end in
// reverse order, the simple file service first.
struct SimpleFilesTestServices {
  std::shared_ptr<QorMisc::IServiceConfigurationProvider> ConfigurationProvider;
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFileFactory;
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> SimpleFilesFileFactory;
  std::shared_ptr<QorCore::IFileSystemObjectsRegistryInternal> FileSystemObjectsRegistry;
  std::shared_ptr<QorCore::SimpleFileService> SimpleFileService;
};

class SimpleFilesHarness {
 public:
  // `entries`: whether the two factories keep a name only once its
  // directory is synced (see FaultInjectingFileFactory).
  explicit SimpleFilesHarness(uint32_t locationType = 1, uint32_t registryType = 1,
                              DirectoryEntries entries = DirectoryEntries::DurableAtOnce) {
    QorMisc::Concurrency::AcquireGlobalThreadPool(4);
    auto configuration =
        std::make_shared<QorMisc::JsonServiceConfigurationProvider>(0, Json(locationType, registryType).c_str());
    configuration->Reload();
    services_.ConfigurationProvider = configuration;
    services_.InstanceInfoProvider =
        std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(1, (directory_ / "instance.db").string());
    localFiles_ =
        std::make_shared<FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(), entries);
    services_.LocalFileFactory = localFiles_;
    files_ = std::make_shared<FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(), entries);
    services_.SimpleFilesFileFactory = files_;
    services_.FileSystemObjectsRegistry =
        std::make_shared<QorCore::FileSystemObjectsRegistrySQLite>((directory_ / "registry.db").string());
  }
  ~SimpleFilesHarness() {
    service_.reset();
    services_ = {};
    QorMisc::Concurrency::ReleaseGlobalThreadPool();
  }
  SimpleFilesHarness(const SimpleFilesHarness&) = delete;
  SimpleFilesHarness& operator=(const SimpleFilesHarness&) = delete;

  QorCore::SimpleFileService& Start() {
    service_ = std::make_shared<QorCore::SimpleFileService>(
        QorCore::SimpleFileServiceConfig{Location(), LocalLocation(), QorMisc::ExecutionQueueSize{4, 9}},
        QorCore::SimpleFileServices{.Configuration = *services_.ConfigurationProvider,
                                    .SimpleFiles = *services_.SimpleFilesFileFactory,
                                    .LocalFiles = *services_.LocalFileFactory,
                                    .InstanceRegistry = *services_.InstanceInfoProvider,
                                    .ObjectsRegistry = *services_.FileSystemObjectsRegistry});
    services_.SimpleFileService = service_;
    return *service_;
  }
  // Ends the service as a server stop does; `clean` sets the clean-shutdown
  // flag the next start reads.
  void Stop(bool clean) {
    // As the server's stop, while the registry still runs.
    service_->MakeRenamesDurable();
    services_.SimpleFileService.reset();
    service_.reset();
    if (clean) {
      services_.InstanceInfoProvider->SetCleanShutdown();
    } else {
      services_.InstanceInfoProvider->ClearCleanShutdown();
    }
  }

  QorCore::SimpleFileService& Service() { return *service_; }
  SimpleFilesTestServices& Services() { return services_; }
  FaultInjectingFileFactory& Files() { return *files_; }
  // The factory of the working copies of backed files.
  FaultInjectingFileFactory& LocalFiles() { return *localFiles_; }
  // Puts a hooked registry in front of the registry; before Start.
  HookedObjectsRegistry& HookRegistry() {
    auto hooked = std::make_shared<HookedObjectsRegistry>(services_.FileSystemObjectsRegistry);
    services_.FileSystemObjectsRegistry = hooked;
    return *hooked;
  }
  std::vector<std::string> RegisteredNames() {
    std::vector<std::string> names;
    for (const auto& object : services_.FileSystemObjectsRegistry->GetAllObjects()) {
      names.push_back(object->GetName());
    }
    return names;
  }

  std::string Location() const { return (directory_ / "simple").string(); }
  std::string LocalLocation() const { return (directory_ / "local").string(); }
  std::string PathOf(const std::string& name) const { return (directory_.Path() / "simple" / name).string(); }
  std::string LocalPathOf(const std::string& name) const { return (directory_.Path() / "local" / name).string(); }

  static QorDataStructs::CallerInfo Caller(uint8_t callerId, uint8_t sessionId = 0) {
    QorDataStructs::Uuid id;
    id.Bytes[0] = callerId;
    auto caller = QorDataStructs::CallerInfo::Local(id);
    caller.SessionId.Bytes[0] = sessionId;
    return caller;
  }

 private:
  std::string Json(uint32_t locationType, uint32_t registryType) const {
    return "{\"simpleFilesLocationType\":" + std::to_string(locationType) +
           ",\"fileSystemObjectsRegistryType\":" + std::to_string(registryType) + "}";
  }

  TempDirectory directory_;
  SimpleFilesTestServices services_;
  std::shared_ptr<FaultInjectingFileFactory> files_;
  std::shared_ptr<FaultInjectingFileFactory> localFiles_;
  std::shared_ptr<QorCore::SimpleFileService> service_;
};

}  // namespace QorTest
