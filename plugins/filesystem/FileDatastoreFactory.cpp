/*
 * Gives local-file datastores their ids and creates, opens, lists and cleans them up across the
 * configured storage locations. Construction validates the locations, makes their directories and
 * restores the last used number of each one from the instance registry or from the metadata files'
 * names. A creation then picks a writable location in turn, takes its next number, builds the id
 * and makes a FileActiveDatastore; opening goes the other way, from an id to its location's paths.
 * The active datastores share one file factory, one open-file limit and one set of bucket
 * directories. The mutex guards the round robin and the number reservations, while the current
 * numbers are atomics that can be read without it.
 */
#include "plugins/filesystem/FileDatastoreFactory.h"

#include "qor/QorRecordRawMetadata.h"
#include "plugins/filesystem/DatastoreFilePaths.h"
#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "plugins/common/DatastoreName.h"
#include "plugins/filesystem/FileActiveDatastore.h"
#include "plugins/filesystem/FileDatastoreParameters.h"
#include "plugins/filesystem/FileMutableDatastore.h"
#include "plugins/filesystem/FileProtectedDatastore.h"
#include "plugins/filesystem/PatchedMetadataFiles.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/DataFolderLock.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <unordered_set>

namespace QorFilesystem {

using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorDatastoreId;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr uint32_t MaxStorageLocationId = 255;

// Raised when an id or a request carries neither the normal nor the ugly record flag. Being
// noreturn, it can end functions that must return a datastore.
[[noreturn]] void ThrowInvalidRecordType() {
  throw QorMisc::InvalidOperationException("Invalid record type in datastore id.", QorDataStructs::QorInvalidRecordType);
}

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Compares the text of the paths after normalising it, without touching the disk: "a/./b" and
// "a/x/../b" both equal "a/b", but a symbolic link is not resolved to its target.
bool FdfSamePath(const std::string& left, const std::string& right) {
  return std::filesystem::path(left).lexically_normal() == std::filesystem::path(right).lexically_normal();
}

// One of the four files is enough. An empty metadata file beside any of them may belong to a
// datastore whose rewrite was interrupted, so the search for abandoned datastores must leave it
// alone.
bool FdfHasRewriteFiles(const DatastoreFilePaths& paths, QorMisc::Filesystem::IFileFactory& files) {
  const QorMisc::Filesystem::WriteSessionId none{};
  for (const std::string& path : {paths.UpdatedData(), paths.UpdatedMetadata(), paths.BackupData(),
                                  paths.BackupMetadata()}) {
    if (files.FileExists(path, none)) return true;
  }
  return false;
}

}  // namespace

void FileDatastoreFactory::CheckStorageLocations(const QorMisc::StorageLocationList& locations) {
  std::unordered_set<uint32_t> seen;
  for (const QorMisc::StorageLocationParameters& location : locations) {
    if (location.Id > MaxStorageLocationId) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Storage location id %u is above %u: datastore ids keep one byte for it.",
                                location.Id, MaxStorageLocationId),
          QorDataStructs::QorInvalidParameter);
    }
    // The id is the only link from a datastore back to its directories. With two locations under
    // one id, FindLocation would return the first for both, and both would store their numbers
    // under the same registry entry.
    if (!seen.insert(location.Id).second) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Storage location id %u is configured more than once.", location.Id),
          QorDataStructs::QorInvalidParameter);
    }
  }
}

// The locations are checked before any directory is made, so a bad configuration leaves nothing on
// disk. The helpers are built from the member files_, since the parameter may have been moved from
// by then. The numbers can be restored only once every location is in the list, and the buckets
// are prepared after that because they depend on the restored numbers.
FileDatastoreFactory::FileDatastoreFactory(const QorMisc::DatastoreConfiguration& configuration,
                                           const QorMisc::StorageLocationList& locations,
                                           const FileDatastoreServices& services,
                                           std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                                           ActiveDatastoreFinder activeDatastoreFinder,
                                           std::shared_ptr<OpenFileLimit> openFiles)
    : services_(services),
      configuration_(configuration),
      files_(files ? std::move(files) : std::make_shared<QorMisc::Filesystem::FileFactory>()),
      activeDatastoreFinder_(std::move(activeDatastoreFinder)),
      openFiles_(openFiles ? std::move(openFiles) : std::make_shared<OpenFileLimit>(OpenFileLimit::DefaultMaximum())),
      patched_(std::make_unique<PatchedMetadataFiles>(files_)),
      buckets_(std::make_shared<BucketDirectories>(files_)),
      entrySyncs_(std::make_shared<QorMisc::Filesystem::DirectoryEntrySyncs>(files_)) {
  CheckStorageLocations(locations);
  const QorMisc::Filesystem::WriteSessionId none{};
  for (const QorMisc::StorageLocationParameters& specification : locations) {
    auto location = std::make_unique<Location>();
    location->specification = specification;
    files_->MakeSurePathExist(specification.DataPath.string(), none);
    files_->MakeSurePathExist(specification.MetadataPath.string(), none);
    buckets_->Seed(specification.DataPath.string());
    buckets_->Seed(specification.MetadataPath.string());
    locations_.push_back(std::move(location));
  }
  RestoreDatastoreNumbers();
  for (const auto& location : locations_) PrepareBucketsAfter(*location, location->currentNumber.load());
}

// Works out the ids that the numbers after this one would get and prepares the parent directories
// of their two files. No number is consumed and no datastore file is created, so calling it again
// for a nearby number only names some of the same directories again.
void FileDatastoreFactory::PrepareBucketsAfter(const Location& location, uint32_t number) {
  // The ids reach 24 bits of the number; the local files hold normal records.
  constexpr uint32_t kLargestIdNumber = 0xFFFFFF;
  // The bound is the same as number + ahead <= kLargestIdNumber, written so that the sum is not
  // formed before it is checked. With number 0xFFFFFE the first pass prepares 0xFFFFFF, and the
  // second stops because 0xFFFFFE is not below 0xFFFFFE.
  for (uint32_t ahead = 1; ahead <= BucketsPreparedAhead && number < kLargestIdNumber - ahead + 1; ++ahead) {
    QorDatastoreId id;
    id.StorageLocation = static_cast<uint8_t>(location.specification.Id);
    id.InstanceId = configuration_.InstanceId;
    id.DatastoreNumber = number + ahead;
    id.RecordTypeFlags = static_cast<uint8_t>(QorDataStructs::NormalRecordType);
    const DatastoreFilePaths paths(FileDatastoreParameters::From(id, configuration_), location.specification.DataPath,
                                   location.specification.MetadataPath);
    buckets_->Prepare(std::filesystem::path(paths.Data).parent_path().string());
    buckets_->Prepare(std::filesystem::path(paths.Metadata).parent_path().string());
  }
}

FileDatastoreFactory::~FileDatastoreFactory() = default;

// The session id is converted just as it is when OpenMutable hands it to a datastore, so both name
// the session by the same value.
void FileDatastoreFactory::SyncSessionChanges(const QorRemoteCommon::WriteSession& session) {
  patched_->SyncSession(QorMisc::ToBoostUuid(session.Id));
}

void FileDatastoreFactory::SyncDatastoreChanges(uint64_t datastoreId) { patched_->SyncDatastore(datastoreId); }

void FileDatastoreFactory::SyncAllChanges() { patched_->SyncAll(); }

// Without a configuration service, or while it has no configuration to give, the answer is yes;
// otherwise the files stay open only in single-instance mode. It is asked anew at each mutable
// open, so a changed setting reaches datastores opened later.
bool FileDatastoreFactory::KeepsPatchedFilesOpen() const {
  if (services_.Configuration == nullptr) return true;
  const auto configuration = services_.Configuration->GetConfiguration();
  return configuration == nullptr || configuration->GetRunningInSingleInstanceMode();
}

// May be null: an active datastore then skips its write session statistics.
QorMisc::IStatService* FileDatastoreFactory::StatService() const { return services_.Statistics; }

