#include "plugins/filesystem/FileActiveDatastore.h"

#include "qor/QorRecordRawMetadata.h"
#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace QorFilesystem {

using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordRawMetadata;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::OpenMode;

namespace {

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

template <typename T>
FileActiveDatastore<T>::FileActiveDatastore(
    const std::filesystem::path& dataRoot, const std::filesystem::path& metadataRoot,
    const FileDatastoreParameters& parameters, const QorMisc::Filesystem::WriteSessionId& session,
    QorMisc::IStatService* statService, std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
    std::shared_ptr<OpenFileLimit> openFiles, std::shared_ptr<BucketDirectories> buckets,
    std::shared_ptr<QorMisc::Filesystem::DirectoryEntrySyncs> entrySyncs)
    : parameters_(parameters),
      id_(parameters.GetDatastoreId()),
      session_(session),
      statService_(statService),
      files_(std::move(files)),
      paths_(parameters, dataRoot, metadataRoot),
      entrySyncs_(std::move(entrySyncs)),
      _datastoreMetadata(std::make_shared<DatastoreMetadata>()) {
  _datastoreMetadata->RecordType = ClassRecordType;
  _datastoreMetadata->DatastoreId = id_;

  const std::string dataBucket = ParentOf(paths_.Data);
  const std::string metadataBucket = ParentOf(paths_.Metadata);
  if (!buckets) {
    files_->MakeSurePathExist(dataBucket, session_);
    files_->MakeSurePathExist(metadataBucket, session_);
  } else if (buckets->IsKnownDurable(dataBucket) || buckets->IsKnownDurable(metadataBucket)) {
    buckets->EnsureDurable(dataBucket, session_);
    buckets->EnsureDurable(metadataBucket, session_);
  } else {
    // Two new buckets (mostly while a store is young): their roots' syncs
    // have no order among them.
    QorMisc::Concurrency::ConcurrentSteps::Run({[&] { buckets->EnsureDurable(dataBucket, session_); },
                                                [&] { buckets->EnsureDurable(metadataBucket, session_); }});
  }
  dataFile_ = ReopenableFile(
      files_, paths_.Data, session_,
      files_->OpenOrCreateFile(paths_.Data, OpenMode::ReadWrite, CreateMode::CreateNew, session_), openFiles);
  try {
    metadataFile_ = ReopenableFile(
        files_, paths_.Metadata, session_,
        files_->OpenOrCreateFile(paths_.Metadata, OpenMode::ReadWrite, CreateMode::CreateNew, session_), openFiles);
  } catch (...) {
    // The data file is ours and empty: without its metadata file it would be
    // a datastore nobody can see or open.
    dataFile_.reset();
    try {
      files_->RemoveFile(paths_.Data, session_);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DataWritingService, QorLogger::LogSeverity::Error, e,
                        "Failed to remove data file %s", paths_.Data);
    }
    throw;
  }
  if (entrySyncs_) namesStamp_ = entrySyncs_->Stamp();
}

template <typename T>
FileActiveDatastore<T>::~FileActiveDatastore() = default;

template <typename T>
void FileActiveDatastore<T>::ThrowCommitted() const {
  throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCommitted, "Datastore have been already committed.",
                                    id_.ToUInt64(), "Commit");
}

template <typename T>
void FileActiveDatastore<T>::PackLocked(std::vector<uint8_t>& packed) {
  QorCore::PackDatastoreMetadata(*_datastoreMetadata, packed);
  cachedHeader_ = DatastoreHeader::ReadFrom(packed.data());
  headerValid_ = true;
  _datastoreMetadata->Header = cachedHeader_;
  _datastoreMetadata->Footer = DatastoreFooter::ReadFrom(packed.data() + packed.size() - DatastoreFooter::Size);
}

template <typename T>
const DatastoreHeader& FileActiveDatastore<T>::HeaderLocked() {
  if (!headerValid_) {
    cachedHeader_ = QorCore::PackedDatastoreHeader(*_datastoreMetadata);
    headerValid_ = true;
  }
  return cachedHeader_;
}

template <typename T>
void FileActiveDatastore<T>::StampPackedLocked(DatastoreMetadata& metadata) {
  metadata.Header = HeaderLocked();
  metadata.Footer = DatastoreFooter::Valid();
}

template <typename T>
void FileActiveDatastore<T>::WriteRecords(const uint8_t* data, const T* records, uint64_t count,
                                          QorRecordId* recordIds, uint64_t& position, uint64_t& bytesWritten,
                                          bool& full) {
  std::lock_guard lock(mutex_);
  if (records == nullptr || data == nullptr) throw QorMisc::ArgumentException("records/data");
  const uint64_t maxSize = parameters_.MaxDatastoreSize;
  const uint64_t used = usedBytes_.load();
  if (count == 0) {
    bytesWritten = 0;
    headerValid_ = false;
    if (committed_ || used >= maxSize) full = true;
    return;
  }

  const uint64_t firstSize = records[position].DataSize;
  if (firstSize >= maxSize) {
    throw QorMisc::InvalidOperationException("Record size is greater then max datastore size.");
  }
  if (committed_ || used + firstSize >= maxSize || nextIndex_ == MaxRecordIndex) {
    full = true;
    return;
  }

  if constexpr (!IsNormal) {
    recordIds[position] = QorRecordId::Make(id_.StorageLocation, id_.InstanceId, id_.DatastoreNumber,
                                            static_cast<uint16_t>(nextIndex_), ClassRecordType);
    throw std::logic_error("QorUglyRecordRawMetadata is not supported");
  } else {
    // Entries are kept aside until the data is in the file.
    std::vector<QorRecordRawMetadata> entries;
    const uint32_t startIndex = nextIndex_;
    uint32_t index = startIndex;
    uint64_t accepted = 0;
    uint64_t next = position;
    bool reachedLimit = false;
    for (uint64_t i = 0; i < count; ++i) {
      const QorDataStructs::QorRecordMetadata& record = records[next];
      recordIds[next] = QorRecordId::Make(id_.StorageLocation, id_.InstanceId, id_.DatastoreNumber,
                                          static_cast<uint16_t>(index), ClassRecordType);
      entries.push_back(
          QorRecordRawMetadata::FromApi(record, static_cast<uint16_t>(index), static_cast<uint32_t>(used + accepted)));
      accepted += record.DataSize;
      ++next;
      if (used + accepted >= maxSize || i == MaxRecordIndex - startIndex) {
        reachedLimit = true;
        break;
      }
      ++index;
    }

    if (accepted != 0) {
      try {
        const auto file = dataFile_.operator->();
        file->Write(fileOffset_, accepted, data, FileIoOrigin::Start);
        // The commit's sync then finds most of the data already on its way
        // to the disk instead of all of it at once. Only a hint: the commit
        // still syncs everything.
        const uint64_t end = fileOffset_ + accepted;
        if (end - writebackFrom_ >= WritebackChunk) {
          file->StartWriteback(writebackFrom_, end - writebackFrom_);
          writebackFrom_ = end;
        }
      } catch (...) {
        // A torn write may have left bytes past the used ones; later writes
        // overwrite them, and cutting them now keeps the file's length right.
        try {
          dataFile_->Resize(used);
        } catch (const std::exception& e) {
          QOR_LOG_EXCEPTION(QorLogger::LogService::DataWritingService, QorLogger::LogSeverity::Error, e,
                            "Failed to cut data file %s back to %llu bytes", paths_.Data, used);
        }
        throw;
      }
    }

    for (const QorRecordRawMetadata& entry : entries) _datastoreMetadata->RecordsStored.Put(entry);
    nextIndex_ = index;
    usedBytes_.store(used + accepted);
    fileOffset_ += accepted;
    headerValid_ = false;
    bytesWritten = accepted;
    position = next;
    if (reachedLimit) full = true;
  }
}

template <typename T>
void FileActiveDatastore<T>::SyncDataFile(uint64_t used, bool flush) {
  // Pinned: an idle close cannot take the file away in between.
  const auto file = dataFile_.operator->();
  try {
    // Flush syncs without holding the file's own lock, so reads of the file
    // go on during the sync; GetSize then only syncs what was written since.
    if (flush) file->Flush();
    if (file->GetSize() != used) file->Resize(used);
  } catch (...) {
    // The kernel may have dropped the pages whose write-back failed and will
    // not report it to a later sync: nothing can make these bytes durable now.
    dataSyncFailure_ = std::current_exception();
    throw;
  }
}

template <typename T>
void FileActiveDatastore<T>::Commit(std::vector<uint8_t>& packedMetadata, DatastoreMetadata& metadata,
                                    DatastoreHeader& header, DatastoreFooter& footer) {
  std::lock_guard commitLock(commitMutex_);
  {
    std::lock_guard lock(mutex_);
    if (committed_) ThrowCommitted();
  }
  if (dataSyncFailure_) std::rethrow_exception(dataSyncFailure_);

  // The long syncs run without the datastore mutex: the writer that commits
  // owns the datastore, so no data comes in meanwhile, while readers and the
  // dedupe lookups that add references go on. Both files were created with
  // the datastore, so their directory entries are already what the commit
  // needs; syncing them before the metadata is written means a metadata blob
  // is never durable under a name that is not. The three syncs have no order
  // among them: they run at the same time, and the first one's failure (in
  // this order) is the one reported. A directory's sync that began after
  // both files were created covers their names, whichever commit ran it.
  const uint64_t used = usedBytes_.load();
  const auto syncDirectoryOf = [&](const std::string& path) {
    if (entrySyncs_) {
      entrySyncs_->MakeDurable(ParentOf(path), namesStamp_, session_);
    } else {
      SyncParentDirectory(*files_, path, session_);
    }
  };
  QorMisc::Concurrency::ConcurrentSteps::Run({[&] { SyncDataFile(used, true); }, [&] { syncDirectoryOf(paths_.Data); },
                                              [&] { syncDirectoryOf(paths_.Metadata); }});

  ReopenableFile data;
  ReopenableFile metadataFile;
  {
    std::lock_guard lock(mutex_);
    // The data must be durable, and exactly as long as the entries say,
    // before a metadata blob points into it. Synced above; this syncs only
    // what a write that raced in added.
    SyncDataFile(usedBytes_.load(), false);

    // Taken before the blob goes out: once it is durable nothing may fail.
    commitTime_ = static_cast<uint64_t>(files_->GetLastWriteTime(paths_.Data));

    // From the pack on, a reference can no longer be added: what
    // AddRecordReferences counted until now is in the blob, and after this
    // block it returns false.
    PackLocked(packedMetadata);
    header = _datastoreMetadata->Header;
    footer = _datastoreMetadata->Footer;
    metadata = *_datastoreMetadata;

    try {
      metadataFile_->Write(0, packedMetadata.size(), packedMetadata.data(), FileIoOrigin::Start);
      metadataFile_->Flush();
    } catch (...) {
      // The commit failed, so the file must read as never committed: a blob
      // left in it, whole or torn, would become durable when the files of a
      // datastore dropped now close, and the next start would keep it. A
      // retry writes the whole blob again.
      try {
        metadataFile_->Resize(0);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(QorLogger::LogService::DataWritingService, QorLogger::LogSeverity::Error, e,
                          "Failed to empty metadata file %s after a failed commit", paths_.Metadata);
      }
      throw;
    }
    committed_ = true;
    // Nobody uses the files of a committed datastore: they close below,
    // without the mutex.
    data = std::move(dataFile_);
    metadataFile = std::move(metadataFile_);
  }
  // Both files are synced: closing them syncs nothing. A failure here comes
  // after the commit and is reported as such (IsCommitted is true).
  data->Close();
  metadataFile->Close();
}

template <typename T>
void FileActiveDatastore<T>::Commit(std::vector<uint8_t>& packedMetadata, DatastoreMetadata& metadata) {
  DatastoreHeader header;
  DatastoreFooter footer;
  Commit(packedMetadata, metadata, header, footer);
}

template <typename T>
void FileActiveDatastore<T>::Commit() {
  std::vector<uint8_t> packed;
  DatastoreMetadata metadata;
  Commit(packed, metadata);
}

template <typename T>
bool FileActiveDatastore<T>::AddRecordReferences(const std::vector<QorRecordId>& recordIds) {
  std::lock_guard lock(mutex_);
  if (committed_) return false;
  // All ids are checked before any count changes: a bad id must not leave
  // half of the references added.
  for (const QorRecordId& id : recordIds) {
    const auto it = _datastoreMetadata->RecordsStored.Find(id.GetRecordIndex());
    QOR_ASSERT(it != _datastoreMetadata->RecordsStored.end());
  }
  const auto entryOf = [&](const QorRecordId& id) -> QorRecordRawMetadata& {
    return _datastoreMetadata->RecordsStored.At(id.GetRecordIndex()).template Get<QorRecordRawMetadata>();
  };
  for (size_t i = 0; i < recordIds.size(); ++i) {
    QorRecordRawMetadata& entry = entryOf(recordIds[i]);
    // Counts live in 32 signed bits, and any number of asks may reach a
    // pending record: wrapping would make a shared record look unreferenced.
    // Refused whole, as a bad id is.
    if (entry.RefCount == std::numeric_limits<int32_t>::max()) {
      for (size_t j = 0; j < i; ++j) entryOf(recordIds[j]).RefCount -= 1;
      throw QorMisc::InvalidOperationException(QorMisc::FormatString(
          "Refused to increment ref count of record %llu in DS %llu: the count would pass 2147483647",
          static_cast<unsigned long long>(recordIds[i].Record), static_cast<unsigned long long>(id_.ToUInt64())));
    }
    entry.RefCount += 1;
  }
  headerValid_ = false;
  return true;
}

template <typename T>
void FileActiveDatastore<T>::UpdateWriteSessionStats(
    const std::function<void(QorDataStructs::WriteSessionStats&)>& update) {
  if (statService_ == nullptr) return;
  statService_->GetWriteSessionStatService()->UpdateWriteSessionStats(session_, update);
}

template <typename T>
std::unique_lock<std::recursive_mutex> FileActiveDatastore<T>::Lock() {
  return std::unique_lock<std::recursive_mutex>(mutex_);
}

template <typename T>
uint64_t FileActiveDatastore<T>::GetFreeSpace() const {
  const uint64_t used = usedBytes_.load();
  return used >= parameters_.MaxDatastoreSize ? 0 : parameters_.MaxDatastoreSize - used;
}

template <typename T>
uint64_t FileActiveDatastore<T>::GetSize() {
  // The files close at commit; the lock keeps them from closing under us.
  std::lock_guard lock(mutex_);
  if (dataFile_ && metadataFile_) return dataFile_->GetSize() + metadataFile_->GetSize();
  return files_->GetFileSize(paths_.Data, session_) + files_->GetFileSize(paths_.Metadata, session_);
}

template <typename T>
bool FileActiveDatastore<T>::IsCommitted() const {
  return committed_.load();
}

template <typename T>
uint64_t FileActiveDatastore<T>::ModificationTime() {
  std::lock_guard lock(mutex_);
  // By path: a file closed while idle need not be opened for its time.
  if (dataFile_) commitTime_ = static_cast<uint64_t>(files_->GetLastWriteTime(paths_.Data));
  return commitTime_;
}

template <typename T>
QorDataStructs::QorDatastoreId FileActiveDatastore<T>::GetDatastoreId() const {
  return id_;
}

template <typename T>
std::shared_ptr<DatastoreMetadata> FileActiveDatastore<T>::ReadFullMetadata() {
  // Readers walk what they get without this mutex (some after their read
  // lock is gone) while records come in and references change; new records
  // move the entry list and a replaced entry frees the old one. They get a
  // copy taken under the mutex.
  std::lock_guard lock(mutex_);
  if (committed_) ThrowCommitted();
  auto copy = std::make_shared<DatastoreMetadata>(*_datastoreMetadata);
  StampPackedLocked(*copy);
  return copy;
}

template <typename T>
std::shared_ptr<DatastoreMetadata> FileActiveDatastore<T>::ReadRecordsMetadata(
    const std::vector<QorRecordId>& recordIds) {
  // A copy for the same reason as above, of what the caller needs alone: a
  // whole copy of a full datastore costs as much as the reads it serves.
  auto copy = std::make_shared<DatastoreMetadata>();
  std::lock_guard lock(mutex_);
  if (committed_) ThrowCommitted();
  copy->RecordType = _datastoreMetadata->RecordType;
  copy->DatastoreId = _datastoreMetadata->DatastoreId;
  StampPackedLocked(*copy);
  const auto& stored = _datastoreMetadata->RecordsStored;
  for (const QorRecordId& id : recordIds) {
    const auto found = stored.Find(id.GetRecordIndex());
    if (found != stored.end()) copy->RecordsStored.Put((*found).second.template Get<QorRecordRawMetadata>());
  }
  return copy;
}

template <typename T>
void FileActiveDatastore<T>::ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  if (committed_) ThrowCommitted();
  if (length == 0) return;
  dataFile_->Read(offset, length, buffer, FileIoOrigin::Start);
}

template <typename T>
DatastoreHeader FileActiveDatastore<T>::GetHeader() {
  std::lock_guard lock(mutex_);
  return HeaderLocked();
}

template <typename T>
void FileActiveDatastore<T>::UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                                                   const DatastoreMetadata& source) {
  std::lock_guard lock(mutex_);
  // Every entry is taken from the source before any is replaced.
  std::vector<QorRecordRawMetadata> entries;
  entries.reserve(recordIndexes.size());
  for (const uint16_t index : recordIndexes) {
    entries.push_back(source.RecordsStored.At(index).template Get<QorRecordRawMetadata>());
  }
  for (const QorRecordRawMetadata& entry : entries) _datastoreMetadata->RecordsStored.Put(entry);
  headerValid_ = false;
}

template <typename T>
std::shared_ptr<DatastoreMetadata> FileActiveDatastore<T>::GetMetadata() {
  std::lock_guard lock(mutex_);
  if (committed_) ThrowCommitted();
  // Only the commit packs.
  StampPackedLocked(*_datastoreMetadata);
  return _datastoreMetadata;
}

template <typename T>
void FileActiveDatastore<T>::MakeZombie(uint64_t errorCode) {
  std::lock_guard lock(mutex_);
  _datastoreMetadata->Header.ZombieFlag = 1;
  _datastoreMetadata->Header.ZombieErrorCode = errorCode;
  headerValid_ = false;
}

template class FileActiveDatastore<QorDataStructs::QorRecordMetadata>;
template class FileActiveDatastore<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorFilesystem
