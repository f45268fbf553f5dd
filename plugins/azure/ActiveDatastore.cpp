/*
 * Writes one datastore to a blob while keeping its bytes readable in memory. WriteRecords groups
 * records into blocks, UploadBlock sends each block and enters it in metadata_, and the uploaded
 * bytes are appended to buffer_, from which ReadData serves them. Commit uploads the metadata and
 * the block list that turns the blocks into a blob, then drops the buffer and the local metadata
 * file. A recursive mutex guards these steps, while a few values are atomics that can be read
 * without it. A failed upload or a commit ends writing for good.
 */
#include "plugins/azure/ActiveDatastore.h"

#include "platform/crash/CrashPoints.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/CloudCrashPoints.h"
#include "plugins/common/DatastoreName.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace QorAzure {

using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::QorRecordId;

namespace {

constexpr const char* UglyUnsupportedText = "QorUglyRecordRawMetadata is not supported";

template <typename Meta>
const char* UploadFunctionName() {
  if constexpr (std::is_same_v<Meta, QorDataStructs::QorRecordMetadata>) {
    return "QorAzure::ActiveDatastore<struct QorDataStructs::QorRecordMetadata>::UploadBlock";
  } else {
    return "QorAzure::ActiveDatastore<struct QorDataStructs::QorUglyRecordMetadata>::UploadBlock";
  }
}

// Serves only as the last write time. It can jump when the system clock is set, which is why idle
// time is measured with clock_ instead.
uint64_t WallClockSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Refuses a datastore whose blob exists already. The callback given to metadata_ lists the blocks
// in the cloud through the base class, which is fully built by then. The buffer's capacity is the
// maximum datastore size, and WriteRecords relies on that.
template <typename Meta>
ActiveDatastore<Meta>::ActiveDatastore(const BlobDatastoreParameters& parameters, BlobReferenceFactory blobs,
                                       const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics,
                                       std::shared_ptr<QorMisc::Filesystem::IFileFactory> files,
                                       QorMisc::IMonotonicClock& clock, QorAzureStorage::Sleeper sleeper)
    : DatastoreBase<Meta>(parameters, std::move(blobs), writeSessionId, statistics, std::move(sleeper)),
      statistics_(statistics),
      clock_(clock),
      uploadPermits_(parameters.ParallelWriteThreads),
      metadata_(parameters.ActiveDatastoresPath, QorCore::FormatDatastoreName(parameters.DatastoreId()),
                [this] { return this->ListAllBlocks("ActiveDatastore:ActiveDatastore:download_block_list"); },
                std::move(files)),
      buffer_(parameters.MaxDatastoreSize) {
  QOR_CRASH_POINT(CrashPoints::BeforeExistenceCheck);
  bool exists = false;
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { exists = blob.Exists(); },
                                        GetDatastoreId().ToUInt64(), "Blob().exists()");
  if (exists) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreExists,
                                      "This datastore already exist. Cannot reopen it for writing.",
                                      GetDatastoreId().ToUInt64(), "ActiveDatastore:ActiveDatastore");
  }
  // Comes after the existence check, so parameters are never set for a datastore that is refused.
  metadata_.SetParameters(parameters);
  lastWriteTime_ = WallClockSeconds();
  Touch();
}

// Restarts the idle time that IsStale measures. It is an atomic store, so IsStale needs no lock.
template <typename Meta>
void ActiveDatastore<Meta>::Touch() {
  lastActivity_.store(clock_.NowNanoseconds());
}

// Does nothing without a statistics service, so callers need not check for one.
template <typename Meta>
void ActiveDatastore<Meta>::CountSession(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) const {
  if (statistics_ == nullptr) return;
  statistics_->GetWriteSessionStatService()->UpdateWriteSessionStats(this->WriteSessionId(), update);
}

template <typename Meta>
QorDataStructs::QorDatastoreId ActiveDatastore<Meta>::GetDatastoreId() const {
  return DatastoreBase<Meta>::GetDatastoreId();
}

// Stores records[position] up to records[position + count - 1]; `data` points at the bytes of the
// first of these, not at those of records[0]. On return, or after a failed upload, `position` is
// the first record not stored and `bytesWritten` the bytes that were. `full` asks the caller to go
// on with another datastore from there.
template <typename Meta>
void ActiveDatastore<Meta>::WriteRecords(const uint8_t* data, const Meta* records, uint64_t count,
                                         QorRecordId* recordIds, uint64_t& position, uint64_t& bytesWritten,
                                         bool& full) {
  if (records == nullptr || data == nullptr) throw QorMisc::ArgumentException("records/data");
  std::lock_guard lock(mutex_);
  Touch();
  bytesWritten = 0;
  full = false;
  const uint64_t start = position;
  const uint64_t maxSize = this->Parameters().MaxDatastoreSize;
  const uint64_t maxBlock = this->Parameters().MaxBlockSize;
  // Indexes within a datastore start at 1, so MaxRecordIndex is also the largest number of records
  // it can hold.
  uint64_t freeSlots = MaxRecordIndex - metadata_.GetRecordCount();
  const uint64_t firstSize = count > 0 ? records[start].DataSize : 0;
  // A first record that fits exactly is still accepted. A call with count 0 passes through here
  // too and so learns whether the datastore takes more. failed_ is never reset, so after one
  // failed upload every later call answers full.
  if (metadata_.GetDataSize() + firstSize > maxSize || freeSlots == 0 || committed_ || failed_) {
    full = true;
    return;
  }
  if (count == 0) return;
  if constexpr (!IsNormal) {
    // Nothing may reach the cloud for records that can never be stored.
    throw std::logic_error(UglyUnsupportedText);
  }
  // Memory for the bytes is had before any of them reaches the cloud.
  buffer_.Reserve();

  // Fixed before the first upload, because each upload makes the counts in metadata_ grow. Indexes
  // and offsets are derived from these: with c0 = 5 and start = 10, a block that begins at record
  // 12 gets 5 + 1 + 2 = 8 as its first index.
  const uint64_t d0 = metadata_.GetDataSize();
  const uint32_t c0 = static_cast<uint32_t>(metadata_.GetRecordCount());
  // The records from pendingFirst up to the current one wait for upload, and pendingBytes is the
  // sum of their sizes.
  uint64_t pendingFirst = start;
  uint64_t pendingBytes = 0;
  uint64_t offset = 0;  // bytes of this call already uploaded
  std::exception_ptr failure;
  bool reachedFull = false;
  // Sends the waiting range up to, but not including, `end`. On failure, offset and position stay
  // at the end of the last good block, so the results never include bytes that did not arrive. The
  // caller starts the next range itself.
  auto upload = [&](uint64_t end) {
    failure = UploadBlock(data + offset, records, pendingFirst, end, pendingBytes,
                          c0 + 1 + static_cast<uint32_t>(pendingFirst - start), d0 + offset, recordIds);
    if (failure) return false;
    offset += pendingBytes;
    position = end;
    return true;
  };

  for (uint64_t i = start; i < start + count; ++i) {
    const uint64_t size = records[i].DataSize;
    // Catches a record that was made pending although it does not fit. With a maximum of 100, 60
    // bytes stored and a pending record of 50, the next round sees 110 and stops. Whatever is
    // pending then is not sent, and position still points at its first record.
    if (metadata_.GetDataSize() + pendingBytes > maxSize || freeSlots == 0) {
      reachedFull = true;
      break;
    }
    // A block is closed when the next record would exceed the block size or the datastore. With
    // maxBlock 40 and sizes 30, 30 the first goes out alone. The test on i avoids an empty upload,
    // so a record larger than maxBlock becomes a block of its own.
    if (pendingBytes + size > maxBlock || metadata_.GetDataSize() + size + pendingBytes > maxSize) {
      if (i > pendingFirst && !upload(i)) break;
      pendingFirst = i;
      pendingBytes = size;
    } else {
      pendingBytes += size;
    }
    // Pending records use up slots as well, since metadata_ counts them only after their upload.
    --freeSlots;
  }
  if (!failure && !reachedFull && start + count > pendingFirst) {
    // The last record may not push the data past the maximum either: it is
    // left to the caller's next datastore.
    if (metadata_.GetDataSize() + pendingBytes > maxSize) {
      reachedFull = true;
    } else {
      upload(start + count);
    }
  }

  uploadPermits_.WaitAll();
  if (failure) {
    failed_ = true;
    full = true;
  } else if (reachedFull) {
    full = true;
  } else {
    // Tells the caller at once when the last record filled the datastore exactly, which saves a
    // further call just to find out.
    full = metadata_.GetDataSize() >= maxSize || freeSlots == 0;
  }
  bytesWritten = offset;
  // Fits: the data never grows past the maximum size, the buffer's capacity.
  buffer_.Append(data, offset);
  // New records change the header, so GetHeader has to pack it again.
  headerValid_ = false;
  lastWriteTime_ = WallClockSeconds();
  // Runs before the throw below, so that blocks uploaded ahead of a failed one are in the local
  // metadata file as well.
  metadata_.Flush();
  if (failure) {
    // As collected errors of parallel uploads are: a failure of ours keeps
    // its code (a storage that cannot be reached reads 58), a standard
    // exception is wrapped and reads 10.
    throw QorMisc::AggregateException({QorMisc::ToQorException(failure)});
  }
}

// Hands a failure back instead of throwing it, so that WriteRecords can still append, flush and
// report what did arrive. WriteRecords calls it with the mutex held.
template <typename Meta>
std::exception_ptr ActiveDatastore<Meta>::UploadBlock(const uint8_t* data, const Meta* records, uint64_t first,
                                                      uint64_t end, uint64_t bytes, uint32_t firstIndex,
                                                      uint64_t dataOffset, QorRecordId* recordIds) {
  QOR_CRASH_POINT(CrashPoints::BeforeUploadPermit);
  uploadPermits_.Wait();
  std::exception_ptr failure;
  try {
    // Records without data need no block.
    const uint64_t number = bytes == 0 ? 0 : metadata_.NextBlockNumber();
    const std::string id = bytes == 0 ? std::string() : BlockIdFromNumber(number);
    if (bytes != 0) {
      const std::span<const uint8_t> block(data, bytes);
      // The upload comes before the entry in metadata_, so a failed block never has its records
      // listed.
      this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlock(id, block, ""); },
                                            GetDatastoreId().ToUInt64(), "Blob().upload_block");
    }
    QOR_CRASH_POINT(CrashPoints::BeforeBlockMetadataUpdate);
    if constexpr (IsNormal) {
      const QorDataStructs::QorDatastoreId datastore = GetDatastoreId();
      std::vector<Raw> entries;
      entries.reserve(end - first);
      uint64_t inBlock = 0;
      for (uint64_t i = first; i < end; ++i) {
        // The cast loses nothing as long as WriteRecords counts its free slots: they keep the
        // index at or below MaxRecordIndex.
        const uint16_t index = static_cast<uint16_t>(firstIndex + (i - first));
        // Offsets count from the start of the datastore's data, not of the block. At dataOffset
        // 1000, records of 30 and 20 bytes get 1000 and 1030.
        entries.push_back(Raw::FromApi(records[i], index, static_cast<uint32_t>(dataOffset + inBlock)));
        inBlock += records[i].DataSize;
      }
      metadata_.AddUploadedBlock(number, id, entries, bytes);
      // Ids are given out only once the block is entered, so the caller's slots for a failed block
      // stay untouched.
      for (uint64_t i = first; i < end; ++i) {
        recordIds[i] = QorRecordId::Make(datastore.StorageLocation, datastore.InstanceId, datastore.DatastoreNumber,
                                         static_cast<uint16_t>(firstIndex + (i - first)), ClassRecordType);
      }
    }
    QOR_CRASH_POINT(CrashPoints::BeforeUploadPermitReturn);
  } catch (const std::exception& e) {
    if (auto* logger = QorLogger::LogWriter::GetInstance();
        logger != nullptr && logger->IsEnabled(QorLogger::LogSeverity::Error)) {
      logger->WriteException(QorLogger::LogService::DataWritingService, UploadFunctionName<Meta>(),
                             QorLogger::LogSeverity::Error, "", e);
    }
    // Keeps the original exception object, from which WriteRecords derives the error code it
    // throws.
    failure = std::current_exception();
  }
  uploadPermits_.Release();
  // Counts attempts, so a failed upload and a range without data are included.
  CountSession([](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter16 += 1; });
  return failure;
}

// Packing fills in the header and footer, so both are read back from the packed bytes: the header
// from the front, the footer from the last DatastoreFooter::Size bytes. The zombie state has to be
// set before packing to get into them.
template <typename Meta>
DatastoreMetadata ActiveDatastore<Meta>::PackedCopy(std::vector<uint8_t>& packed) const {
  DatastoreMetadata copy = metadata_.GetRecords();
  copy.RecordType = ClassRecordType;
  copy.DatastoreId = GetDatastoreId();
  copy.Header.ZombieFlag = metadata_.GetZombieFlag();
  copy.Header.ZombieErrorCode = metadata_.GetZombieErrorCode();
  QorCore::PackDatastoreMetadata(copy, packed);
  copy.Header = DatastoreHeader::ReadFrom(packed.data());
  copy.Footer = DatastoreFooter::ReadFrom(packed.data() + packed.size() - DatastoreFooter::Size);
  return copy;
}

// The blocks sent so far belong to no blob until the block list is accepted, so all cleanup waits
// for that. An exception before committed_ is set leaves the datastore open, and Commit does not
// refuse another attempt.
template <typename Meta>
void ActiveDatastore<Meta>::Commit(std::vector<uint8_t>& packedMetadata, DatastoreMetadata& metadata,
                                   DatastoreHeader& header, DatastoreFooter& footer) {
  QOR_CRASH_POINT(CrashPoints::CommitStart);
  std::lock_guard lock(mutex_);
  if (committed_) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCommitted, "Datastore have been already committed.",
                                      GetDatastoreId().ToUInt64(), "Commit");
  }
  uploadPermits_.WaitAll();
  Touch();

  std::vector<uint8_t> scratch;
  DatastoreMetadata source = PackedCopy(scratch);
  std::vector<std::string> metadataIds;
  uint64_t metadataSize = 0;
  std::array<uint8_t, DatastoreHeader::Size> headerBytes{};
  std::array<uint8_t, DatastoreFooter::Size> footerBytes{};
  // Metadata blocks draw their numbers from the same counter as data blocks, so their ids cannot
  // collide with those of the data.
  this->UploadMetadataBlock(metadataIds, metadataSize, packedMetadata, headerBytes, footerBytes,
                            [this] { return metadata_.NextBlockNumber(); }, &source);

  std::vector<QorAzureStorage::BlockListItem> list;
  // The order of the list is the order of bytes in the blob: metadata first, then the data blocks
  // as metadata_ lists them.
  for (const std::string& id : metadataIds) list.push_back({id, QorAzureStorage::BlockMode::Latest});
  for (const std::string& id : metadata_.GetBlockIds()) {
    // A block whose upload failed has no id; the service refuses an empty one.
    if (!id.empty()) list.push_back({id, QorAzureStorage::BlockMode::Latest});
  }
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.UploadBlockList(list); },
                                        GetDatastoreId().ToUInt64(), "ActiveDatastore:Commit:upload_block_list");

  metadataBytes_.store(metadataSize);
  header = DatastoreHeader::ReadFrom(headerBytes.data());
  footer = DatastoreFooter::ReadFrom(footerBytes.data());
  cachedHeader_ = header;
  headerValid_ = true;
  // Replaces the values from PackedCopy with those of the metadata that was actually uploaded.
  source.Header = header;
  source.Footer = footer;
  metadata = std::move(source);
  // The local file is needed after a crash for as long as the blob is not committed, so it goes
  // only after the block list has been accepted.
  metadata_.RemoveFile();
  committed_ = true;
  // Reads of a committed datastore are refused; its bytes are in the cloud.
  buffer_.Release();
  QOR_CRASH_POINT(CrashPoints::CommitEnd);
}

template <typename Meta>
void ActiveDatastore<Meta>::Commit(std::vector<uint8_t>& packedMetadata, DatastoreMetadata& metadata) {
  DatastoreHeader header;
  DatastoreFooter footer;
  Commit(packedMetadata, metadata, header, footer);
}

template <typename Meta>
void ActiveDatastore<Meta>::Commit() {
  std::vector<uint8_t> packed;
  DatastoreMetadata metadata;
  Commit(packed, metadata);
}

// Returns false once the datastore is committed and then takes no reference. True means that the
// new counts are flushed as well.
template <typename Meta>
bool ActiveDatastore<Meta>::AddRecordReferences(const std::vector<QorRecordId>& recordIds) {
  std::lock_guard lock(mutex_);
  Touch();
  if (committed_) return false;
  metadata_.AddRecordReferences(recordIds);
  try {
    metadata_.Flush();
  } catch (...) {
    // A throw tells the caller that no reference was taken, so none may stay:
    // a count nobody holds would keep its record from compaction for good.
    // A mirror that got the new counts anyway (its rename went through) is
    // only read after a crash, and then overcounts at worst.
    metadata_.TakeBackRecordReferences(recordIds);
    throw;
  }
  headerValid_ = false;
  return true;
}

template <typename Meta>
void ActiveDatastore<Meta>::UpdateWriteSessionStats(
    const std::function<void(QorDataStructs::WriteSessionStats&)>& update) {
  CountSession(update);
}

// The mutex is recursive, so a thread that holds this lock can still call WriteRecords, Commit and
// the other locking methods.
template <typename Meta>
std::unique_lock<std::recursive_mutex> ActiveDatastore<Meta>::Lock() {
  return std::unique_lock<std::recursive_mutex>(mutex_);
}

template <typename Meta>
uint64_t ActiveDatastore<Meta>::GetFreeSpace() const {
  const uint64_t used = metadata_.GetDataSize() + metadataBytes_.load();
  const uint64_t maxSize = this->Parameters().MaxDatastoreSize;
  // Metadata counts too and may pass the limit: with a maximum of 100, 95 bytes of data and 10 of
  // metadata give 0, where the plain subtraction would wrap to a huge number.
  return used >= maxSize ? 0 : maxSize - used;
}

template <typename Meta>
uint64_t ActiveDatastore<Meta>::GetSize() {
  return metadata_.GetDataSize() + metadataBytes_.load();
}

template <typename Meta>
bool ActiveDatastore<Meta>::IsCommitted() const {
  return committed_.load();
}

// An uncommitted datastore answers with the time of its last write. For a committed one the base
// class is asked, after the inner scope has released the mutex.
template <typename Meta>
uint64_t ActiveDatastore<Meta>::ModificationTime() {
  {
    std::lock_guard lock(mutex_);
    if (!committed_) return lastWriteTime_;
  }
  return static_cast<uint64_t>(DatastoreBase<Meta>::ModificationTime());
}

template <typename Meta>
bool ActiveDatastore<Meta>::IsStale() const {
  const int64_t idle = clock_.NowNanoseconds() - lastActivity_.load();
  // Whole minutes, rounded down, and the limit itself is not yet stale: if StaleMinutes were 10,
  // an idle time of 10 minutes 59 seconds would pass and 11 minutes would not.
  const auto minutes = static_cast<uint32_t>(idle / 60'000'000'000LL);
  return minutes > StaleMinutes;
}

template <typename Meta>
std::shared_ptr<DatastoreMetadata> ActiveDatastore<Meta>::ReadFullMetadata() {
  return GetMetadata();
}

template <typename Meta>
void ActiveDatastore<Meta>::ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  if (committed_) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCommitted, "Datastore have been already committed.",
                                      GetDatastoreId().ToUInt64(), "Commit");
  }
  // A restored datastore has its metadata back but not the bytes, so no offset could be served.
  if (metadata_.IsRestored()) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString(
        "Datastore %llu has been restored from disk and doesn't have in-memory data buffer",
        static_cast<unsigned long long>(GetDatastoreId().ToUInt64())));
  }
  if (length == 0) return;
  // Widened to 64 bits before adding. In 32 bits, offset 4294967290 plus length 10 would wrap to 4
  // and pass the check.
  if (static_cast<uint64_t>(offset) + length > buffer_.Size()) {
    throw QorCore::DatastoreException(
        QorDataStructs::QorDatastoreCorrupted,
        QorMisc::FormatString("Read of %u bytes at %u is outside the %llu data bytes of the datastore", length, offset,
                              static_cast<unsigned long long>(buffer_.Size())),
        GetDatastoreId().ToUInt64(), "ActiveDatastore:ReadData");
  }
  std::memcpy(buffer, buffer_.Data() + offset, length);
}

template <typename Meta>
DatastoreHeader ActiveDatastore<Meta>::GetHeader() {
  std::lock_guard lock(mutex_);
  // Packing all metadata just for the header is costly, so the result is kept until a write, new
  // references, replaced entries or a zombie mark clears headerValid_. Commit stores the uploaded
  // header here.
  if (!headerValid_) {
    std::vector<uint8_t> packed;
    cachedHeader_ = PackedCopy(packed).Header;
    headerValid_ = true;
  }
  return cachedHeader_;
}

template <typename Meta>
void ActiveDatastore<Meta>::UpdateRecordsMetadata(const std::unordered_set<uint16_t>& recordIndexes,
                                                  const DatastoreMetadata& source) {
  std::lock_guard lock(mutex_);
  Touch();
  if constexpr (IsNormal) {
    // Every entry is taken from the source before any is replaced.
    std::vector<Raw> entries;
    entries.reserve(recordIndexes.size());
    for (const uint16_t index : recordIndexes) {
      entries.push_back(source.RecordsStored.At(index).template Get<Raw>());
    }
    for (const Raw& entry : entries) metadata_.AddWrittenRecord(entry);
  } else {
    // An empty set is harmless and passes; only real entries are refused for this record type.
    if (!recordIndexes.empty()) throw std::logic_error(UglyUnsupportedText);
  }
  headerValid_ = false;
}

// Builds a new object on every call, so later writes do not show in one handed out earlier. Unlike
// GetHeader, it counts as activity for IsStale.
template <typename Meta>
std::shared_ptr<DatastoreMetadata> ActiveDatastore<Meta>::GetMetadata() {
  std::lock_guard lock(mutex_);
  Touch();
  std::vector<uint8_t> packed;
  return std::make_shared<DatastoreMetadata>(PackedCopy(packed));
}

// Flushes at once, so the mark and its error code are in the local file and not just in memory.
// PackedCopy carries both into the header that Commit uploads.
template <typename Meta>
void ActiveDatastore<Meta>::MakeZombie(uint64_t errorCode) {
  std::lock_guard lock(mutex_);
  Touch();
  metadata_.SetZombie(1, errorCode);
  headerValid_ = false;
  metadata_.Flush();
}

// The template's bodies are in this source file, so other files can link only against the two
// types instantiated here. A further record type needs its own line.
template class ActiveDatastore<QorDataStructs::QorRecordMetadata>;
template class ActiveDatastore<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorAzure
