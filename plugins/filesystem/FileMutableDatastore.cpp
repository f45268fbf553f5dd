#include "plugins/filesystem/FileMutableDatastore.h"

#include "qor/QorRecordRawMetadata.h"
#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace QorFilesystem {

using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordRawMetadata;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::OpenMode;

namespace {

// Packs `metadata` and stores the packed header and footer in it.
std::vector<uint8_t> PackWithHeader(DatastoreMetadata& metadata) {
  std::vector<uint8_t> blob;
  QorCore::PackDatastoreMetadata(metadata, blob);
  metadata.Header = DatastoreHeader::ReadFrom(blob.data());
  metadata.Footer = DatastoreFooter::ReadFrom(blob.data() + blob.size() - DatastoreFooter::Size);
  return blob;
}

}  // namespace

template <typename TRaw>
FileMutableDatastore<TRaw>::FileMutableDatastore(const std::filesystem::path& dataRoot,
                                                 const std::filesystem::path& metadataRoot,
                                                 const FileDatastoreParameters& parameters,
                                                 std::shared_ptr<DatastoreMetadata> metadata,
                                                 const QorMisc::Filesystem::WriteSessionId& session,
                                                 QorMisc::IStatService* statService,
                                                 std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                                                 PatchedMetadataFiles& patched, bool keepPatchedFilesOpen)
    : core_(dataRoot, metadataRoot, parameters, std::move(metadata), session, statService, std::move(files)),
      patched_(patched),
      keepPatchedFilesOpen_(keepPatchedFilesOpen) {}

template <typename TRaw>
FileMutableDatastore<TRaw>::~FileMutableDatastore() = default;

template <typename TRaw>
std::shared_ptr<DatastoreMetadata> FileMutableDatastore<TRaw>::ReadFullMetadata() {
  return core_.ReadFullMetadata();
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) {
  core_.ReadData(offset, length, buffer);
}

template <typename TRaw>
DatastoreHeader FileMutableDatastore<TRaw>::GetHeader() {
  return core_.GetHeader();
}

template <typename TRaw>
uint64_t FileMutableDatastore<TRaw>::ModificationTime() {
  return core_.ModificationTime();
}

template <typename TRaw>
std::shared_ptr<DatastoreMetadata> FileMutableDatastore<TRaw>::GetMetadata() {
  return core_.ReadFullMetadata();
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::UpdateMetadata(const DatastoreMetadata& metadata) {
  core_.LoadMetadata();
  auto updated = std::make_shared<DatastoreMetadata>(metadata);
  const std::vector<uint8_t> blob = PackWithHeader(*updated);
  // The patched file holds the exclusive open of the metadata file; its
  // patches are synced before the blob goes over them.
  const uint64_t datastoreValue = core_.GetDatastoreId().ToUInt64();
  patched_.Release(datastoreValue);
  const std::string& path = core_.GetPaths().Metadata;
  auto file = core_.GetFiles().OpenOrCreateFile(path, OpenMode::Write, CreateMode::OpenExisting, core_.GetSession());
  const uint64_t size = file->GetSize();
  if (blob.size() > size) {
    throw QorMisc::FilesystemException(QorMisc::FormatString(
        "Range of %llu bytes at offset 0 lies outside the metadata file %s (%llu bytes)", blob.size(), path, size));
  }
  file->Write(0, blob.size(), blob.data(), FileIoOrigin::Start);
  // Closing syncs: a zombie or corrupted mark is durable once it returns.
  file->Close();
  core_.ReplaceMetadata(std::move(updated));
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                                                       const DatastoreMetadata& source) {
  failedInPart_ = false;
  if (recordIndexes.empty()) return;
  // The entries in file order: entries at neighbouring positions lie side
  // by side here too and go out in one write (a batch of a backup taken
  // again mostly changes runs of records stored one after the other).
  std::vector<std::pair<uint16_t, const TRaw*>> changed;
  changed.reserve(recordIndexes.size());
  for (const uint16_t index : recordIndexes) {
    const TRaw& entry = source.RecordsStored.At(index).template Get<TRaw>();
    // The entry's 0-based position, the u16 at entry offset 6.
    uint16_t position = 0;
    std::memcpy(&position, reinterpret_cast<const uint8_t*>(&entry) + 6, sizeof(position));
    changed.emplace_back(position, &entry);
  }
  std::sort(changed.begin(), changed.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  std::vector<TRaw> entries;
  entries.reserve(changed.size());
  for (const auto& [position, entry] : changed) entries.push_back(*entry);
  std::vector<PatchedMetadataFiles::Patch> patches;
  patches.reserve(changed.size());
  for (size_t i = 0; i < changed.size(); ++i) {
    const uint16_t position = changed[i].first;
    if (i != 0 && position == changed[i - 1].first + 1) {
      patches.back().Length += sizeof(TRaw);
      continue;
    }
    const uint64_t offset = DatastoreHeader::Size + static_cast<uint64_t>(position) * sizeof(TRaw);
    patches.push_back({offset, &entries[i], sizeof(TRaw)});
  }
  const uint64_t datastoreValue = core_.GetDatastoreId().ToUInt64();
  bool begun = false;
  try {
    patched_.Write(datastoreValue, core_.GetPaths().Metadata, core_.GetSession(), patches, &begun);
    if (!keepPatchedFilesOpen_) patched_.Release(datastoreValue);
  } catch (...) {
    failedInPart_ = begun;
    throw;
  }
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::MakeZombie(uint64_t errorCode) {
  const std::shared_ptr<DatastoreMetadata> metadata = core_.ReadFullMetadata();
  metadata->Header.ZombieFlag = 1;
  metadata->Header.ZombieErrorCode = errorCode;
  UpdateMetadata(*metadata);
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::MarkCorruptedRecords(const std::vector<QorRecordId>& recordIds) {
  const std::shared_ptr<DatastoreMetadata> metadata = core_.ReadFullMetadata();
  for (const QorRecordId& id : recordIds) {
    const auto it = metadata->RecordsStored.Find(id.GetRecordIndex());
    if (it == metadata->RecordsStored.end()) {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning, "Record %llu does not exist in DS %s",
              id.Record, core_.GetDatastoreId().ToUInt64());
      continue;
    }
    (*it).second.template Get<QorRecordRawMetadata>().Flags |= QorRecordRawMetadata::CorruptedFlag;
  }
  UpdateMetadata(*metadata);
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::WriteUpdatedFile(const std::string& path, const uint8_t* bytes, uint64_t length) {
  bool created = false;
  auto file = core_.GetFiles().OpenOrCreateWithParents(path, length, created, core_.GetSession());
  file->Resize(length);
  if (length != 0) file->Write(0, length, bytes, FileIoOrigin::Start);
  // Closing syncs: the file is durable before the swap may commit it.
  file->Close();
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::WriteUpdatedData(const std::string& path, const std::vector<CopiedRun>& runs,
                                                  uint64_t length) {
  bool created = false;
  auto file = core_.GetFiles().OpenOrCreateWithParents(path, length, created, core_.GetSession());
  file->Resize(length);
  QorMisc::Filesystem::IFile& source = core_.GetDataFileReader();
  std::vector<uint8_t> buffer(std::min(length, CopyPieceSize));
  for (const CopiedRun& run : runs) {
    for (uint64_t done = 0; done < run.length;) {
      const uint64_t piece = std::min(run.length - done, CopyPieceSize);
      source.Read(run.from + done, piece, buffer.data(), FileIoOrigin::Start);
      file->Write(run.to + done, piece, buffer.data(), FileIoOrigin::Start);
      done += piece;
    }
  }
  // Closing syncs: the file is durable before the swap may commit it.
  file->Close();
}

template <typename TRaw>
std::shared_ptr<DatastoreMetadata> FileMutableDatastore<TRaw>::EraseRecords(const std::vector<QorRecordId>& recordIds) {
  const DatastoreFilePaths& paths = core_.GetPaths();
  QorMisc::Filesystem::IFileFactory& files = core_.GetFiles();
  const auto& session = core_.GetSession();
  const uint64_t datastoreValue = core_.GetDatastoreId().ToUInt64();

  DatastoreFilesLock lock(paths.Data);
  // Patches are synced and the patched file closed: the files are about to
  // be replaced under it.
  patched_.Release(datastoreValue);
  // Leftovers of an earlier attempt must not meet this one's files.
  RecoverInterruptedRewrite(paths, files, session, datastoreValue);

  const std::shared_ptr<DatastoreMetadata> current = core_.ReadFullMetadata();
  DatastoreMetadata rewritten = *current;
  uint64_t erasedRecords = 0;
  uint64_t erasedBytes = 0;
  for (const QorRecordId& id : recordIds) {
    const uint16_t index = id.GetRecordIndex();
    const auto it = rewritten.RecordsStored.Find(index);
    if (it == rewritten.RecordsStored.end()) continue;
    const QorRecordRawMetadata& entry = (*it).second.template Get<QorRecordRawMetadata>();
    const int32_t refCount = entry.RefCount;
    if (refCount <= 0) {
      erasedBytes += entry.DataSize;
      ++erasedRecords;
      rewritten.RecordsStored.Remove(index);
    } else {
      QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
              "Attempt to erase record with id %d with non-zero refcount %d. Record won't be erased.", id.Record,
              refCount);
    }
  }

  // Entries come from disk: each kept record's data must lie inside the old
  // file, and the records must not claim more than it holds. Only the kept
  // records are copied, through one buffer of a bounded size: neither the
  // file's length nor the entries size anything held in memory.
  const uint64_t oldSize = files.GetFileSize(paths.Data, session);
  uint64_t newSize = 0;
  for (const auto& [index, holder] : rewritten.RecordsStored) {
    const QorRecordRawMetadata& entry = holder.template Get<QorRecordRawMetadata>();
    const uint64_t dataOffset = entry.DataOffset;
    const uint64_t dataSize = entry.DataSize;
    if (dataOffset + dataSize > oldSize) {
      throw QorCore::DatastoreException(
          QorDataStructs::QorDatastoreCorrupted,
          QorMisc::FormatString("Record %d lies outside the datastore data file.", static_cast<int>(index)),
          datastoreValue, "EraseRecords");
    }
    newSize += dataSize;
    // Records never share bytes, so the kept ones fit in the old file: more
    // means overlapping entries, which must not size the new data (up to
    // 65535 times the file).
    if (newSize > oldSize) {
      throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted,
                                        "Records of the datastore overlap in its data file.", datastoreValue,
                                        "EraseRecords");
    }
  }
  // The kept records, packed from offset 0 in index order; records that lie
  // side by side in the old file are copied as one run.
  std::vector<CopiedRun> runs;
  uint64_t offset = 0;
  uint16_t position = 0;
  for (const auto& [index, holder] : rewritten.RecordsStored) {
    QorRecordRawMetadata& entry = holder.template Get<QorRecordRawMetadata>();
    const uint64_t dataOffset = entry.DataOffset;
    const uint64_t dataSize = entry.DataSize;
    if (dataSize != 0) {
      if (!runs.empty() && runs.back().from + runs.back().length == dataOffset) {
        runs.back().length += dataSize;
      } else {
        runs.push_back({dataOffset, offset, dataSize});
      }
    }
    entry.DataOffset = static_cast<uint32_t>(offset);
    entry.ZeroBasedIndex = position++;
    offset += dataSize;
  }
  const std::vector<uint8_t> blob = PackWithHeader(rewritten);

  try {
    WriteUpdatedData(paths.UpdatedData(), runs, newSize);
    WriteUpdatedFile(paths.UpdatedMetadata(), blob.data(), blob.size());
    core_.CloseFiles();
  } catch (...) {
    // Nothing is swapped yet: the datastore stays as it was.
    for (const std::string& updated : {paths.UpdatedData(), paths.UpdatedMetadata()}) {
      try {
        files.RemoveFile(updated, session);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                          "Failed to remove %s", updated);
      }
    }
    throw;
  }

  try {
    SwapInUpdatedFiles(paths, files, session);
  } catch (const std::exception& swapError) {
    // Past the commit point the new files win: finishing the swap now makes
    // this compaction a success after all; before it, the old pair stays.
    RewriteRecovery recovery = RewriteRecovery::NothingFound;
    try {
      recovery = RecoverInterruptedRewrite(paths, files, session, datastoreValue);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, e,
                        "Failed to recover the rewrite of datastore %llu", datastoreValue);
    }
    if (recovery != RewriteRecovery::Completed) throw;
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning, swapError,
                      "Rewrite of datastore %llu completed after a failed step", datastoreValue);
  }

  // The shared object now describes the new files, for every holder of it.
  *current = std::move(rewritten);
  core_.ReplaceMetadata(current);

  if (QorMisc::IStatService* stats = core_.GetStatService(); stats != nullptr) {
    stats->GetWriteSessionStatService()->UpdateWriteSessionStats(
        session, [erasedRecords, erasedBytes, newSize](QorDataStructs::WriteSessionStats& sessionStats) {
          sessionStats.ReadBytes += newSize;
          sessionStats.RecordsRemoved += erasedRecords;
          sessionStats.BytesFreed += erasedBytes;
        });
  }
  return current;
}

template <typename TRaw>
void FileMutableDatastore<TRaw>::Delete() {
  const DatastoreFilePaths& paths = core_.GetPaths();
  QorMisc::Filesystem::IFileFactory& files = core_.GetFiles();
  const auto& session = core_.GetSession();

  DatastoreFilesLock lock(paths.Data);
  patched_.Release(core_.GetDatastoreId().ToUInt64());
  core_.CloseFiles();
  uint64_t freed = 0;
  for (const std::string& path : {paths.Metadata, paths.Data}) {
    if (files.FileExists(path, session)) freed += files.GetFileSize(path, session);
  }
  // The metadata file is emptied (and synced) first: an empty metadata file
  // is what the start-up clean-up removes with its data file, so a crash at
  // any later step leaves files the next start removes. Removing the
  // metadata file first would leave, after a crash, a data file that nothing
  // names and nothing ever removes; removing the data file first, metadata
  // naming records whose data is gone. Each removal is durable before the
  // next one, so no order of write-back undoes that.
  if (files.FileExists(paths.Metadata, session)) {
    auto file = files.OpenOrCreateFile(paths.Metadata, OpenMode::Write, CreateMode::OpenExisting, session);
    // Resizing syncs.
    file->Resize(0);
    file->Close();
  }
  files.RemoveFile(paths.Data, session);
  SyncParentDirectory(files, paths.Data, session);
  files.RemoveFile(paths.Metadata, session);
  SyncParentDirectory(files, paths.Metadata, session);

  if (QorMisc::IStatService* stats = core_.GetStatService(); stats != nullptr) {
    stats->GetWriteSessionStatService()->UpdateWriteSessionStats(
        session, [freed](QorDataStructs::WriteSessionStats& sessionStats) { sessionStats.BytesFreed += freed; });
  }
}

template <typename TRaw>
uint64_t FileMutableDatastore<TRaw>::GetSize() {
  const DatastoreFilePaths& paths = core_.GetPaths();
  return core_.GetFiles().GetFileSize(paths.Data, core_.GetSession()) +
         core_.GetFiles().GetFileSize(paths.Metadata, core_.GetSession());
}

template class FileMutableDatastore<QorDataStructs::QorRecordRawMetadata>;
template class FileMutableDatastore<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorFilesystem
