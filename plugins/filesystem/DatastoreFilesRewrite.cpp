#include "plugins/filesystem/DatastoreFilesRewrite.h"

#include "platform/crash/CrashPoints.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_set>

namespace QorFilesystem {

namespace {

struct FilesLockRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_set<std::string> held;
};

FilesLockRegistry& Registry() {
  static FilesLockRegistry registry;
  return registry;
}

}  // namespace

DatastoreFilesLock::DatastoreFilesLock(std::string dataPath) : key_(std::move(dataPath)) {
  FilesLockRegistry& registry = Registry();
  std::unique_lock lock(registry.mutex);
  registry.released.wait(lock, [&] { return registry.held.count(key_) == 0; });
  registry.held.insert(key_);
}

DatastoreFilesLock::~DatastoreFilesLock() {
  FilesLockRegistry& registry = Registry();
  {
    std::lock_guard lock(registry.mutex);
    registry.held.erase(key_);
  }
  registry.released.notify_all();
}

void SyncParentDirectory(QorMisc::Filesystem::IFileFactory& files, const std::string& filePath,
                         const QorMisc::Filesystem::WriteSessionId& session) {
  files.SyncDirectory(std::filesystem::path(filePath).parent_path().string(), session);
}

void SwapInUpdatedFiles(const DatastoreFilePaths& paths, QorMisc::Filesystem::IFileFactory& files,
                        const QorMisc::Filesystem::WriteSessionId& session) {
  // The new files must be on disk, entries included, before the commit point
  // makes them the ones recovery keeps.
  SyncParentDirectory(files, paths.UpdatedData(), session);
  SyncParentDirectory(files, paths.UpdatedMetadata(), session);
  QOR_CRASH_POINT(RewriteFilesWrittenCrashPoint);

  files.Rename(paths.Data, paths.BackupData(), session);
  SyncParentDirectory(files, paths.Data, session);
  QOR_CRASH_POINT(RewriteDataBackedUpCrashPoint);

  files.Rename(paths.UpdatedData(), paths.Data, session);
  SyncParentDirectory(files, paths.Data, session);
  QOR_CRASH_POINT(RewriteDataSwappedCrashPoint);

  files.Rename(paths.Metadata, paths.BackupMetadata(), session);
  SyncParentDirectory(files, paths.Metadata, session);
  QOR_CRASH_POINT(RewriteMetadataBackedUpCrashPoint);

  files.Rename(paths.UpdatedMetadata(), paths.Metadata, session);
  SyncParentDirectory(files, paths.Metadata, session);
  QOR_CRASH_POINT(RewriteMetadataSwappedCrashPoint);

  // The data backup is the commit marker: it goes last.
  files.RemoveFile(paths.BackupMetadata(), session);
  SyncParentDirectory(files, paths.Metadata, session);
  QOR_CRASH_POINT(RewriteMetadataBackupRemovedCrashPoint);

  files.RemoveFile(paths.BackupData(), session);
  SyncParentDirectory(files, paths.Data, session);
}

RewriteRecovery RecoverInterruptedRewrite(const DatastoreFilePaths& paths, QorMisc::Filesystem::IFileFactory& files,
                                          const QorMisc::Filesystem::WriteSessionId& session,
                                          uint64_t datastoreValue) {
  auto exists = [&](const std::string& path) { return files.FileExists(path, session); };
  const bool dataBackup = exists(paths.BackupData());
  const bool metadataBackup = exists(paths.BackupMetadata());

  if (!dataBackup && !metadataBackup) {
    bool discarded = false;
    for (const std::string& updated : {paths.UpdatedData(), paths.UpdatedMetadata()}) {
      if (!exists(updated)) continue;
      files.RemoveFile(updated, session);
      discarded = true;
    }
    if (discarded) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
              "Discarded the files of an unfinished rewrite of datastore %llu", datastoreValue);
    }
    return discarded ? RewriteRecovery::Discarded : RewriteRecovery::NothingFound;
  }

  const bool dataUpdated = exists(paths.UpdatedData());
  const bool metadataUpdated = exists(paths.UpdatedMetadata());
  if (!(dataUpdated || exists(paths.Data)) || !(metadataUpdated || exists(paths.Metadata))) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted,
                                      "Interrupted rewrite of the datastore cannot be completed.", datastoreValue,
                                      "RecoverInterruptedRewrite");
  }
  if (dataUpdated) {
    files.Rename(paths.UpdatedData(), paths.Data, session);
    SyncParentDirectory(files, paths.Data, session);
  }
  if (metadataUpdated) {
    files.Rename(paths.UpdatedMetadata(), paths.Metadata, session);
    SyncParentDirectory(files, paths.Metadata, session);
  }
  if (metadataBackup) {
    files.RemoveFile(paths.BackupMetadata(), session);
    SyncParentDirectory(files, paths.Metadata, session);
  }
  if (dataBackup) {
    files.RemoveFile(paths.BackupData(), session);
    SyncParentDirectory(files, paths.Data, session);
  }
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
          "Completed an interrupted rewrite of datastore %llu", datastoreValue);
  return RewriteRecovery::Completed;
}

}  // namespace QorFilesystem
