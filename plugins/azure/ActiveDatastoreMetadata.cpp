#include "plugins/azure/ActiveDatastoreMetadata.h"

#include "plugins/azure/ActiveDatastoreMetadataFile.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "platform/crash/CrashPoints.h"
#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace QorAzure {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::OpenMode;

constexpr const char* ChecksumText = "Active datastore metadata is corrupted. Checksum mismatch detected.";
constexpr const char* StructureText = "Active datastore metadata is corrupted. Invalid structure detected.";
constexpr const char* ConstructorAction = "ActiveDatastoreMetadata:ActiveDatastoreMetadata";
constexpr const char* WriteAction = "ActiveDatastoreMetadata:WriteActiveDatastoreMetadata";
constexpr const char* UnsupportedText = "QorUglyRecordRawMetadata is not supported";

template <typename Raw>
constexpr bool IsNormal = std::is_same_v<Raw, QorDataStructs::QorRecordRawMetadata>;

template <typename Raw>
std::string MirrorFunction(const char* method) {
  return std::string("QorAzure::ActiveDatastoreMetadata<struct QorDataStructs::") +
         (IsNormal<Raw> ? "QorRecordRawMetadata" : "QorUglyRecordRawMetadata") + ">::" + method;
}

void MirrorLog(const std::string& function, LogSeverity severity, const std::string& text) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr && logger->IsEnabled(severity)) {
    logger->Write(LogService::DataWritingService, function, severity, text);
  }
}

// The error number of a file failure, read back from its message
// (" failed with <errno> for ..."); 0 when it has none.
int ErrnoOf(const std::exception& e) {
  const std::string text = e.what();
  const size_t at = text.find("failed with ");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 12);
}

}  // namespace

template <typename Raw>
ActiveDatastoreMetadata<Raw>::ActiveDatastoreMetadata(const std::string& activeDatastoresPath,
                                                      const std::string& blobName, const BlockListing& listAllBlocks,
                                                      std::shared_ptr<QorMisc::Filesystem::IFileFactory> files)
    : path_((std::filesystem::path(activeDatastoresPath) / blobName).string()), files_(std::move(files)) {
  const std::string function = MirrorFunction<Raw>("ActiveDatastoreMetadata");
  records_.RecordType = IsNormal<Raw> ? 1 : 2;
  files_->MakeSurePathExist(activeDatastoresPath, {});
  // A temporary file is only ever half of an interrupted flush.
  files_->RemoveFile(path_ + ".tmp", {});

  std::vector<uint8_t> bytes;
  if (!ReadFile(bytes)) return;

  ActiveDatastoreMetadataFile file;
  const auto error = ActiveDatastoreMetadataFile::Decode(bytes, file);
  if (error != ActiveDatastoreMetadataFile::DecodeError::None) {
    const char* text = error == ActiveDatastoreMetadataFile::DecodeError::SizeOrChecksum ? ChecksumText : StructureText;
    MirrorLog(function, LogSeverity::Error, text);
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted, text, 0, ConstructorAction);
  }
  if (!IsNormal<Raw> && !file.Entries.empty()) throw std::logic_error(UnsupportedText);

  records_.RecordType = file.RecordType;
  blockCounter_ = file.Fixed.BlockCounter;
  dataSize_ = file.Fixed.DataSize;
  parameters_.StorageAccountId = file.Fixed.StorageAccountId;
  parameters_.InstanceId = file.Fixed.InstanceId;
  parameters_.DatastoreNumber = file.Fixed.DatastoreNumber;
  parameters_.RecordType = file.RecordType;
  parameters_.MaxDatastoreSize = file.Fixed.MaxSize;
  parameters_.MaxBlockSize = file.Fixed.MaxBlockSize;
  parameters_.ParallelWriteThreads = file.Fixed.ParallelWriteThreads;
  parameters_.ActiveDatastoresPath = file.StoragePath;
  blockIds_ = std::move(file.BlockIds);
  zombieFlag_ = file.ZombieFlag;
  zombieErrorCode_ = file.ZombieErrorCode;

  // A failure to list leaves this constructor: the file stays for the next
  // try, since discarding it would lose the records it names.
  const std::vector<QorAzureStorage::BlockInfo> listed = listAllBlocks();
  for (const auto& id : blockIds_) {
    if (id.empty()) continue;
    const bool found =
        std::any_of(listed.begin(), listed.end(), [&](const QorAzureStorage::BlockInfo& block) { return block.Id == id; });
    if (!found) {
      const std::string text = "Block with id " + id + " that is present in stored metadata is absent in cloud.";
      MirrorLog(function, LogSeverity::Error, text);
      throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted, text, IdFromParameters(),
                                        ConstructorAction);
    }
  }

  if constexpr (IsNormal<Raw>) {
    for (size_t at = 0; at < file.Entries.size(); at += sizeof(Raw)) {
      Raw entry;
      std::memcpy(&entry, file.Entries.data() + at, sizeof(Raw));
      records_.RecordsStored.Put(entry);
    }
  }
  restored_ = true;
}

template <typename Raw>
bool ActiveDatastoreMetadata<Raw>::ReadFile(std::vector<uint8_t>& bytes) {
  if (!files_->FileExists(path_, {})) return false;
  try {
    auto file = files_->OpenOrCreateFile(path_, OpenMode::Read, CreateMode::OpenExisting, {});
    const uint64_t size = file->GetSize();
    if (size == 0) return false;
    bytes.resize(size);
    file->Read(0, size, bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
    return true;
  } catch (const QorMisc::QorException& e) {
    MirrorLog(MirrorFunction<Raw>("ReadActiveDatastoreMetadata"), LogSeverity::Error,
              QorMisc::FormatString("Failed to read full active datastore metadata block. Error is: %d", ErrnoOf(e)));
    throw QorCore::DatastoreException(QorDataStructs::QorActiveDatastoreMetadataReadError,
                                      "Failed to read metadata of active datastore. File path: " + path_, 0,
                                      "ActiveDatastoreMetadata:ReadActiveDatastoreMetadata");
  }
}

template <typename Raw>
uint64_t ActiveDatastoreMetadata<Raw>::IdFromParameters() const {
  return parameters_.DatastoreId().ToUInt64();
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::SetParameters(const BlobDatastoreParameters& parameters) {
  std::lock_guard lock(mutex_);
  parameters_ = parameters;
}

template <typename Raw>
uint64_t ActiveDatastoreMetadata<Raw>::NextBlockNumber() {
  std::lock_guard lock(mutex_);
  return ++blockCounter_;
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::AddBlock(uint64_t blockNumber, const std::string& blockId) {
  std::lock_guard lock(mutex_);
  SetBlockLocked(blockNumber, blockId);
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::SetBlockLocked(uint64_t blockNumber, const std::string& blockId) {
  if (blockNumber < FirstDataBlockNumber) throw std::invalid_argument("Block numbers start at 1");
  const size_t slot = blockNumber - FirstDataBlockNumber;
  if (blockIds_.size() <= slot) blockIds_.resize(slot + 1);
  blockIds_[slot] = blockId;
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::AddDataSize(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  dataSize_ += bytes;
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::CheckWrittenRecord(const Raw& entry) const {
  // The key's bytes are read in place: the entry is packed.
  std::array<uint8_t, sizeof(entry.Key)> key{};
  std::memcpy(key.data(), reinterpret_cast<const uint8_t*>(&entry) + offsetof(Raw, Key), key.size());
  if (std::all_of(key.begin(), key.end(), [](uint8_t byte) { return byte == 0; })) {
    const char* text = "Written record metadata is corrupted. Zero values detected.";
    MirrorLog(MirrorFunction<Raw>("AddWrittenRecord"), LogSeverity::Error, text);
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted, text, IdFromParameters(),
                                      "ActiveDatastoreMetadata:AddWrittenRecord");
  }
  if constexpr (!IsNormal<Raw>) throw std::logic_error(UnsupportedText);
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::AddWrittenRecord(const Raw& entry) {
  std::lock_guard lock(mutex_);
  CheckWrittenRecord(entry);
  if constexpr (IsNormal<Raw>) records_.RecordsStored.Put(entry);
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::AddUploadedBlock(uint64_t blockNumber, const std::string& blockId,
                                                    std::span<const Raw> entries, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  for (const Raw& entry : entries) CheckWrittenRecord(entry);
  if constexpr (IsNormal<Raw>) {
    for (const Raw& entry : entries) records_.RecordsStored.Put(entry);
  }
  if (blockNumber != 0) SetBlockLocked(blockNumber, blockId);
  dataSize_ += bytes;
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::AddRecordReferences(const std::vector<QorDataStructs::QorRecordId>& ids) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < ids.size(); ++i) {
    const QorDataStructs::QorRecordId& id = ids[i];
    const uint16_t index = id.GetRecordIndex();
    if (index != 0 && records_.RecordsStored.IsPresent(index)) {
      auto& entry = records_.RecordsStored.At(index).template Get<QorDataStructs::QorRecordRawMetadata>();
      // Counts live in 32 signed bits: wrapping would make a shared record
      // look unreferenced. The call is refused whole.
      if (entry.RefCount == std::numeric_limits<int32_t>::max()) {
        TakeBackLocked(std::span(ids).first(i));
        throw QorMisc::InvalidOperationException(QorMisc::FormatString(
            "Refused to increment ref count of record %llu in DS %llu: the count would pass 2147483647",
            static_cast<unsigned long long>(id.Record), static_cast<unsigned long long>(IdFromParameters())));
      }
      entry.RefCount += 1;
      continue;
    }
    MirrorLog(MirrorFunction<Raw>("AddRecordReferences"), LogSeverity::Fatal,
              QorMisc::FormatString("Record ID %llu (rec %d) has not been found in DS %llu",
                                    static_cast<unsigned long long>(id.Record), static_cast<int>(index),
                                    static_cast<unsigned long long>(IdFromParameters())));
  }
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::TakeBackRecordReferences(const std::vector<QorDataStructs::QorRecordId>& ids) {
  std::lock_guard lock(mutex_);
  TakeBackLocked(ids);
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::TakeBackLocked(std::span<const QorDataStructs::QorRecordId> ids) {
  for (const auto& id : ids) {
    const uint16_t index = id.GetRecordIndex();
    if (index != 0 && records_.RecordsStored.IsPresent(index)) {
      records_.RecordsStored.At(index).template Get<QorDataStructs::QorRecordRawMetadata>().RefCount -= 1;
    }
  }
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::SetZombie(uint8_t flag, uint64_t errorCode) {
  std::lock_guard lock(mutex_);
  zombieFlag_ = flag;
  zombieErrorCode_ = errorCode;
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::Flush() {
  const std::string function = MirrorFunction<Raw>("WriteActiveDatastoreMetadata");
  std::lock_guard lock(mutex_);
  ActiveDatastoreMetadataFile file;
  file.RecordType = records_.RecordType;
  file.Fixed = {blockCounter_,
                dataSize_,
                parameters_.StorageAccountId,
                parameters_.InstanceId,
                parameters_.DatastoreNumber,
                parameters_.MaxDatastoreSize,
                parameters_.MaxBlockSize,
                parameters_.ParallelWriteThreads};
  file.StoragePath = parameters_.ActiveDatastoresPath;
  file.BlockIds = blockIds_;
  file.ZombieFlag = zombieFlag_;
  file.ZombieErrorCode = zombieErrorCode_;
  if constexpr (IsNormal<Raw>) {
    file.Entries.reserve(records_.RecordsStored.GetCount() * sizeof(Raw));
    for (const auto& [index, holder] : records_.RecordsStored) {
      const auto& entry = holder.template Get<QorDataStructs::QorRecordRawMetadata>();
      const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
      file.Entries.insert(file.Entries.end(), bytes, bytes + sizeof(entry));
    }
  } else if (!records_.RecordsStored.Empty()) {
    throw std::logic_error(UnsupportedText);
  }
  const std::vector<uint8_t> bytes = file.Encode();

  const std::string temporary = path_ + ".tmp";
  auto fail = [&](uint64_t code, const std::string& logText, const char* what) {
    MirrorLog(function, LogSeverity::Error, logText);
    return QorCore::DatastoreException(code, std::string(what) + path_, IdFromParameters(), WriteAction);
  };
  std::unique_ptr<QorMisc::Filesystem::IFile> out;
  try {
    out = files_->OpenOrCreateFile(temporary, OpenMode::ReadWrite, CreateMode::CreateAlways, {});
  } catch (const QorMisc::QorException& e) {
    throw fail(QorDataStructs::QorActiveDatastoreMetadataOpenError,
               QorMisc::FormatString(
                   "Failed to open active datastore metadata file for write. Error code is: %d. File path: %s",
                   ErrnoOf(e), path_),
               "Failed to open metadata of active datastore. File path: ");
  }
  try {
    out->Write(0, bytes.size(), bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  } catch (const QorMisc::QorException& e) {
    throw fail(QorDataStructs::QorActiveDatastoreMetadataWriteError,
               QorMisc::FormatString("Failed to write active datastore metadata to disk. Error is: %d", ErrnoOf(e)),
               "Failed to write metadata of active datastore. File path: ");
  }
  QOR_CRASH_POINT(CrashPoints::MirrorFlushWritten);
  try {
    out->Flush();
    out->Close();
    out.reset();
    QOR_CRASH_POINT(CrashPoints::MirrorFlushSynced);
    files_->Rename(temporary, path_, {});
    QOR_CRASH_POINT(CrashPoints::MirrorFlushRenamed);
    // Through the factory: the rename lasts once its directory is synced,
    // and a factory that models power loss sees that sync.
    files_->SyncDirectory(std::filesystem::path(path_).parent_path().string(), {});
  } catch (const QorMisc::QorException& e) {
    throw fail(QorDataStructs::QorActiveDatastoreMetadataFlushError,
               QorMisc::FormatString("Failed to flush active datastore metadata to disk. Error is: %d", ErrnoOf(e)),
               "Failed to flush metadata of active datastore. File path: ");
  }
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::RemoveFile() {
  try {
    files_->RemoveFile(path_, {});
  } catch (const std::exception&) {
    // The file is only a mirror; a leftover is found and handled at the next start.
  }
}

template <typename Raw>
void ActiveDatastoreMetadata<Raw>::Reset() {
  std::lock_guard lock(mutex_);
  blockCounter_ = 0;
  dataSize_ = 0;
  parameters_ = {};
  records_.RecordType = 0;
  blockIds_.clear();
  records_.RecordsStored.Clear();
}

template <typename Raw>
std::vector<std::string> ActiveDatastoreMetadata<Raw>::GetBlockIds() const {
  std::lock_guard lock(mutex_);
  return blockIds_;
}

template class ActiveDatastoreMetadata<QorDataStructs::QorRecordRawMetadata>;
template class ActiveDatastoreMetadata<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorAzure
