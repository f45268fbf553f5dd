#include "server/dedupedfiles/formats/BaseDedupedFileReaderWriter.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/formats/LoggedReferences.h"
#include "server/dedupedfiles/formats/MoveNote.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"
#include "server/workitems/IncrementRefCountInline.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::ChunkDescriptor;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;

// One simple-file transfer moves less than 4 GiB; larger index transfers are
// split.
constexpr uint64_t kBrwMaxTransfer = uint64_t{1} << 30;
// Indexes up to this size are created by one write.
constexpr size_t kBrwWholeSmallIndex = 512;

[[noreturn]] void BrwThrow(const char* format, const std::string& name, uint64_t code) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString(format, name), code);
}

bool BrwStoredAsWritten(QorErrorCodes code) {
  return code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache;
}

// The side file that holds a file's custom metadata, beside its index.
constexpr std::string_view kBrwCustomMetadataSuffix = ".custommd";

// After a rename that reported a failure: whether the file moved all the
// same (the move's sync failed; the file stays open under its new path).
bool BrwMovedAnyway(ISimpleFileServiceInternal& files, const std::string& from, const std::string& to) noexcept {
  try {
    return !files.SimpleFileExists(from) && files.SimpleFileExists(to);
  } catch (...) {
    return false;
  }
}

// Removes the simple file at `path` when one is there: the removal of a
// missing one still drops the name's registry row, a durable change of the
// registry, which a new file's creation or a move would pay for every time.
void BrwRemoveIfPresent(ISimpleFileServiceInternal& files, const std::string& path) {
  if (files.SimpleFileExists(path)) files.DeleteSimpleFile(path);
}

}  // namespace

BaseDedupedFileReaderWriter::BaseDedupedFileReaderWriter(std::string name, std::string rootPath,
                                                         const DedupedFileHeader& header, bool readOnly,
                                                         bool sizeFromBlocks, const ReaderWriterServices& services)
    : header_(header),
      services_(services),
      readOnly_(readOnly),
      nameToSync_(!readOnly),
      suspendedLock_(fileMutex_, std::defer_lock),
      rootPath_(std::move(rootPath)),
      name_(std::move(name)),
      sizeFromBlocks_(sizeFromBlocks),
      markedForDeletion_(header.DeletionMark != 0) {
  pendingTransactions_.max_load_factor(1.0f);
  pendingTransactions_.reserve(8);
}

BaseDedupedFileReaderWriter::~BaseDedupedFileReaderWriter() { CloseOnDestruction(); }

void BaseDedupedFileReaderWriter::CloseOnDestruction() noexcept {
  if (suspendedLock_.owns_lock()) suspendedLock_.unlock();
  if (!opened_.load()) return;
  try {
    Close();
  } catch (const std::exception& e) {
    try {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close deduped file %s",
                        GetName());
    } catch (...) {
    }
  } catch (...) {
  }
}

// --- Requests ----------------------------------------------------------------

uint64_t BaseDedupedFileReaderWriter::MaxPositionEnd() const {
  // Index offsets (at most 16 bytes per position) stay below 2^63, and the
  // content size of the block count stays in 64 bits.
  uint64_t limit = (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - DedupedFileHeader::Size) / 16;
  if (header_.BlockSize != 0) limit = std::min(limit, std::numeric_limits<uint64_t>::max() / header_.BlockSize);
  return limit;
}

void BaseDedupedFileReaderWriter::CheckChunks(uint64_t chunkCount, const ChunkDescriptor* chunks,
                                              uint64_t expected) const {
  if (chunkCount != 0 && chunks == nullptr) {
    BrwThrow("Deduped file %s: chunk descriptors are missing", GetName(), QorDataStructs::QorInvalidParameter);
  }
  const uint64_t maxEnd = MaxPositionEnd();
  uint64_t sum = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    const ChunkDescriptor& chunk = chunks[i];
    if (chunk.StartIndex > maxEnd || chunk.RecordsCount > maxEnd - chunk.StartIndex) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Chunk of %llu records at position %llu does not fit deduped file %s",
                                chunk.RecordsCount, chunk.StartIndex, GetName()),
          QorDataStructs::QorInvalidParameter);
    }
    if (chunk.RecordsCount > expected - std::min(sum, expected)) {
      throw QorMisc::InvalidOperationException(
          "Invalid chunk descriptors, record ids buffer size is less than sum of chunks' RecordsCount.",
          QorDataStructs::QorInvalidOperation);
    }
    sum += chunk.RecordsCount;
  }
  if (sum != expected) {
    throw QorMisc::InvalidOperationException(
        "Invalid chunk descriptors, record ids buffer size is greater than sum of chunks' RecordsCount.",
        QorDataStructs::QorInvalidOperation);
  }
}

// --- Transactions ------------------------------------------------------------

std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> BaseDedupedFileReaderWriter::MatchKeysIncRefs(
    std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) {
  if (readOnly_)
    BrwThrow("Deduped file %s has been opened read-only", GetName(), QorDataStructs::QorDedupedFileReadOnly);
  CheckChunks(item->ChunksCount, item->Chunks, item->KeysCount);
  if (item->KeysCount != 0 && item->RecordKeys == nullptr) {
    BrwThrow("Deduped file %s: record keys are missing", GetName(), QorDataStructs::QorInvalidParameter);
  }
  {
    // The id is reserved while the cache is asked, so that a second match of
    // it is refused before any reference changes.
    std::lock_guard lock(transactionsMutex_);
    if (!pendingTransactions_.try_emplace(item->WriteId).second) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Transaction %llu of deduped file %s has been started already", item->WriteId,
                                GetName()),
          QorDataStructs::QorDedupedFileBadTxn);
    }
  }
  bool parked = false;
  auto unreserve = QorMisc::OnScopeExit([&] {
    if (parked) return;
    std::lock_guard lock(transactionsMutex_);
    pendingTransactions_.erase(item->WriteId);
  });

  uint32_t recordType = 0;
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> answer;
  std::shared_ptr<ExecutionQueueItems::AskRecordIdsResult> asked;
  try {
    answer = services_.DataWriter.AskRecordIdsIncrementRefs(item->KeysCount, item->RecordKeys, item->Session,
                                                            item->RefCountMode, recordType, asked);
  } catch (...) {
    // The ask referenced the records pending for the session before the
    // lookup failed; nothing names them here, so they go back now (added in
    // their datastore, never logged).
    if (asked) ReleaseReferences(asked->PendingIds(), item->Session, "a failed key match");
    throw;
  }
  if (answer->RecordIds.size() != item->KeysCount || answer->Errors.size() != item->KeysCount) {
    ReleaseReferences(answer->RecordIds, item->Session, "an incomplete key match",
                      LoggedReferenceSessions(item->RefCountMode, item->Session));
    BrwThrow("Deduped file %s: the dedupe cache answered a different number of keys", GetName(),
             QorDataStructs::QorGenericError);
  }
  const uint64_t found = static_cast<uint64_t>(std::count_if(answer->RecordIds.begin(), answer->RecordIds.end(),
                                                             [](const QorRecordId& id) { return !id.IsEmpty(); }));
  if (found == item->KeysCount && found != 0) {
    bool keepReferences = false;
    try {
      WriteRecordIds(answer->RecordIds, item->ChunksCount, item->Chunks, item->Session, keepReferences);
    } catch (...) {
      if (!keepReferences) {
        ReleaseReferences(answer->RecordIds, item->Session, "a failed index write",
                          LoggedReferenceSessions(item->RefCountMode, item->Session));
      }
      throw;
    }
  } else if (found != 0) {
    std::lock_guard lock(transactionsMutex_);
    pendingTransactions_[item->WriteId] = answer->RecordIds;
    if (item->RefCountMode == IDedupeDataWriter::RefCountLogs) {
      loggedTransactions_[item->WriteId] = QorMisc::ToBoostUuid(item->Session.Id);
    }
    parked = true;
  }
  TouchModification();

  auto result = std::make_shared<ExecutionQueueItems::DedupedFileWriteResult>();
  result->Errors = answer->Errors;
  result->RecordIds = answer->RecordIds;
  return result;
}

std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> BaseDedupedFileReaderWriter::WriteRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) {
  if (readOnly_)
    BrwThrow("Deduped file %s has been opened read-only", GetName(), QorDataStructs::QorDedupedFileReadOnly);
  if (item->RecordCount != 0 && (item->Data == nullptr || item->Metadata == nullptr)) {
    BrwThrow("Deduped file %s: records are missing", GetName(), QorDataStructs::QorInvalidParameter);
  }
  // The record write reads every record's bytes from Data and is not told its
  // length: a shorter Data is refused before any of it is read.
  uint64_t recordBytes = 0;
  for (uint64_t i = 0; i < item->RecordCount; ++i) recordBytes += item->Metadata[i].DataSize;
  if (recordBytes > item->DataLength) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s: the records hold %llu bytes, the data %llu", GetName(), recordBytes,
                              item->DataLength),
        QorDataStructs::QorInvalidParameter);
  }

  // The parked list leaves the table for the write and comes back when
  // nothing is stored.
  ParkedIds parkedIds;
  bool hasParked = false;
  {
    std::lock_guard lock(transactionsMutex_);
    const auto found = pendingTransactions_.find(item->WriteId);
    if (found != pendingTransactions_.end()) {
      const auto holes = static_cast<uint64_t>(std::count_if(found->second.begin(), found->second.end(),
                                                             [](const QorRecordId& id) { return id.IsEmpty(); }));
      if (found->second.empty() || holes != item->RecordCount) {
        throw QorMisc::InvalidOperationException(
            QorMisc::FormatString("Transaction %llu of deduped file %s waits for %llu records, the write carries %llu",
                                  item->WriteId, GetName(), holes, item->RecordCount),
            QorDataStructs::QorDedupedFileBadTxn);
      }
      CheckChunks(item->ChunksCount, item->Chunks, found->second.size());
      parkedIds = std::move(found->second);
      pendingTransactions_.erase(found);
      hasParked = true;
    }
  }
  auto restoreParked = [&] {
    if (!hasParked) return;
    std::lock_guard lock(transactionsMutex_);
    pendingTransactions_.emplace(item->WriteId, std::move(parkedIds));
    hasParked = false;
  };
  if (!hasParked) CheckChunks(item->ChunksCount, item->Chunks, item->RecordCount);

  auto result = std::make_shared<ExecutionQueueItems::DedupedFileWriteResult>();
  QorErrorCodes overall = QorDataStructs::QorNoError;
  services_.DataWriter.WriteRawRecords(item->Session, item->Data, item->Metadata, result->RecordIds, item->RecordCount,
                                       overall, result->Errors, item->RefCountMode == IDedupeDataWriter::RefCountLogs,
                                       item->Dedupe, item->RecordSizeBeforeProcessing);
  QorErrorCodes failure = overall;
  if (result->RecordIds.size() != item->RecordCount || result->Errors.size() != item->RecordCount) {
    if (failure == QorDataStructs::QorNoError) failure = QorDataStructs::QorGenericError;
  }
  for (uint64_t i = 0; failure == QorDataStructs::QorNoError && i < result->Errors.size(); ++i) {
    if (!BrwStoredAsWritten(result->Errors[i])) failure = result->Errors[i];
  }
  if (failure != QorDataStructs::QorNoError) {
    // Nothing is stored: the records written or found give their new
    // reference back and report the failure instead of an id.
    std::vector<QorRecordId> taken;
    for (size_t i = 0; i < result->RecordIds.size(); ++i) {
      if (i < result->Errors.size() && BrwStoredAsWritten(result->Errors[i]) && !result->RecordIds[i].IsEmpty()) {
        taken.push_back(result->RecordIds[i]);
        result->RecordIds[i] = QorDataStructs::gEmptyRecordId;
        result->Errors[i] = failure;
      }
    }
    ReleaseReferences(taken, item->Session, "a failed record write",
                      LoggedReferenceSessions(item->RefCountMode, item->Session));
    restoreParked();
    result->Errors.resize(item->RecordCount, failure);
    result->RecordIds.resize(item->RecordCount, QorDataStructs::gEmptyRecordId);
    TouchModification();
    return result;
  }

  bool keepReferences = false;
  try {
    if (hasParked) {
      ParkedIds completed = parkedIds;
      size_t next = 0;
      for (QorRecordId& id : completed) {
        if (id.IsEmpty()) id = result->RecordIds[next++];
      }
      WriteRecordIds(completed, item->ChunksCount, item->Chunks, item->Session, keepReferences);
    } else {
      WriteRecordIds(result->RecordIds, item->ChunksCount, item->Chunks, item->Session, keepReferences);
    }
  } catch (...) {
    if (!keepReferences) {
      ReleaseReferences(result->RecordIds, item->Session, "a failed index write",
                        LoggedReferenceSessions(item->RefCountMode, item->Session));
      restoreParked();
    } else if (hasParked) {
      // The index may name the parked ids: they stay with it, so neither a
      // retry nor an abandon may use them again.
      std::lock_guard lock(transactionsMutex_);
      loggedTransactions_.erase(item->WriteId);
    }
    throw;
  }
  if (hasParked) {
    std::lock_guard lock(transactionsMutex_);
    loggedTransactions_.erase(item->WriteId);
  }
  TouchModification();
  return result;
}

std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> BaseDedupedFileReaderWriter::ReadRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) {
  CheckChunks(item->ChunksCount, item->Chunks, item->RecordCount);
  if (item->RecordCount != 0 && (item->Buffer == nullptr || item->RecordSize == 0 ||
                                 item->RecordCount > std::numeric_limits<uint64_t>::max() / item->RecordSize)) {
    BrwThrow("Deduped file %s: the read buffer does not fit the request", GetName(),
             QorDataStructs::QorInvalidParameter);
  }
  auto result = std::make_shared<ExecutionQueueItems::DedupedFileReadResult>();
  result->Buffer = item->Buffer;
  if (item->RecordCount == 0) return result;

  std::vector<QorRecordId> ids = ReadRecordIds(item->RecordCount, item->ChunksCount, item->Chunks);
  // Positions without a record take no room in the buffer and answer 1.
  std::vector<uint64_t> positions;
  const bool sparse = std::any_of(ids.begin(), ids.end(), [](const QorRecordId& id) { return id.IsEmpty(); });
  if (sparse) {
    std::vector<QorRecordId> present;
    for (uint64_t i = 0; i < ids.size(); ++i) {
      if (ids[i].IsEmpty()) continue;
      positions.push_back(i);
      present.push_back(ids[i]);
    }
    ids = std::move(present);
  }
  result->Metadata.assign(item->RecordCount, QorDataStructs::QorRecordMetadata{});
  result->Errors.assign(item->RecordCount, QorDataStructs::QorNoRecord);
  if (!ids.empty()) {
    const auto read = services_.DataReader.ReadRecordsDataFromDatastore(ids.data(), ids.size(), item->Buffer,
                                                                        item->RecordSize, item->Session);
    for (uint64_t i = 0; i < ids.size(); ++i) {
      const uint64_t position = sparse ? positions[i] : i;
      const QorErrorCodes code = i < read->Errors.size() ? read->Errors[i] : QorDataStructs::QorGenericError;
      result->Errors[position] = code;
      if (i < read->RawMetadata.size()) result->Metadata[position] = read->RawMetadata[i].ToApi();
      if (code == QorDataStructs::QorNoError) result->TotalBytesRead += result->Metadata[position].DataSize;
    }
  }
  TouchAccess();
  return result;
}

void BaseDedupedFileReaderWriter::Flush(const QorRemoteCommon::WriteSession& session, bool final) {
  std::vector<ReplacedRecords::Batch> releasable;
  {
    std::lock_guard transactions(transactionsMutex_);
    if (readOnly_) {
      BrwThrow("Deduped file %s is opened for reading, flush is not allowed.", GetName(),
               QorDataStructs::QorDedupedFileReadOnly);
    }
    if (!pendingTransactions_.empty()) {
      BrwThrow("Flush of deduped file %s requested, however there are unfinished transactions.", GetName(),
               QorDataStructs::QorDedupedFileBadTxn);
    }
    // Taken before the records commit: the rewrites that ended by now wrote
    // their records before this flush, which commits them; those recorded
    // while it runs wait for the next one.
    releasable = replaced_.Take(session);
    // At the same point: the writes that ended by now took their references
    // before the commit; the header counts no other.
    uint64_t blockCount = 0;
    {
      std::lock_guard file(fileMutex_);
      blockCount = BeginFlushLocked();
    }
    try {
      FlushRecordsAndIndex(session, final, blockCount);
    } catch (...) {
      replaced_.Restore(std::move(releasable));
      throw;
    }
  }
  // The new records and the index naming them are durable now. A replaced
  // record's reference may still sit in the session's ref-count logs (a
  // match in log mode, whatever mode the rewrite ran in): they are applied
  // first, so that the release cannot take a count to 0 that a log raises.
  if (releasable.empty()) return;
  std::vector<QorRecordId> ids = std::move(releasable.front().Ids);
  for (size_t i = 1; i < releasable.size(); ++i) {
    ids.insert(ids.end(), releasable[i].Ids.begin(), releasable[i].Ids.end());
  }
  ReleaseReferences(ids, QorRemoteCommon::WriteSession::None(), "rewritten positions",
                    {QorMisc::ToBoostUuid(session.Id)});
}

void BaseDedupedFileReaderWriter::FlushRecordsAndIndex(const QorRemoteCommon::WriteSession& session, bool final,
                                                       uint64_t blockCount) {
  // The records first: an index made durable names only records that are.
  // The data writing service runs the index's step once they are, at the
  // same time as its own bookkeeping of the commit (registry, dedupe cache),
  // and reports its failure.
  auto flush = [&] {
    services_.DataWriting.FlushThen(session, final, [this, blockCount] { WriteAndSyncHeader(blockCount); });
  };
  bool newFile = false;
  {
    std::lock_guard file(fileMutex_);
    newFile = nameToSync_;
  }
  if (!newFile) {
    flush();
    return;
  }
  // A new index's registry row must be durable before the index is; made
  // so while the records commit, its sync is no longer a step of the index's
  // (nor does it hold up the registry row of the records' datastore, which
  // comes after it). The row promises nothing about the index's content.
  // Under fileMutex_, so that it never meets the file suspended.
  QorMisc::Concurrency::ConcurrentSteps::Run({flush, [this] {
                                                std::lock_guard file(fileMutex_);
                                                services_.SimpleFiles.MakeSimpleFileRegistered(IndexPath());
                                              }});
}

void BaseDedupedFileReaderWriter::WriteAndSyncHeader(uint64_t blockCount) {
  std::lock_guard file(fileMutex_);
  EndFlushLocked();
  header_.BlockCount = blockCount;
  if (sizeFromBlocks_) header_.FileSize = header_.BlockCount * header_.BlockSize;
  WriteHeaderLocked();
  // The flush makes the index durable under its name too: the simple file
  // service syncs the directory of a name not yet durable.
  services_.SimpleFiles.FlushSimpleFile(IndexPath());
  nameToSync_ = false;
}

void BaseDedupedFileReaderWriter::AbandonTransactions() {
  std::unordered_map<uint64_t, ParkedIds> abandoned;
  std::unordered_map<uint64_t, boost::uuids::uuid> logged;
  {
    std::lock_guard lock(transactionsMutex_);
    abandoned.swap(pendingTransactions_);
    logged.swap(loggedTransactions_);
  }
  for (const auto& [transaction, ids] : abandoned) {
    const auto session = logged.find(transaction);
    ReleaseReferences(
        ids, QorRemoteCommon::WriteSession::None(), "an abandoned transaction",
        session == logged.end() ? std::vector<boost::uuids::uuid>{} : std::vector<boost::uuids::uuid>{session->second});
  }
}

// --- Storage -----------------------------------------------------------------

std::string BaseDedupedFileReaderWriter::IndexPath() const {
  std::lock_guard lock(nameMutex_);
  return JoinRoot(rootPath_, name_);
}

std::string BaseDedupedFileReaderWriter::GetName() const {
  std::lock_guard lock(nameMutex_);
  return name_;
}

void BaseDedupedFileReaderWriter::SetName(const std::string& name) {
  std::lock_guard lock(nameMutex_);
  name_ = name;
}

void BaseDedupedFileReaderWriter::ReadIndex(void* buffer, uint64_t offset, uint64_t size) {
  const std::string path = IndexPath();
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < size;) {
    const uint64_t part = std::min(size - done, kBrwMaxTransfer);
    const QorErrorCodes code = services_.SimpleFiles.ReadSimpleFile(bytes + done, path, offset + done,
                                                                    static_cast<uint32_t>(part), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) BrwThrow("Failed to read from deduped file %s", GetName(), code);
    done += part;
  }
}

void BaseDedupedFileReaderWriter::WriteIndex(const void* buffer, uint64_t offset, uint64_t size) {
  const std::string path = IndexPath();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint64_t done = 0; done < size;) {
    const uint64_t part = std::min(size - done, kBrwMaxTransfer);
    const QorErrorCodes code = services_.SimpleFiles.WriteSimpleFile(bytes + done, path, offset + done,
                                                                     static_cast<uint32_t>(part), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) BrwThrow("Failed to write to deduped file %s", GetName(), code);
    done += part;
  }
}

void BaseDedupedFileReaderWriter::WriteHeaderLocked() {
  const auto bytes = header_.Encoded();
  const QorErrorCodes code = services_.SimpleFiles.WriteSimpleFile(
      bytes.data(), IndexPath(), 0, static_cast<uint32_t>(bytes.size()), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) BrwThrow("Failed to write header of deduped file %s", GetName(), code);
}

void BaseDedupedFileReaderWriter::CloseLocked() {
  if (!opened_.load()) return;
  if (readOnly_) {
    WriteHeaderLocked();
  } else {
    BeforeCloseLocked();
  }
  // A close that fails (its sync, its write-back) has closed the index all
  // the same: this file is not open any more either way.
  opened_ = false;
  services_.SimpleFiles.CloseSimpleFile(IndexPath());
}

void BaseDedupedFileReaderWriter::Close() {
  std::lock_guard lock(fileMutex_);
  CloseLocked();
}

void BaseDedupedFileReaderWriter::DeleteFiles() {
  std::lock_guard lock(fileMutex_);
  const std::string path = IndexPath();
  // The index goes even when its close fails: that close has closed it all
  // the same, and the failure is reported once the file is gone.
  std::exception_ptr closeFailure;
  if (opened_.load()) {
    opened_ = false;
    try {
      services_.SimpleFiles.CloseSimpleFile(path);
    } catch (...) {
      closeFailure = std::current_exception();
    }
  }
  services_.SimpleFiles.DeleteSimpleFile(path);
  // Its custom metadata goes after the index, which names the file.
  BrwRemoveIfPresent(services_.SimpleFiles, path + std::string(kBrwCustomMetadataSuffix));
  if (closeFailure) std::rethrow_exception(closeFailure);
}

void BaseDedupedFileReaderWriter::Delete(const QorRemoteCommon::WriteSession& session) {
  const std::string name = GetName();
  const std::string indexPath = IndexPath();
  uint64_t entries = 0;
  {
    std::lock_guard lock(fileMutex_);
    entries = BlockCountLocked();
  }
  // The steps are read again from the index after a crash: it must be the
  // one on disk before the first of them changes a count.
  services_.SimpleFiles.FlushSimpleFile(indexPath);
  ReleaseJournal journal(services_.Files, ReleaseJournal::PathOf(indexPath), nullptr);
  if (journal.Resumed()) {
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Info,
            "The release of the records of deduped file %s resumes at batch %llu", name, journal.NextStep());
  }

  // Step s releases the index entries from s x ReleaseBatch on.
  const boost::uuids::uuid sessionId = QorMisc::ToBoostUuid(session.Id);
  const uint64_t steps = entries / ReleaseBatch + (entries % ReleaseBatch != 0 ? 1 : 0);
  std::vector<QorRecordId> failedIds;
  std::vector<QorErrorCodes> failedCodes;
  for (uint64_t step = journal.NextStep(); step < steps; ++step) {
    const std::vector<QorRecordId> ids = ReadRecordIdRange(step * ReleaseBatch, ReleaseBatch);
    const ReleaseJournal::Changed changed = journal.Run(step, ids, true, services_.RefCounter, sessionId);
    if (changed.Ids.empty()) continue;
    for (size_t i = 0; i < changed.Ids.size(); ++i) {
      if (changed.Codes[i] == QorDataStructs::QorNoError) continue;
      failedIds.push_back(changed.Ids[i]);
      failedCodes.push_back(changed.Codes[i]);
    }
    journal.Done(step);
  }
  if (!failedIds.empty()) {
    std::ostringstream text;
    text << "Failed to delete some records while deleting deduped file:" << name;
    for (size_t i = 0; i < failedIds.size(); ++i) {
      if (i != 0) text << ',';
      text << " record id " << failedIds[i].Record << " error code " << static_cast<uint64_t>(failedCodes[i]);
    }
    text << '\n';
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Error, "%s", text.str());
  }
  // Only once every reference is given back: until then the index names
  // what is left to release.
  DeleteFiles();
  journal.Remove();
}

bool BaseDedupedFileReaderWriter::IsMarkedForDeletion() const { return markedForDeletion_.load(); }

QorDataStructs::DedupedFileInfo BaseDedupedFileReaderWriter::GetInfo() const {
  std::lock_guard lock(fileMutex_);
  QorDataStructs::DedupedFileInfo info;
  info.IndexFileFormat = header_.IndexFileFormat;
  info.BlockSize = header_.BlockSize;
  info.BlockCount = readOnly_ ? header_.BlockCount : BlockCountLocked();
  info.FileSize = !readOnly_ && sizeFromBlocks_ ? info.BlockCount * header_.BlockSize : header_.FileSize;
  info.LastAccessTime = header_.LastAccessTime;
  info.LastModificationTime = header_.LastModificationTime;
  info.LastMetadataChangeTime = header_.LastMetadataChangeTime;
  info.FileId = header_.FileId;
  info.Handle = -1;
  info.Mode = 0;
  return info;
}

void BaseDedupedFileReaderWriter::Rename(const std::string& newName, const QorRemoteCommon::WriteSession&,
                                         bool replacesAFile) {
  std::lock_guard lock(fileMutex_);
  // Moved back, the file would leave the file it replaced to be brought
  // back by further moves, which may fail too.
  MoveLocked(newName, !replacesAFile);
  WriteHeaderLocked();
}

void BaseDedupedFileReaderWriter::MoveLocked(const std::string& newName, bool withMetadata) {
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const std::string oldName = GetName();
  const std::string from = IndexPath();
  const std::string to = JoinRoot(rootPath_, newName);
  // A metadata file under the new name where no file is belongs to none. It
  // goes before the note is written: a start that finds the note then finds
  // under the new name only what this move put there.
  if (!files.SimpleFileExists(to)) BrwRemoveIfPresent(files, to + std::string(kBrwCustomMetadataSuffix));
  // The process dying between the index's move and its metadata's would
  // part them: the note lets the next start bring them together.
  const std::string notePath = MoveNote::Write(services_.Files, rootPath_, oldName, newName);
  const auto dropNote =
      QorMisc::OnScopeExit([&] { MoveNote::RemoveAfterMove(services_.Files, notePath, GetName()); });
  const QorErrorCodes code = files.RenameSimpleFile(from, to);
  if (code != QorDataStructs::QorNoError) {
    // A move whose sync failed has moved the index all the same: it goes
    // back, so that the failure leaves the file where it was; should that
    // fail too, the file keeps the name its index has.
    if (BrwMovedAnyway(files, from, to)) {
      files.RenameSimpleFile(to, from);
      if (BrwMovedAnyway(files, from, to)) SetName(newName);
    }
    throw QorMisc::InvalidOperationException("Failed to rename deduped file", code);
  }
  SetName(newName);
  try {
    MoveCustomMetadataLocked(from, to);
  } catch (const std::exception& e) {
    if (withMetadata) {
      // Renamed without its metadata, the file would have lost what its
      // client set though the rename succeeded: the index goes back, and the
      // failure is the rename's. Should that fail too, the file keeps the
      // name its index has.
      const QorErrorCodes back = files.RenameSimpleFile(to, from);
      if (back == QorDataStructs::QorNoError || BrwMovedAnyway(files, to, from)) SetName(oldName);
      throw;
    }
    // A deleted file's metadata is left behind where the next file made
    // under the old name discards it; so is a renamed one's that replaced a
    // file.
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to move the custom metadata of deduped file %s", GetName());
  }
  const int64_t now = DedupedFileNow();
  header_.LastMetadataChangeTime = now;
  header_.LastAccessTime = now;
}

void BaseDedupedFileReaderWriter::MoveCustomMetadataLocked(const std::string& from, const std::string& to) {
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const std::string source = from + std::string(kBrwCustomMetadataSuffix);
  const std::string target = to + std::string(kBrwCustomMetadataSuffix);
  // The index moved first: a metadata file at the new name belongs to no
  // file there now (the replaced file's went with it), and one left at the
  // old name would be taken for its own by a file made under that name.
  BrwRemoveIfPresent(files, target);
  if (!files.SimpleFileExists(source)) return;
  const QorErrorCodes code = files.RenameSimpleFile(source, target);
  if (code != QorDataStructs::QorNoError && !BrwMovedAnyway(files, source, target)) {
    throw QorMisc::InvalidOperationException("Failed to move the custom metadata of deduped file", code);
  }
}

void BaseDedupedFileReaderWriter::MarkForDeletion(const QorRemoteCommon::WriteSession&,
                                                  const std::string& deletionName) {
  std::lock_guard lock(fileMutex_);
  // The deletion gives the references back as soon as it finds the file in
  // the deletion folder: a power loss must not then bring the file back to
  // the directory it left, which the move made durable.
  MoveLocked(deletionName.empty() ? MakeDeletionName(GetName()) : deletionName, false);
  // That durable move is the deletion (a start deletes whatever the folder
  // holds): the file is marked, and goes with its last hold, whatever
  // becomes of the header's mark.
  header_.DeletionMark = 1;
  markedForDeletion_ = true;
  try {
    WriteHeaderLocked();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                      "Failed to write the deletion mark of deduped file %s, deleted all the same", GetName());
  }
}

void BaseDedupedFileReaderWriter::UnmarkForDeletion(const std::string& name, const QorRemoteCommon::WriteSession&) {
  std::lock_guard lock(fileMutex_);
  if (!markedForDeletion_) return;
  // Found under its name with its mark set after a power loss, the file
  // could be deleted from there: the mark is cleared before the move, which
  // closes the index and so makes it durable.
  header_.DeletionMark = 0;
  try {
    WriteHeaderLocked();
    // Its metadata, should it fail to follow, is left behind: the file
    // matters more.
    MoveLocked(name, false);
  } catch (...) {
    // Back under its name all the same when only the move's sync failed.
    if (GetName() != name) {
      header_.DeletionMark = 1;
      try {
        WriteHeaderLocked();
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                          "Failed to write the deletion mark of deduped file %s back", GetName());
      }
      throw;
    }
  }
  markedForDeletion_ = false;
}

void BaseDedupedFileReaderWriter::Suspend() {
  suspendedLock_.lock();
  try {
    services_.SimpleFiles.CloseSimpleFile(IndexPath());
  } catch (...) {
    // The close has closed the index all the same: it opens again, so that
    // the file, not suspended, goes on under its name.
    try {
      services_.SimpleFiles.OpenSimpleFile(IndexPath());
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                        "Failed to reopen deduped file %s after a failed suspension", GetName());
    }
    suspendedLock_.unlock();
    throw;
  }
}

void BaseDedupedFileReaderWriter::Resume() {
  if (!suspendedLock_.owns_lock()) return;
  auto unlock = QorMisc::OnScopeExit([this] { suspendedLock_.unlock(); });
  services_.SimpleFiles.OpenSimpleFile(IndexPath());
}

// --- Format operations --------------------------------------------------------

void BaseDedupedFileReaderWriter::WriteRecordIds(const std::vector<QorRecordId>& ids, uint64_t chunkCount,
                                                 const ChunkDescriptor* chunks,
                                                 const QorRemoteCommon::WriteSession& session, bool& keepReferences) {
  CheckChunks(chunkCount, chunks, ids.size());
  std::vector<QorRecordId> replaced;
  {
    std::lock_guard lock(fileMutex_);
    replaced = WriteRecordIdsLocked(ids, chunkCount, chunks, keepReferences);
  }
  // The new records may not be durable yet: the old ones go back after the
  // session's next flush.
  replaced_.Add(session, std::move(replaced));
}

std::vector<QorRecordId> BaseDedupedFileReaderWriter::ReadRecordIds(uint64_t count, uint64_t chunkCount,
                                                                    const ChunkDescriptor* chunks) {
  CheckChunks(chunkCount, chunks, count);
  std::lock_guard lock(fileMutex_);
  return ReadRecordIdsLocked(count, chunkCount, chunks);
}

std::vector<QorRecordId> BaseDedupedFileReaderWriter::ReadRecordIdRange(uint64_t index, uint64_t count) {
  std::lock_guard lock(fileMutex_);
  return ReadRecordIdRangeLocked(index, count);
}

// --- Helpers -----------------------------------------------------------------

void BaseDedupedFileReaderWriter::ReleaseReferences(const std::vector<QorRecordId>& ids,
                                                    const QorRemoteCommon::WriteSession& session, const char* what,
                                                    const std::vector<boost::uuids::uuid>& logSessions) {
  std::vector<QorRecordId> held;
  for (const QorRecordId& id : ids) {
    if (!id.IsEmpty()) held.push_back(id);
  }
  if (held.empty()) return;
  if (!ApplyLoggedReferences(services_, logSessions, what, GetName())) return;
  try {
    const boost::uuids::uuid sessionId = QorMisc::ToBoostUuid(session.Id);
    std::ostringstream failures;
    for (size_t start = 0; start < held.size(); start += ReleaseBatch) {
      const size_t count = std::min<size_t>(ReleaseBatch, held.size() - start);
      const auto released = services_.RefCounter.DecrementRefCountInline(held.data() + start, count, sessionId);
      for (size_t i = 0; i < count; ++i) {
        const QorErrorCodes code =
            i < released->FailedRecords.size() ? released->FailedRecords[i] : QorDataStructs::QorGenericError;
        if (code != QorDataStructs::QorNoError) {
          failures << " record id " << held[start + i].Record << " error code " << static_cast<uint64_t>(code);
        }
      }
    }
    if (!failures.str().empty()) {
      QOR_LOG(LogService::DedupedFileService, LogSeverity::Error,
              "Failed to give back references of %s in deduped file %s:%s", what, GetName(), failures.str());
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to give back references of %s in deduped file %s", what, GetName());
  }
}

void BaseDedupedFileReaderWriter::TouchModification() {
  std::lock_guard lock(fileMutex_);
  header_.LastModificationTime = DedupedFileNow();
}

void BaseDedupedFileReaderWriter::TouchAccess() {
  std::lock_guard lock(fileMutex_);
  header_.LastAccessTime = DedupedFileNow();
}

void BaseDedupedFileReaderWriter::CreateIndexFile(
    const std::string& name, const std::string& rootPath, uint64_t size, DedupedFileHeader& header,
    const ReaderWriterServices& services,
    const std::function<void(DedupedFileHeader&, const std::string& path)>& completeHeader) {
  const std::string path = JoinRoot(rootPath, name);
  // The file reaches its size by a write of its last byte, not by a resize,
  // which would sync it: a new file promises nothing before its first flush,
  // and that flush syncs its size, its header and its name together.
  services.SimpleFiles.CreateSimpleFileNamed(path, 0);
  QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    // The name was free: custom metadata found under it is a former file's,
    // left by a move or deletion cut short.
    BrwRemoveIfPresent(services.SimpleFiles, path + std::string(kBrwCustomMetadataSuffix));
    completeHeader(header, path);
    const auto bytes = header.Encoded();
    if (size > bytes.size() && size <= kBrwWholeSmallIndex) {
      // A small index is written whole, header and empty positions in one
      // write.
      std::array<uint8_t, kBrwWholeSmallIndex> whole{};
      std::copy(bytes.begin(), bytes.end(), whole.begin());
      code =
          services.SimpleFiles.WriteSimpleFile(whole.data(), path, 0, static_cast<uint32_t>(size), FileIoOrigin::Start);
    } else {
      code = services.SimpleFiles.WriteSimpleFile(bytes.data(), path, 0, static_cast<uint32_t>(bytes.size()),
                                                  FileIoOrigin::Start);
      if (code == QorDataStructs::QorNoError && size > bytes.size()) {
        const uint8_t zero = 0;
        code = services.SimpleFiles.WriteSimpleFile(&zero, path, size - 1, 1, FileIoOrigin::Start);
      }
    }
  } catch (...) {
    code = QorMisc::CurrentExceptionToErrorCode();
  }
  if (code == QorDataStructs::QorNoError) return;
  try {
    // The close closes the file even when it fails (its sync may meet the
    // storage that failed the creation): the removal goes ahead regardless.
    services.SimpleFiles.CloseSimpleFile(path);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to close deduped file %s after a failed creation", name);
  }
  try {
    // The removal is made durable, or a power loss could bring back a file
    // without a header.
    services.SimpleFiles.DeleteSimpleFile(path);
    const auto parent = std::filesystem::path(path).parent_path();
    services.Files.SyncDirectory(parent.empty() ? std::string(".") : parent.string(),
                                 QorMisc::Filesystem::WriteSessionId{});
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to remove deduped file %s after a failed creation", name);
  }
  BrwThrow("Failed to initialize deduped file %s", name, code);
}

DedupedFileHeader BaseDedupedFileReaderWriter::OpenIndexFile(const std::string& name, const std::string& rootPath,
                                                             const ReaderWriterServices& services) {
  const std::string path = JoinRoot(rootPath, name);
  services.SimpleFiles.OpenSimpleFile(path);
  DedupedFileHeader header;
  std::array<uint8_t, DedupedFileHeader::Size> bytes = header.Encoded();
  const QorErrorCodes code = services.SimpleFiles.ReadSimpleFile(
      bytes.data(), path, 0, static_cast<uint32_t>(bytes.size()), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) {
    try {
      services.SimpleFiles.CloseSimpleFile(path);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close deduped file %s", name);
    }
    BrwThrow("Failed to read header of deduped file %s", name, code);
  }
  header = DedupedFileHeader::Decode(bytes.data());
  header.LastAccessTime = DedupedFileNow();
  return header;
}

uint64_t BaseDedupedFileReaderWriter::IndexFileSize(const std::string& name, const std::string& rootPath,
                                                    const ReaderWriterServices& services) {
  return services.SimpleFiles.GetSimpleFileSize(JoinRoot(rootPath, name));
}

}  // namespace QorCore::DedupedFileIo