// Walks the metadata root alone and returns 0 when no file there yields a number. Deleted
// datastores leave no trace here, which is why the caller also looks at the registry.
uint32_t FileDatastoreFactory::ScanLargestNumber(const Location& location) const {
  uint32_t largest = 0;
  files_->ForEachFile(
      location.specification.MetadataPath.string(), "",
      [&largest](const std::string& path) {
        // The 24-bit number of the record-id form: the part that reaches ids.
        const uint64_t recordIdForm = QorCore::ParseDatastoreName(FileNameOf(path));
        // The low 16 bits are the place of the record index and the 24 bits above them are the
        // number: a form ending in 0x012C0000 shifts to 0x012C, which is 300. The mask drops the
        // location, instance and type bits higher up.
        largest = std::max(largest, static_cast<uint32_t>((recordIdForm >> 16) & 0xFFFFFFu));
      },
      QorMisc::Filesystem::WriteSessionId{}, true, false, true);
  return largest;
}

// After a clean shutdown the registry's numbers are taken as they stand and the directory walk is
// saved. Otherwise, or when one location has no stored number, all locations are scanned. Setting
// reservedNumber to what the registry holds makes the first creation go past it, so a new block is
// stored before that number is used.
void FileDatastoreFactory::RestoreDatastoreNumbers() {
  QorMisc::IInstanceInfoProvider* registry = services_.InstanceRegistry;
  if (registry != nullptr && registry->WasCleanShutdown()) {
    std::vector<uint32_t> stored;
    for (const auto& location : locations_) {
      const uint32_t number = registry->ReadDatastoreId(location->specification.Id);
      // A location that has used no number is saved as 0, so a zero cannot be told from a missing
      // entry. One such location sends all of them through the scan, since the shortcut is taken
      // only with a number for each.
      if (number == 0) break;
      stored.push_back(number);
    }
    if (stored.size() == locations_.size()) {
      for (size_t i = 0; i < locations_.size(); ++i) {
        locations_[i]->currentNumber = stored[i];
        locations_[i]->reservedNumber = stored[i];
      }
      QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Current datastore number was read from file successfully.");
      return;
    }
  }
  // A number the registry holds was consumed, even when its files are gone
  // (the datastore was deleted): handing it out again would give a new
  // datastore the id of one that dedupe-cache entries, ref-count logs or the
  // objects registry may still name.
  for (const auto& location : locations_) {
    const uint32_t stored = registry != nullptr ? registry->ReadDatastoreId(location->specification.Id) : 0;
    // If the files reach 120 and the registry holds 100, counting goes on at 121; if the registry
    // holds 200, at 201. In the first case the reserved number stays 100, so 121 counts as not yet
    // stored and is written before use.
    location->currentNumber = std::max(ScanLargestNumber(*location), stored);
    location->reservedNumber = stored;
  }
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Current datastore number was restored from existing files list.");
}

// Returns the index of the chosen location and a number no other creation gets. The number is
// taken under the mutex, but the mutex is released while a block is written to the registry, so
// other creations can go on. A number taken by a creation that later fails is not given back: it
// leaves a gap, which does no harm, whereas reuse could.
std::pair<size_t, uint32_t> FileDatastoreFactory::ChooseLocation() {
  std::unique_lock lock(mutex_);
  QorMisc::ISpaceInfoRetriever* space = services_.SpaceInfo;
  if (space == nullptr) throw QorMisc::InvalidOperationException("Space information service is not available");
  // Record ids carry 24 bits of the number: a larger one would give the new
  // datastore's records the ids of an older datastore's.
  constexpr uint32_t kLargestIdNumber = 0xFFFFFF;
  QorMisc::IInstanceInfoProvider* registry = services_.InstanceRegistry;
  size_t index = 0;
  for (;;) {
    // Measured again on every round, because the wait at the end of the loop releases the mutex
    // and a location may have become full or read-only meanwhile.
    QorMisc::StorageLocationList measured;
    space->GetStorageLocations(measured);
    // The measured list follows the configuration's order.
    const size_t count = std::min(measured.size(), locations_.size());
    const bool anyWritable =
        std::any_of(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(count),
                    [](const QorMisc::StorageLocationParameters& location) { return location.Writable; });
    if (!anyWritable) throw QorMisc::InvalidOperationException("No storage locations for write available");
    // A location drops out once its last number is 0xFFFFFF, the largest an id can carry, even if
    // it still has space.
    auto usable = [&](size_t i) {
      return measured[i].Writable && locations_[i]->currentNumber.load() < kLargestIdNumber;
    };
    bool anyUsable = false;
    for (size_t i = 0; i < count && !anyUsable; ++i) anyUsable = usable(i);
    // This check is also what lets the round robin below end: it skips unusable locations until it
    // meets a usable one, and would turn forever if there were none.
    if (!anyUsable) {
      throw QorMisc::InvalidOperationException(
          "Datastore numbers of this instance are exhausted in every writable storage location");
    }
    do {
      // The counter holds the index to try next and wraps when it passes the end. With three
      // locations of which 1 is not writable and the counter at 1, index 1 is skipped, 2 is chosen
      // and the counter becomes 3; the next call starts again at 0.
      index = roundRobinCounter_ < count ? roundRobinCounter_ : 0;
      roundRobinCounter_ = static_cast<uint32_t>(index + 1);
    } while (!usable(index));
    const Location& chosen = *locations_[index];
    // Goes on when there is nothing to wait for: no registry, no write under way for this
    // location, or a next number the registry already covers. With 200 reserved and 199 used, one
    // more creation passes during a write; with 200 used, the next one waits.
    if (registry == nullptr || !chosen.reserving || chosen.currentNumber.load() < chosen.reservedNumber) break;
    // Every number is stored before the datastore exists, so that a restart
    // after a crash never hands it out again (the files alone forget deleted
    // datastores). The registry write is a sync: it runs outside the mutex,
    // and the next block is stored once half of this one is used, so that
    // creations go on with the numbers stored already; only one past them
    // waits for the write, and then chooses again.
    reservationEnded_.wait(lock);
  }
  Location& location = *locations_[index];
  // Without a registry nothing is reserved, and after a restart the scan of the files alone
  // restores the numbers.
  if (registry == nullptr) return {index, ++location.currentNumber};
  // The mutex has been held since the check above, so this number is at most kLargestIdNumber. It
  // is past the reserved one only when no write is under way for this location, so two
  // reservations of one location never overlap.
  const uint32_t number = ++location.currentNumber;
  const bool beyond = number > location.reservedNumber;
  // Were a block 100 numbers and 200 reserved, number 150 gives 150 + 50 = 200 and writes nothing,
  // while 151 gives 201 and stores the next block. The sum is formed in 64 bits so that it cannot
  // wrap.
  const bool halfUsed = !location.reserving && location.reservedNumber < kLargestIdNumber &&
                        uint64_t{number} + NumbersReservedAtOnce / 2 > location.reservedNumber;
  if (!beyond && !halfUsed) return {index, number};
  // A block at a time, up to the largest number ids can carry.
  const uint32_t from = beyond ? number : location.reservedNumber + 1;
  // Continuing that example, number 151 starts from 201 and stores 300. Near the top the block is
  // cut short: from 0xFFFFF0 it ends at 0xFFFFFF.
  const uint32_t reserved =
      from >= kLargestIdNumber ? from : std::min(kLargestIdNumber, from + (NumbersReservedAtOnce - 1));
  // Set before the mutex is released: it keeps a second creation from starting another write for
  // this location and makes SaveCurrentDatastoreNumbers wait.
  location.reserving = true;
  lock.unlock();
  std::exception_ptr failure;
  try {
    registry->PersistDatastoreId(location.specification.Id, reserved);
  } catch (...) {
    // The exception is kept rather than let through, because the flag must be cleared and the
    // waiters woken first. Otherwise they would wait for a reservation that never ends.
    failure = std::current_exception();
  }
  lock.lock();
  location.reserving = false;
  // Raised only once the registry has stored the block. After a failure the old limit stands, so a
  // number past it triggers a new write instead of passing as stored.
  if (!failure) location.reservedNumber = std::max(location.reservedNumber, reserved);
  reservationEnded_.notify_all();
  // A registry failure fails the creation that tried the write, whether its
  // own number was stored already or not; the next creation tries again.
  if (failure) std::rethrow_exception(failure);
  return {index, number};
}

// The returned reference stays good when the list grows, since each location is a heap object of
// its own. An id whose location is no longer configured throws here, before any file is touched.
const FileDatastoreFactory::Location& FileDatastoreFactory::FindLocation(const QorDatastoreId& id) const {
  for (const auto& location : locations_) {
    if (location->specification.Id == id.StorageLocation) return *location;
  }
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Cannot find sto specification for datastore %s", id.ToUInt64()));
}

std::unique_ptr<QorCore::IActiveDatastore> FileDatastoreFactory::CreateActiveDatastore(
    uint32_t recordTypeFlags, const QorRemoteCommon::WriteSession& session) {
  // Its datastores cannot hold ugly records: refused before a number or a
  // file is spent on a datastore that would stay empty for good.
  if ((recordTypeFlags & QorDataStructs::NormalRecordType) == 0 &&
      (recordTypeFlags & QorDataStructs::UglyRecordType) != 0) {
    throw QorMisc::InvalidOperationException("Ugly records are not supported by the local-file storage plug-in");
  }
  const auto [index, number] = ChooseLocation();
  QorDatastoreId id;
  // The narrowing loses nothing: CheckStorageLocations has refused ids above 255.
  id.StorageLocation = static_cast<uint8_t>(locations_[index]->specification.Id);
  id.InstanceId = configuration_.InstanceId;
  id.DatastoreNumber = number;
  id.RecordTypeFlags = static_cast<uint8_t>(recordTypeFlags);
  const FileDatastoreParameters parameters = FileDatastoreParameters::From(id, configuration_);
  try {
    const Location& location = FindLocation(id);
    const auto& roots = location.specification;
    // The next creations here then find their buckets durable already.
    PrepareBucketsAfter(location, number);
    // When both flags are set the normal type wins, and the id still carries both bits.
    if ((recordTypeFlags & QorDataStructs::NormalRecordType) != 0) {
      // The bucket and entry-sync objects are the factory's own, so commits of datastores in the
      // same directories can share a directory sync. The open-file limit likewise counts the files
      // of all these datastores together.
      return std::make_unique<FileActiveDatastore<QorDataStructs::QorRecordMetadata>>(
          roots.DataPath, roots.MetadataPath, parameters, QorMisc::ToBoostUuid(session.Id), StatService(), files_,
          openFiles_, buckets_, entrySyncs_);
    }
    if ((recordTypeFlags & QorDataStructs::UglyRecordType) != 0) {
      return std::make_unique<FileActiveDatastore<QorDataStructs::QorUglyRecordMetadata>>(
          roots.DataPath, roots.MetadataPath, parameters, QorMisc::ToBoostUuid(session.Id), StatService(), files_,
          openFiles_, buckets_, entrySyncs_);
    }
    ThrowInvalidRecordType();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                      "Failed to open active datastore with id %llu.", number);
    throw;
  }
}

std::unique_ptr<QorCore::IProtectedDatastore> FileDatastoreFactory::OpenProtected(
    const QorDatastoreId& id, std::shared_ptr<DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  const FileDatastoreParameters parameters = FileDatastoreParameters::From(id, configuration_);
  const auto& roots = FindLocation(id).specification;
  return std::make_unique<FileProtectedDatastore>(roots.DataPath, roots.MetadataPath, parameters, std::move(metadata),
                                                  QorMisc::ToBoostUuid(session.Id), StatService(), files_);
}

// The normal flag is tested first here too, so an id with both flags opens the same way as it was
// created. Both kinds get the factory's one patched_ object, the one the Sync methods act on.
std::unique_ptr<QorCore::IMutableDatastore> FileDatastoreFactory::OpenMutable(
    const QorDatastoreId& id, std::shared_ptr<DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  const FileDatastoreParameters parameters = FileDatastoreParameters::From(id, configuration_);
  const auto& roots = FindLocation(id).specification;
  if ((id.RecordTypeFlags & QorDataStructs::NormalRecordType) != 0) {
    return std::make_unique<FileMutableDatastore<QorDataStructs::QorRecordRawMetadata>>(
        roots.DataPath, roots.MetadataPath, parameters, std::move(metadata), QorMisc::ToBoostUuid(session.Id),
        StatService(), files_, *patched_, KeepsPatchedFilesOpen());
  }
  if ((id.RecordTypeFlags & QorDataStructs::UglyRecordType) != 0) {
    return std::make_unique<FileMutableDatastore<QorDataStructs::QorUglyRecordRawMetadata>>(
        roots.DataPath, roots.MetadataPath, parameters, std::move(metadata), QorMisc::ToBoostUuid(session.Id),
        StatService(), files_, *patched_, KeepsPatchedFilesOpen());
  }
  ThrowInvalidRecordType();
}

std::unique_ptr<QorCore::IProtectedDatastore> FileDatastoreFactory::OpenProtectedDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  try {
    return OpenProtected(QorDatastoreId::FromUInt64(datastoreId), nullptr, session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataReadingService, LogSeverity::Error, e,
                      "Failed to open protected datastore with id %llu.", datastoreId);
    throw;
  }
}

std::unique_ptr<QorCore::IProtectedDatastore> FileDatastoreFactory::OpenProtectedDatastore(
    std::shared_ptr<DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  if (!metadata) throw QorMisc::ArgumentException("metadata");
  // Copied before the metadata is moved away: the pointer is empty afterwards, and the error log
  // still needs the id.
  const QorDatastoreId id = metadata->DatastoreId;
  try {
    return OpenProtected(id, std::move(metadata), session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DataReadingService, LogSeverity::Error, e,
                      "Failed to open protected datastore with id %llu.", id.ToUInt64());
    throw;
  }
}

std::unique_ptr<QorCore::IMutableDatastore> FileDatastoreFactory::OpenMutableDatastore(
    std::shared_ptr<DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  if (!metadata) throw QorMisc::ArgumentException("metadata");
  const QorDatastoreId id = metadata->DatastoreId;
  try {
    return OpenMutable(id, std::move(metadata), session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to open mutable datastore with id %llu.", id.ToUInt64());
    throw;
  }
}

std::unique_ptr<QorCore::IMutableDatastore> FileDatastoreFactory::OpenMutableDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  try {
    return OpenMutable(QorDatastoreId::FromUInt64(datastoreId), nullptr, session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::InlineRefCountProcessingService, LogSeverity::Error, e,
                      "Failed to open mutable datastore with id %llu.", datastoreId);
    throw;
  }
}

// Returns null when no finder was given, when the finder has no such datastore, or when what it
// found cannot be read through IReadableDatastore. Callers take each of these as "use the files".
std::shared_ptr<QorCore::IReadableDatastore> FileDatastoreFactory::FindLiveDatastore(const QorDatastoreId& id) {
  if (!activeDatastoreFinder_) return nullptr;
  return std::dynamic_pointer_cast<QorCore::IReadableDatastore>(activeDatastoreFinder_(id));
}

std::shared_ptr<QorCore::IReadableDatastore> FileDatastoreFactory::OpenReadableDatastore(
    uint64_t datastoreId, const QorRemoteCommon::WriteSession& session) {
  // The live datastore must come first: until its commit the record entries exist only in memory
  // and the metadata file is empty, so the files could not answer. A FileActiveDatastore returned
  // here may commit while the caller holds it; its data and metadata reads then throw
  // QorDatastoreCommitted, and opening it again reaches the files.
  if (auto live = FindLiveDatastore(QorDatastoreId::FromUInt64(datastoreId))) return live;
  return OpenProtectedDatastore(datastoreId, session);
}

std::shared_ptr<QorCore::IReadableDatastore> FileDatastoreFactory::OpenReadableDatastore(
    std::shared_ptr<DatastoreMetadata> metadata, const QorRemoteCommon::WriteSession& session) {
  if (!metadata) throw QorMisc::ArgumentException("metadata");
  // The live datastore answers from its own entries, so the metadata passed in is dropped in this
  // case; it may be older than what the datastore holds now.
  if (auto live = FindLiveDatastore(metadata->DatastoreId)) return live;
  return OpenProtectedDatastore(std::move(metadata), session);
}

// Tells whether any location has used a number, not whether files exist: it stays true after every
// datastore has been deleted.
bool FileDatastoreFactory::HasDatastores() {
  return std::any_of(locations_.begin(), locations_.end(),
                     [](const std::unique_ptr<Location>& location) { return location->currentNumber.load() != 0; });
}

// Lowers the registry from the end of the reserved block to the number really used, so that a
// clean restart leaves no gap. The mutex is held during the writes, so no creation can take a
// number that the saved value does not cover.
void FileDatastoreFactory::SaveCurrentDatastoreNumbers() {
  QorMisc::IInstanceInfoProvider* registry = services_.InstanceRegistry;
  if (registry == nullptr) throw QorMisc::InvalidOperationException("Instance registry is not available");
  // Stored as they are: the next number reserves its block anew. A
  // reservation under way ends first, or it would store its larger number
  // after these and leave it as the one the registry holds.
  std::unique_lock lock(mutex_);
  reservationEnded_.wait(lock, [this] {
    return std::none_of(locations_.begin(), locations_.end(),
                        [](const std::unique_ptr<Location>& location) { return location->reserving; });
  });
  for (const auto& location : locations_) {
    const uint32_t current = location->currentNumber.load();
    registry->PersistDatastoreId(location->specification.Id, current);
    // The limit must drop together with the stored value. With 150 used and 200 reserved, the
    // registry now holds 150; if the limit stayed at 200, number 151 would be used without being
    // stored, and a crash could hand it out again.
    location->reservedNumber = current;
  }
}

// Calls back with the id of each datastore found by its metadata file, whether committed or not:
// file sizes are not looked at, so a datastore still being filled is reported too. Files whose
// names yield 0 are passed over.
void FileDatastoreFactory::ForEachDatastore(const std::function<void(const QorDatastoreId&)>& callback) {
  for (const auto& location : locations_) {
    files_->ForEachFile(
        location->specification.MetadataPath.string(), "",
        [&](const std::string& path) {
          // The running server's own lock, not a datastore.
          if (QorMisc::Filesystem::DataFolderLock::IsLockFile(path)) return;
          const std::string name = FileNameOf(path);
          const uint64_t value = QorCore::ParseDatastoreNameNumber(name);
          if (value == 0) return;
          const size_t dot = name.find('.');
          if (dot != std::string::npos) {
            // A rewrite's files lie beside the metadata file and name its
            // datastore again; only while the metadata file itself is moved
            // aside (a crash mid-swap, until the next open finishes it) does
            // its backup stand for the datastore.
            const std::string stem = path.substr(0, path.size() - (name.size() - dot));
            if (name.compare(dot, std::string::npos, BackupFileSuffix) != 0 ||
                files_->FileExists(stem, QorMisc::Filesystem::WriteSessionId{})) {
              return;
            }
          }
          callback(QorDatastoreId::FromUInt64(value));
        },
        QorMisc::Filesystem::WriteSessionId{}, true, false, true);
  }
}

// Finds what a crash before a commit leaves behind: an empty metadata file, whatever its data file
// holds, or an empty data file with no metadata file. The second comes from a crash between the
// two creations in the FileActiveDatastore constructor. A data file with content but no metadata
// file is not reported.
std::vector<QorDatastoreId> FileDatastoreFactory::FindAbandonedActiveDatastores(const Location& location) const {
  const QorMisc::StorageLocationParameters& specification = location.specification;
  const QorMisc::Filesystem::WriteSessionId none{};
  // The datastore a walked file is one of the two files of, when it is a
  // datastore of this instance and location at its proper place.
  auto ownDatastore = [&](const std::string& path, bool metadataFile) -> std::optional<DatastoreFilePaths> {
    const std::string name = FileNameOf(path);
    if (name.find('.') != std::string::npos) return std::nullopt;
    const QorDatastoreId id = QorDatastoreId::FromUInt64(QorCore::ParseDatastoreNameNumber(name));
    // Files of another instance or location that lie in the same tree are left out, since it is
    // not for this instance to remove them.
    if (id.ToUInt64() == 0 || id.InstanceId != configuration_.InstanceId ||
        id.StorageLocation != specification.Id ||
        (id.RecordTypeFlags & (QorDataStructs::NormalRecordType | QorDataStructs::UglyRecordType)) == 0) {
      return std::nullopt;
    }
    DatastoreFilePaths paths(FileDatastoreParameters::From(id, configuration_), specification.DataPath,
                             specification.MetadataPath);
    // The name alone is not enough: removal works on the paths computed from the id, so a stray
    // copy in another directory must not lead to the deletion of the real files.
    if (!FdfSamePath(metadataFile ? paths.Metadata : paths.Data, path)) return std::nullopt;
    return paths;
  };

  std::vector<QorDatastoreId> abandoned;
  std::unordered_set<uint64_t> seen;
  auto add = [&](const std::string& path) {
    const QorDatastoreId id = QorDatastoreId::FromUInt64(QorCore::ParseDatastoreNameNumber(FileNameOf(path)));
    // Keeps each id once, in the order found, so a datastore is neither removed nor counted twice.
    if (seen.insert(id.ToUInt64()).second) abandoned.push_back(id);
  };
  files_->ForEachFile(
      specification.MetadataPath.string(), "",
      [&](const std::string& path) {
        const auto paths = ownDatastore(path, true);
        if (paths && files_->GetFileSize(path, none) == 0 && !FdfHasRewriteFiles(*paths, *files_)) add(path);
      },
      none, true, false, true);
  files_->ForEachFile(
      specification.DataPath.string(), "",
      [&](const std::string& path) {
        const auto paths = ownDatastore(path, false);
        // Data files are written only after both files exist, so an empty one without its partner
        // holds no records.
        if (paths && files_->GetFileSize(path, none) == 0 && !files_->FileExists(paths->Metadata, none) &&
            !FdfHasRewriteFiles(*paths, *files_)) {
          add(path);
        }
      },
      none, true, false, true);
  return abandoned;
}

// Must run while no datastore is being filled: an active one also has an empty metadata file until
// its commit and would be taken for abandoned. Returns how many were removed; a failure is logged
// and the rest still get their turn.
size_t FileDatastoreFactory::RemoveAbandonedActiveDatastores() {
  const QorMisc::Filesystem::WriteSessionId none{};
  size_t removed = 0;
  for (const auto& location : locations_) {
    for (const QorDatastoreId& id : FindAbandonedActiveDatastores(*location)) {
      const DatastoreFilePaths paths(FileDatastoreParameters::From(id, configuration_),
                                     location->specification.DataPath, location->specification.MetadataPath);
      try {
        DatastoreFilesLock lock(paths.Data);
        // The data file goes first, and its removal is synced before the metadata file is touched.
        // A crash in between leaves the empty metadata file, which the next search finds again. In
        // the other order a data file with content could stay behind alone, and the search does
        // not report those.
        files_->RemoveFile(paths.Data, none);
        SyncParentDirectory(*files_, paths.Data, none);
        files_->RemoveFile(paths.Metadata, none);
        SyncParentDirectory(*files_, paths.Metadata, none);
        ++removed;
        QOR_LOG(LogService::DataWritingService, LogSeverity::Warning,
                "Removed datastore %llu: a crash left it uncommitted, its records were never kept", id.ToUInt64());
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, e,
                          "Failed to remove datastore %llu left uncommitted by a crash", id.ToUInt64());
      }
    }
  }
  return removed;
}

// One number per location, in the order of the configuration. Each is read on its own without the
// mutex, so creations running meanwhile may show in some of them and not in others.
std::vector<uint32_t> FileDatastoreFactory::GetCurrentDatastoreNumbers() const {
  std::vector<uint32_t> numbers;
  for (const auto& location : locations_) numbers.push_back(location->currentNumber.load());
  return numbers;
}

}  // namespace QorFilesystem
