#include "plugins/azure/AzureDatastoreFactory.h"

#include "plugins/azure/ActiveDatastore.h"
#include "plugins/azure/CloudBlobReference.h"
#include "plugins/azure/MutableDatastore.h"
#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/common/DatastoreName.h"
#include "server/config/IStorageAccountProvider.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IActiveDatastoreFinder.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace QorAzure {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr uint32_t CurrentNumberKey = 0;
constexpr const char* InvalidRecordTypeText = "Invalid record type in datastore id.";

uint32_t NumberOf(uint64_t datastoreValue) { return static_cast<uint32_t>((datastoreValue >> 16) & 0xFFFFFFu); }

std::shared_ptr<QorMisc::Filesystem::IFileFactory> LocalFiles(const AzureDatastoreServices& services) {
  if (services.LocalFiles) return services.LocalFiles;
  return std::make_shared<QorMisc::Filesystem::FileFactory>();
}

BlobReferenceFactory BlobsOf(std::shared_ptr<const QorAzureStorage::BlobClient> client, const std::string& container,
                             const BlobDatastoreParameters& parameters) {
  return [client = std::move(client), container, name = QorCore::FormatDatastoreName(parameters.DatastoreId())] {
    return std::make_unique<CloudBlobReference>(client, container, name);
  };
}

// Every active datastore's uploads wait for one of this many permits, and a
// permit count of 0 fails an unnamed assertion: no datastore could be made,
// nor a leftover committed. Only this plug-in uses the value, so it is
// refused here, by name, and not when the configuration is read.
const QorMisc::DatastoreConfiguration& Checked(const QorMisc::DatastoreConfiguration& configuration) {
  if (configuration.DatastoreParallelWriteThreads == 0) {
    throw QorMisc::QorException(QorDataStructs::QorInvalidConfiguration,
                                "Configuration value \"0\" of DatastoreParallelWriteThreads is out of range (1.." +
                                    std::to_string(std::numeric_limits<uint16_t>::max()) + ") for cloud storage");
  }
  return configuration;
}

// Whether a file of the active datastores folder is a mirror as an active
// datastore names it, or the temporary file of one of its flushes (which
// restoring its datastore removes): the name of an id with a record type and
// a number, nothing before or after it.
bool IsMirrorName(const std::string& fileName) {
  constexpr std::string_view Temporary = ".tmp";
  std::string_view name = fileName;
  if (name.ends_with(Temporary)) name.remove_suffix(Temporary.size());
  const auto id = QorDataStructs::QorDatastoreId::FromUInt64(QorCore::ParseDatastoreNameNumber(std::string(name)));
  return (id.RecordTypeFlags & 3) != 0 && id.DatastoreNumber != 0 && QorCore::FormatDatastoreName(id) == name;
}

}  // namespace

struct AzureDatastoreFactory::OpenArguments {
  BlobDatastoreParameters Parameters;
  std::shared_ptr<const QorAzureStorage::BlobClient> Client;
  boost::uuids::uuid SessionId;
};

AzureDatastoreFactory::AzureDatastoreFactory(const QorMisc::DatastoreConfiguration& configuration,
                                             std::string containerName, uint8_t instanceId,
                                             const AzureDatastoreServices& services,
                                             std::shared_ptr<QorAzureStorage::IHttpTransport> transport)
    : configuration_(Checked(configuration)),
      containerName_(std::move(containerName)),
      instanceId_(instanceId),
      services_(services),
      transport_(transport ? std::move(transport) : std::make_shared<QorAzureStorage::CurlHttpTransport>()) {
  nativeAccount_ = services_.Accounts.GetNativeStorageAccount();
  nativeClient_ = ClientFor(nativeAccount_.Id);
  nativeClient_->CreateContainer(containerName_);

  const Leftovers leftovers = FindAndCommitLeftoverDatastores();
  auto& registry = services_.InstanceRegistry;
  const uint32_t stored = registry.ReadDatastoreId(CurrentNumberKey);
  if (registry.WasCleanShutdown() && stored != 0 && !leftovers.Found) {
    currentNumber_ = stored;
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%s",
            "Current datastore number was read from table successfully.");
  } else {
    // After an unclean stop the registry may lag behind the blobs, and a
    // kept mirror's number has no blob yet: none of them may be reused.
    currentNumber_ = std::max({stored, LargestOwnBlobNumber(), leftovers.LargestKept});
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%s",
            "Current datastore number was restored from existing blobs list.");
  }
  persistedNumber_ = stored;
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Next datastore number is %u", currentNumber_.load() + 1);
}

std::shared_ptr<const QorAzureStorage::BlobClient> AzureDatastoreFactory::ClientFor(uint8_t accountId) {
  {
    std::lock_guard lock(clientsMutex_);
    if (const auto found = clients_.find(accountId); found != clients_.end()) return found->second;
  }
  const QorMisc::StorageAccount account = accountId == nativeAccount_.Id && nativeClient_
                                              ? nativeAccount_
                                              : services_.Accounts.GetStorageAccount(accountId);
  auto client = std::make_shared<const QorAzureStorage::BlobClient>(
      std::make_shared<const QorAzureStorage::StorageAccount>(
          QorAzureStorage::StorageAccount::Parse(account.ConnectionString)),
      transport_);
  std::lock_guard lock(clientsMutex_);
  return clients_.emplace(accountId, std::move(client)).first->second;
}

AzureDatastoreFactory::Leftovers AzureDatastoreFactory::FindAndCommitLeftoverDatastores() {
  Leftovers result;
  const auto files = LocalFiles(services_);
  std::vector<std::string> mirrors;
  files->ForEachFile(
      configuration_.ActiveDatastoresStoragePath, {},
      [&](const std::string& path) {
        // The running server's own lock lies in the folder too.
        if (QorMisc::Filesystem::DataFolderLock::IsLockFile(path)) return;
        // The folder may be shared (the metadata cache's files, an
        // operator's copy): a file another name would be taken for id 0, or
        // for a datastore whose mirror it is not, and committed or deleted.
        if (!IsMirrorName(std::filesystem::path(path).filename().string())) {
          QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
                  "File %s in the active datastores folder is not a datastore's and is left alone", path);
          return;
        }
        mirrors.push_back(path);
      },
      {}, true, false, false);
  result.Found = !mirrors.empty();
  for (const auto& path : mirrors) {
    const std::string name = std::filesystem::path(path).filename().string();
    const uint64_t value = QorCore::ParseDatastoreNameNumber(name);
    const auto id = QorDataStructs::QorDatastoreId::FromUInt64(value);
    BlobDatastoreParameters parameters;
    parameters.StorageAccountId = id.StorageLocation;
    parameters.InstanceId = id.InstanceId;
    parameters.DatastoreNumber = id.DatastoreNumber;
    parameters.RecordType = id.RecordTypeFlags;
    parameters.MaxDatastoreSize = configuration_.DatastoreMaxSize;
    parameters.MaxBlockSize = configuration_.DatastoreMaxBlockSize;
    parameters.ParallelWriteThreads = configuration_.DatastoreParallelWriteThreads;
    parameters.ActiveDatastoresPath = configuration_.ActiveDatastoresStoragePath;
    try {
      auto blobs = BlobsOf(ClientFor(parameters.StorageAccountId), containerName_, parameters);
      if ((id.RecordTypeFlags & 1) != 0) {
        ActiveDatastore<QorDataStructs::QorRecordMetadata>(parameters, std::move(blobs), {}, services_.Statistics,
                                                           files)
            .Commit();
      } else {
        ActiveDatastore<QorDataStructs::QorUglyRecordMetadata>(parameters, std::move(blobs), {}, services_.Statistics,
                                                               files)
            .Commit();
      }
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Successfully committed leftover datastore with id %llu",
              static_cast<unsigned long long>(value));
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                        "Failed to open and commit leftover datastore with id %llu.",
                        static_cast<unsigned long long>(value));
      const auto* qor = dynamic_cast<const QorMisc::QorException*>(&e);
      if (qor != nullptr && qor->GetErrorCode() == QorDataStructs::QorDatastoreExists) {
        // Its blob was committed before the crash: the mirror is stale.
        files->RemoveFile(path, {});
      } else if (id.InstanceId == instanceId_) {
        // Kept for the next start, which tries the commit again.
        result.LargestKept = std::max(result.LargestKept, NumberOf(value));
      }
    }
  }
  return result;
}

uint32_t AzureDatastoreFactory::LargestOwnBlobNumber() const {
  uint32_t largest = 0;
  for (const auto& name : nativeClient_->ListBlobs(containerName_)) {
    const uint64_t value = QorCore::ParseDatastoreNameNumber(name);
    if (value != 0 && ((value >> 8) & 0xFF) == instanceId_) largest = std::max(largest, NumberOf(value));
  }
  return largest;
}

uint32_t AzureDatastoreFactory::NextNumber() {
  uint32_t current = currentNumber_.load();
  do {
    if (current >= MaxDatastoreNumber) {
      throw QorMisc::InvalidOperationException("Datastore numbers of this instance are exhausted.");
    }
  } while (!currentNumber_.compare_exchange_weak(current, current + 1));
  const uint32_t number = current + 1;
  std::lock_guard lock(persistMutex_);
  if (number > persistedNumber_) {
    services_.InstanceRegistry.PersistDatastoreId(CurrentNumberKey, number);
    persistedNumber_ = number;
  }
  return number;
}

std::unique_ptr<QorCore::IActiveDatastore> AzureDatastoreFactory::CreateActiveDatastore(
    uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) {
  if ((recordTypeFlags & 3) == 0) {
    throw QorMisc::InvalidOperationException(InvalidRecordTypeText, QorDataStructs::QorInvalidRecordType);
  }
  const uint32_t number = NextNumber();
  BlobDatastoreParameters parameters;
  parameters.StorageAccountId = nativeAccount_.Id;
  parameters.InstanceId = configuration_.InstanceId;
  parameters.DatastoreNumber = number;
  // The id carries the class of records actually stored, so reads of a
  // datastore created for both kinds find it under type 1.
  parameters.RecordType = (recordTypeFlags & 1) != 0 ? 1 : 2;
  parameters.MaxDatastoreSize = configuration_.DatastoreMaxSize;
  parameters.MaxBlockSize = configuration_.DatastoreMaxBlockSize;
  parameters.ParallelWriteThreads = configuration_.DatastoreParallelWriteThreads;
  parameters.ActiveDatastoresPath = configuration_.ActiveDatastoresStoragePath;
  auto blobs = BlobsOf(nativeClient_, containerName_, parameters);
  const auto sessionId = QorMisc::ToBoostUuid(session.Id);
  try {
    if (parameters.RecordType == 1) {
      return std::make_unique<ActiveDatastore<QorDataStructs::QorRecordMetadata>>(
          parameters, std::move(blobs), sessionId, services_.Statistics, LocalFiles(services_));
    }
    return std::make_unique<ActiveDatastore<QorDataStructs::QorUglyRecordMetadata>>(
        parameters, std::move(blobs), sessionId, services_.Statistics, LocalFiles(services_));
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                      "Failed to open active datastore with id %llu.", static_cast<unsigned long long>(number));
    throw;
  }
}

AzureDatastoreFactory::OpenArguments AzureDatastoreFactory::ArgumentsFor(uint64_t datastoreId,
                                                                         const QorRemoteCommon::WriteSession& session) {
  const auto id = QorDataStructs::QorDatastoreId::FromUInt64(datastoreId);
  OpenArguments arguments;
  arguments.Parameters.StorageAccountId = id.StorageLocation;
  arguments.Parameters.InstanceId = id.InstanceId;
  arguments.Parameters.DatastoreNumber = id.DatastoreNumber;
  arguments.Parameters.RecordType = id.RecordTypeFlags;
  arguments.Parameters.MaxDatastoreSize = configuration_.DatastoreMaxSize;
  arguments.Parameters.MaxBlockSize = configuration_.DatastoreMaxBlockSize;
  arguments.Parameters.ParallelWriteThreads = configuration_.DatastoreParallelWriteThreads;
  arguments.Parameters.ActiveDatastoresPath = configuration_.ActiveDatastoresStoragePath;
  arguments.Client = ClientFor(id.StorageLocation);
  if ((id.RecordTypeFlags & 3) == 0) {
    throw QorMisc::InvalidOperationException(InvalidRecordTypeText, QorDataStructs::QorInvalidRecordType);
  }
  arguments.SessionId = QorMisc::ToBoostUuid(session.Id);
  return arguments;
}

namespace {

template <typename Made>
std::unique_ptr<Made> Build(LogService service, const char* text, uint64_t datastoreId,
                            const std::function<std::unique_ptr<Made>()>& make) {
  try {
    return make();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(service, LogSeverity::Error, e, text, static_cast<unsigned long long>(datastoreId));
    throw;
  }
}

// The datastore for the record type: flags with bit 0 are plain records, the
// others ugly ones. Only one branch runs, so the arguments are forwarded once.
// A pack: ProtectedDatastore has a second, defaulted parameter, which a
// one-parameter template template parameter takes only under the relaxed
// matching clang does not do by default.
template <typename Interface, template <typename...> class Datastore, typename... Args>
std::unique_ptr<Interface> ForRecordType(uint64_t recordType, Args&&... args) {
  if ((recordType & 1) != 0) {
    return std::make_unique<Datastore<QorDataStructs::QorRecordRawMetadata>>(std::forward<Args>(args)...);
  }
  return std::make_unique<Datastore<QorDataStructs::QorUglyRecordRawMetadata>>(std::forward<Args>(args)...);
}

}  // namespace

std::unique_ptr<QorCore::IProtectedDatastore> AzureDatastoreFactory::OpenProtectedDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  auto a = ArgumentsFor(datastoreId, session);
  return Build<QorCore::IProtectedDatastore>(
      LogService::DataReadingService, "Failed to open protected datastore with id %llu.", datastoreId,
      [&]() -> std::unique_ptr<QorCore::IProtectedDatastore> {
        return ForRecordType<QorCore::IProtectedDatastore, ProtectedDatastore>(
            a.Parameters.RecordType, a.Parameters, BlobsOf(a.Client, containerName_, a.Parameters), a.SessionId,
            services_.Statistics);
      });
}

std::unique_ptr<QorCore::IProtectedDatastore> AzureDatastoreFactory::OpenProtectedDatastore(
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  const uint64_t datastoreId = metadata->DatastoreId.ToUInt64();
  auto a = ArgumentsFor(datastoreId, session);
  return Build<QorCore::IProtectedDatastore>(
      LogService::DataReadingService, "Failed to open protected datastore with id %llu.", datastoreId,
      [&]() -> std::unique_ptr<QorCore::IProtectedDatastore> {
        return ForRecordType<QorCore::IProtectedDatastore, ProtectedDatastore>(
            a.Parameters.RecordType, *metadata, a.Parameters, BlobsOf(a.Client, containerName_, a.Parameters),
            a.SessionId, services_.Statistics);
      });
}

std::unique_ptr<QorCore::IMutableDatastore> AzureDatastoreFactory::OpenMutableDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  auto a = ArgumentsFor(datastoreId, session);
  return Build<QorCore::IMutableDatastore>(
      LogService::InlineRefCountProcessingService, "Failed to open mutable datastore with id %llu.", datastoreId,
      [&]() -> std::unique_ptr<QorCore::IMutableDatastore> {
        return ForRecordType<QorCore::IMutableDatastore, MutableDatastore>(
            a.Parameters.RecordType, a.Parameters, BlobsOf(a.Client, containerName_, a.Parameters), a.SessionId,
            services_.Statistics);
      });
}

std::unique_ptr<QorCore::IMutableDatastore> AzureDatastoreFactory::OpenMutableDatastore(
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  const uint64_t datastoreId = metadata->DatastoreId.ToUInt64();
  auto a = ArgumentsFor(datastoreId, session);
  return Build<QorCore::IMutableDatastore>(
      LogService::InlineRefCountProcessingService, "Failed to open mutable datastore with id %llu.", datastoreId,
      [&]() -> std::unique_ptr<QorCore::IMutableDatastore> {
        return ForRecordType<QorCore::IMutableDatastore, MutableDatastore>(
            a.Parameters.RecordType, *metadata, a.Parameters, BlobsOf(a.Client, containerName_, a.Parameters),
            a.SessionId, services_.Statistics);
      });
}

std::shared_ptr<QorCore::IReadableDatastore> AzureDatastoreFactory::OpenReadableDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  if (services_.ActiveDatastores != nullptr) {
    auto active =
        services_.ActiveDatastores->FindActiveDatastore(QorDataStructs::QorDatastoreId::FromUInt64(datastoreId));
    if (auto readable = std::dynamic_pointer_cast<QorCore::IReadableDatastore>(active)) return readable;
  }
  return std::shared_ptr<QorCore::IReadableDatastore>(OpenProtectedDatastore(datastoreId, session));
}

std::shared_ptr<QorCore::IReadableDatastore> AzureDatastoreFactory::OpenReadableDatastore(
    std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  if (services_.ActiveDatastores != nullptr) {
    auto active = services_.ActiveDatastores->FindActiveDatastore(metadata->DatastoreId);
    if (auto readable = std::dynamic_pointer_cast<QorCore::IReadableDatastore>(active)) return readable;
  }
  return std::shared_ptr<QorCore::IReadableDatastore>(OpenProtectedDatastore(std::move(metadata), session));
}

void AzureDatastoreFactory::SaveCurrentDatastoreNumbers() {
  services_.InstanceRegistry.PersistDatastoreId(CurrentNumberKey, currentNumber_.load());
}

void AzureDatastoreFactory::CleanupRemoteResources() {
  nativeClient_->DeleteContainer(containerName_);
  services_.InstanceRegistry.PersistDatastoreId(CurrentNumberKey, 0);
}

void AzureDatastoreFactory::ForEachDatastore(
    const std::function<void(const QorDataStructs::QorDatastoreId&)>& callback) {
  for (const auto& name : nativeClient_->ListBlobs(containerName_)) {
    callback(QorDataStructs::QorDatastoreId::FromUInt64(QorCore::ParseDatastoreNameNumber(name)));
  }
}

uint64_t AzureDatastoreFactory::CalculateUsedSpace() const {
  uint64_t sum = 0;
  for (const auto& item : nativeClient_->ListBlobItems(containerName_)) sum += item.Size;
  return sum;
}

}  // namespace QorAzure
