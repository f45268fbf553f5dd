#pragma once
// Deduped files on a real simple file service over temporary directories
// (SimpleFilesHarness), with a fake record store behind the four record
// services a reader/writer uses: records written, found by key, read back
// and released are kept in memory with their reference counts, so tests can
// check that every reference a file takes is held exactly once. The store
// can be told to fail writes, single records and single releases.
//
// Also: a log capture, callers and sessions, and record batches.

#include "qor/CallerInfo.h"
#include "qor/DedupedFileInfo.h"
#include "platform/dataprocessor/AlgorithmDescription.h"
#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/ReaderWriterServices.h"
#include "server/dedupedfiles/service/DedupedFileService.h"
#include "server/foundation/errors/QorException.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/tests/SimpleFileTestSupport.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace QorDedupedFilesTest {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

// --- Record store ---------------------------------------------------------------

class FakeRecordStore final : public QorCore::IDedupeDataWriter,
                              public QorCore::IDataReadingServiceInternal,
                              public QorCore::IRefCountInlineProcessingServiceInternal,
                              public QorCore::IDataWritingService {
 public:
  struct Record {
    std::vector<uint8_t> Data;
    QorDataStructs::QorRecordMetadata Metadata;
    int64_t References = 0;
  };

  // Failures: every write of records fails with WriteFailure (no record is
  // written); the records whose keys' first byte is in FailingKeys fail with
  // RecordFailure; releases of ids in FailingReleases, and their plain
  // increments, answer their code.
  QorErrorCodes WriteFailure = QorDataStructs::QorNoError;
  std::set<uint8_t> FailingKeys;
  QorErrorCodes RecordFailure = QorDataStructs::QorGenericError;
  std::map<uint64_t, QorErrorCodes> FailingReleases;
  // Called with the first record of every write, before the store is
  // touched.
  std::function<void(const QorDataStructs::QorRecordMetadata&)> OnWrite;
  // Asks: keys whose first byte is in PendingKeys are found among the
  // session's pending records (answered 5, their reference added by the ask
  // itself). With AskFailure set, the ask then throws with that code, as
  // when the ids found are of two record types or the other records'
  // references cannot be added: those get none.
  std::set<uint8_t> PendingKeys;
  QorErrorCodes AskFailure = QorDataStructs::QorNoError;

  // Like compaction: a release that takes a record to 0 erases it, and a
  // logged increment applied later finds nothing.
  bool EraseAtZero = false;

  // Records are made 1,024 to a datastore (by the ids' datastore bits), as
  // recorded changes (ChangeRefCountInlineRecorded) group them. OnRecordedStage runs
  // at each stage of a datastore's change; a test throws FakeCrash there to
  // cut the change as a crash would (nothing after it runs), or another
  // std::exception before Applied to fail it as a write would. PutBack runs
  // once a failed change's old counts are back, before CountsNotWritten.
  enum class RecordedStage { Begun, CountsWritten, Applied, PutBack };
  struct FakeCrash {};
  std::function<void(RecordedStage, uint64_t datastoreId)> OnRecordedStage;
  // Runs after each plain release (DecrementRefCountInline) is applied.
  std::function<void()> OnPlainRelease;
  // Runs at the start of every Flush, outside the store's lock.
  std::function<void(const QorRemoteCommon::WriteSession&)> OnFlush;

  // Applies the increments matched in log mode, as applying the logs does.
  void ApplyLogged() {
    std::lock_guard lock(mutex_);
    for (const auto& [record, references] : logged_) {
      const auto found = records_.find(record);
      if (found != records_.end()) found->second.References += references;
    }
    logged_.clear();
  }

  int64_t References(QorRecordId id) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(id.Record);
    return found == records_.end() ? 0 : found->second.References;
  }
  // Every record's references, by id.
  std::map<uint64_t, int64_t> AllReferences() {
    std::lock_guard lock(mutex_);
    std::map<uint64_t, int64_t> all;
    for (const auto& [id, record] : records_) all[id] = record.References;
    return all;
  }
  int64_t TotalReferences() {
    int64_t total = 0;
    for (const auto& [id, references] : AllReferences()) total += references;
    return total;
  }
  size_t RecordCount() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  std::vector<size_t> ReleaseBatches() {
    std::lock_guard lock(mutex_);
    return releaseBatches_;
  }
  // The datastores whose counts RestoreCounts wrote, in call order.
  std::vector<uint64_t> Restored() {
    std::lock_guard lock(mutex_);
    return restored_;
  }
  std::vector<std::pair<QorDataStructs::Uuid, bool>> Flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  uint64_t KeyQueries() {
    std::lock_guard lock(mutex_);
    return keyQueries_;
  }

  // IDedupeDataWriter.
  void WriteRawRecords(const QorRemoteCommon::WriteSession&, const uint8_t* data,
                       const QorDataStructs::QorRecordMetadata* metadata, std::vector<QorRecordId>& recordIds,
                       uint64_t count, QorErrorCodes& errorCode, std::vector<QorErrorCodes>& perRecordErrors, bool,
                       bool dedupe, uint32_t) override {
    if (OnWrite && count != 0) OnWrite(metadata[0]);
    std::lock_guard lock(mutex_);
    recordIds.assign(count, QorDataStructs::gEmptyRecordId);
    perRecordErrors.assign(count, QorDataStructs::QorNoError);
    errorCode = WriteFailure;
    if (WriteFailure != QorDataStructs::QorNoError) {
      std::fill(perRecordErrors.begin(), perRecordErrors.end(), WriteFailure);
      return;
    }
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const auto& record = metadata[i];
      const uint8_t* bytes = data + offset;
      offset += record.DataSize;
      if (FailingKeys.count(record.Key.Bytes[0]) != 0) {
        perRecordErrors[i] = RecordFailure;
        continue;
      }
      if (dedupe) {
        const auto known = byKey_.find(KeyText(record.Key));
        if (known != byKey_.end()) {
          ++records_[known->second].References;
          recordIds[i].Record = known->second;
          continue;
        }
      }
      // 1,024 records to a datastore.
      const uint64_t serial = lastIndex_++;
      const uint64_t id = QorRecordId::Make(0, 0, static_cast<uint32_t>(1 + serial / 1024),
                                            static_cast<uint16_t>(1 + serial % 1024), QorDataStructs::NormalRecordType)
                              .Record;
      records_[id] = Record{std::vector<uint8_t>(bytes, bytes + record.DataSize), record, 1};
      byKey_[KeyText(record.Key)] = id;
      recordIds[i].Record = id;
    }
  }
  void WriteRawRecords(const QorRemoteCommon::WriteSession&, const uint8_t*,
                       const QorDataStructs::QorUglyRecordMetadata*, std::vector<QorRecordId>&, uint64_t,
                       QorErrorCodes&, std::vector<QorErrorCodes>&, bool, bool, uint32_t) override {
    throw QorMisc::InvalidOperationException("ugly records are not stored by this fake");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession& session,
      int32_t mode, uint32_t& recordType) override {
    std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> asked;
    return AskRecordIdsIncrementRefs(count, keys, session, mode, recordType, asked);
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> AskRecordIdsIncrementRefs(
      uint64_t count, const QorDataStructs::QorRecordKey* keys, const QorRemoteCommon::WriteSession&, int32_t mode,
      uint32_t& recordType, std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult>& asked) override {
    std::lock_guard lock(mutex_);
    ++keyQueries_;
    auto result = std::make_shared<QorCore::ExecutionQueueItems::AskRecordIdsResult>();
    result->RecordIds.assign(count, QorDataStructs::gEmptyRecordId);
    result->Errors.assign(count, QorDataStructs::QorNoError);
    recordType = 0;
    // The session's pending records first: the ask itself adds their
    // reference, in their datastore, whatever the mode.
    for (uint64_t i = 0; i < count; ++i) {
      const auto known = byKey_.find(KeyText(keys[i]));
      if (known == byKey_.end() || PendingKeys.count(keys[i].Bytes[0]) == 0) continue;
      ++records_[known->second].References;
      result->RecordIds[i].Record = known->second;
      result->Errors[i] = QorDataStructs::QorRecordInPendingCache;
    }
    asked = result;
    if (AskFailure != QorDataStructs::QorNoError) {
      // The other records found get no reference.
      for (uint64_t i = 0; i < count; ++i) {
        const auto known = byKey_.find(KeyText(keys[i]));
        if (known != byKey_.end() && result->RecordIds[i].IsEmpty()) result->RecordIds[i].Record = known->second;
      }
      throw QorMisc::InvalidOperationException("the ask failed after the dedupe cache answered", AskFailure);
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (!result->RecordIds[i].IsEmpty()) {
        recordType = QorDataStructs::NormalRecordType;
        continue;
      }
      const auto known = byKey_.find(KeyText(keys[i]));
      if (known == byKey_.end()) continue;
      if (mode == QorCore::IDedupeDataWriter::RefCountLogs) {
        ++logged_[known->second];
      } else {
        ++records_[known->second].References;
      }
      result->RecordIds[i].Record = known->second;
      recordType = QorDataStructs::NormalRecordType;
    }
    const auto found = static_cast<uint64_t>(std::count_if(result->RecordIds.begin(), result->RecordIds.end(),
                                                           [](QorRecordId id) { return !id.IsEmpty(); }));
    result->AllExisting = found == count;
    result->AnyExisting = found != 0;
    result->AnyInDedupeCache = found != 0;
    return result;
  }
  void IncrementRefCount(const QorRecordId*, uint64_t, std::vector<QorErrorCodes>&, const QorDataStructs::QorRecordKey*,
                         const QorRemoteCommon::WriteSession&, int32_t) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }

  // IDataReadingServiceInternal.
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsDataFromDatastore(const QorRecordId* recordIds, uint64_t count, uint8_t* dataBuffer, uint32_t recordSize,
                               const QorRemoteCommon::WriteSession&) override {
    std::lock_guard lock(mutex_);
    auto result =
        std::make_shared<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>();
    result->DataBuffer = dataBuffer;
    result->RawMetadata.assign(count, QorDataStructs::QorRecordRawMetadata{});
    result->Errors.assign(count, QorDataStructs::QorNoError);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const auto found = records_.find(recordIds[i].Record);
      if (found == records_.end() || found->second.References <= 0) {
        result->Errors[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      result->RawMetadata[i] = QorDataStructs::QorRecordRawMetadata::FromApi(found->second.Metadata, 1, 0);
      if (found->second.Data.size() > recordSize) {
        result->Errors[i] = QorDataStructs::QorInvalidParameter;
        continue;
      }
      std::memcpy(dataBuffer + offset, found->second.Data.data(), found->second.Data.size());
      offset += found->second.Data.size();
    }
    return result;
  }
  void ReadMetadataFromDatastore(const QorDataStructs::QorDatastoreId&,
                                 std::shared_ptr<QorDataStructs::DatastoreMetadata>&, bool&,
                                 const QorRemoteCommon::WriteSession&) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }

  // IRefCountInlineProcessingServiceInternal.
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DecrementRefCountInline(
      const QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid& sessionId) override {
    auto result = PlainRelease(recordIds, count, sessionId);
    if (OnPlainRelease) OnPlainRelease();
    return result;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> PlainRelease(
      const QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid&) {
    std::lock_guard lock(mutex_);
    releaseBatches_.push_back(count);
    std::vector<QorErrorCodes> codes(count, QorDataStructs::QorNoError);
    for (uint64_t i = 0; i < count; ++i) {
      const auto failing = FailingReleases.find(recordIds[i].Record);
      if (failing != FailingReleases.end()) {
        codes[i] = failing->second;
        continue;
      }
      const auto found = records_.find(recordIds[i].Record);
      if (found == records_.end() || found->second.References <= 0) {
        codes[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      --found->second.References;
      if (EraseAtZero && found->second.References == 0) records_.erase(found);
    }
    return std::make_shared<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult>(std::move(codes));
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> IncrementRefCountInline(
      const QorRecordId* recordIds, uint64_t count, const boost::uuids::uuid&) override {
    std::lock_guard lock(mutex_);
    std::vector<QorErrorCodes> codes(count, QorDataStructs::QorNoError);
    for (uint64_t i = 0; i < count; ++i) {
      const auto failing = FailingReleases.find(recordIds[i].Record);
      if (failing != FailingReleases.end()) {
        codes[i] = failing->second;
        continue;
      }
      if (heldOff_.count(recordIds[i].GetDatastoreId().ToUInt64()) != 0) {
        codes[i] = QorDataStructs::QorInvalidOperation;
        continue;
      }
      const auto found = records_.find(recordIds[i].Record);
      if (found == records_.end() || found->second.References <= 0) {
        codes[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      ++found->second.References;
    }
    return std::make_shared<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult>(std::move(codes));
  }
  std::vector<QorErrorCodes> ChangeRefCountInlineRecorded(const QorRecordId* recordIds, uint64_t count, bool decrement,
                                                          const boost::uuids::uuid&,
                                                          const QorCore::RefCountLogApplySteps& steps) override {
    std::vector<QorErrorCodes> codes(count, QorDataStructs::QorNoError);
    std::map<uint64_t, std::vector<uint64_t>> groups;
    for (uint64_t i = 0; i < count; ++i) {
      if (recordIds[i].IsEmpty()) {
        codes[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      groups[recordIds[i].GetDatastoreId().ToUInt64()].push_back(i);
    }
    if (decrement) {
      std::lock_guard lock(mutex_);
      releaseBatches_.push_back(count);
    }
    for (const auto& [datastore, positions] : groups) {
      // A failing release answers its code; one that may pass later (any
      // code but those of records, datastores and zombies that are gone for
      // good) fails its whole datastore before anything starts, as a
      // datastore that cannot be opened or locked does.
      std::map<uint64_t, int64_t> changed;
      bool failed = false;
      {
        std::lock_guard lock(mutex_);
        for (const uint64_t i : positions) {
          const auto failing = FailingReleases.find(recordIds[i].Record);
          if (failing == FailingReleases.end()) continue;
          const QorErrorCodes code = failing->second;
          if (code == QorDataStructs::QorNoRecord || code == QorDataStructs::QorDatastoreDoesNotExist ||
              code == QorDataStructs::QorDatastoreZombie) {
            codes[i] = code;
            continue;
          }
          for (const uint64_t j : positions) codes[j] = code;
          failed = true;
          break;
        }
        for (size_t p = 0; !failed && p < positions.size(); ++p) {
          if (codes[positions[p]] != QorDataStructs::QorNoError) continue;
          const uint64_t record = recordIds[positions[p]].Record;
          const auto found = records_.find(record);
          auto current = changed.find(record);
          if (current == changed.end() && found != records_.end()) {
            current = changed.emplace(record, found->second.References).first;
          }
          if (current == changed.end() || (decrement && current->second <= 0)) {
            codes[positions[p]] = QorDataStructs::QorNoRecord;
            continue;
          }
          current->second += decrement ? -1 : 1;
        }
      }
      if (failed) continue;
      std::vector<std::pair<uint16_t, int32_t>> counts;
      for (const auto& [record, references] : changed) {
        counts.emplace_back(QorRecordId{record}.GetRecordIndex(), static_cast<int32_t>(references));
      }
      const QorDataStructs::QorDatastoreId datastoreId = QorDataStructs::QorDatastoreId::FromUInt64(datastore);
      std::map<uint64_t, int64_t> old;
      for (const auto& [record, references] : changed) old[record] = References(QorRecordId{record});
      bool written = false;
      try {
        if (steps.BeforeCountsWritten) steps.BeforeCountsWritten(datastoreId, counts);
        if (OnRecordedStage) OnRecordedStage(RecordedStage::Begun, datastore);
        for (const auto& [record, references] : changed) SetReferences(record, references);
        written = true;
        if (OnRecordedStage) OnRecordedStage(RecordedStage::CountsWritten, datastore);
        if (steps.AfterCountsWritten) steps.AfterCountsWritten(datastoreId);
      } catch (const FakeCrash&) {
        throw;
      } catch (const std::exception&) {
        // A failure without a crash, as the service answers it: the caller
        // readies its record, the old counts go back and the caller hears
        // they were never written. Should the caller fail to ready its
        // record, the written counts stand (the service then gives the
        // datastore up).
        bool putBack = true;
        if (written && steps.BeforeCountsPutBack) {
          try {
            steps.BeforeCountsPutBack(datastoreId);
          } catch (const std::exception&) {
            putBack = false;
          }
        }
        if (putBack) {
          for (const auto& [record, references] : old) SetReferences(record, references);
          if (OnRecordedStage) OnRecordedStage(RecordedStage::PutBack, datastore);
          if (steps.CountsNotWritten) steps.CountsNotWritten(datastoreId);
        }
        for (const uint64_t i : positions) {
          if (codes[i] == QorDataStructs::QorNoError) codes[i] = QorDataStructs::QorStdError;
        }
        continue;
      }
      if (OnRecordedStage) OnRecordedStage(RecordedStage::Applied, datastore);
    }
    return codes;
  }
  // As the service does, a restore whose end fails holds its datastore off
  // the plain changes below (7) until the next start writes it again.
  void RestoreCounts(const QorDataStructs::QorDatastoreId& datastoreId,
                     const std::vector<std::pair<uint16_t, int32_t>>& counts, const boost::uuids::uuid&,
                     const std::function<void()>& restored = nullptr) override {
    {
      std::lock_guard lock(mutex_);
      restored_.push_back(datastoreId.ToUInt64());
    }
    for (const auto& [index, references] : counts) {
      SetReferences(QorRecordId::ForDatastore(datastoreId, index).Record, references);
    }
    try {
      if (restored) restored();
    } catch (...) {
      std::lock_guard lock(mutex_);
      heldOff_.insert(datastoreId.ToUInt64());
      throw;
    }
  }
  void MakeZombieDatastore(const QorDataStructs::QorDatastoreId&, QorErrorCodes, const boost::uuids::uuid&) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  void MarkCorruptedRecords(const QorDataStructs::QorDatastoreId&, const std::vector<QorRecordId>&,
                            const boost::uuids::uuid&) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInlineResult> DoDecrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::DecrementRefCountInline>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineResult> DoIncrementRefCountInlineWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInline>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogServiceResult>
  DoIncrementRefCountInlineFromLogServiceWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::IncrementRefCountInlineFromLogService>) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }

  // IDataWritingService.
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {
    throw QorMisc::InvalidOperationException("not used by deduped files");
  }
  void Flush(const QorRemoteCommon::WriteSession& session, bool sessionEnds) override {
    if (OnFlush) OnFlush(session);
    std::lock_guard lock(mutex_);
    flushes_.emplace_back(session.Id, sessionEnds);
  }

 private:
  void SetReferences(uint64_t record, int64_t references) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(record);
    if (found == records_.end()) return;
    found->second.References = references;
    if (EraseAtZero && references == 0) records_.erase(found);
  }
  static std::string KeyText(const QorDataStructs::QorRecordKey& key) {
    return std::string(reinterpret_cast<const char*>(key.Bytes.data()), key.Bytes.size());
  }

  std::mutex mutex_;
  std::map<uint64_t, Record> records_;
  // Increments matched in log mode and not applied yet, by record.
  std::map<uint64_t, int64_t> logged_;
  std::unordered_map<std::string, uint64_t> byKey_;
  uint64_t lastIndex_ = 0;
  std::vector<size_t> releaseBatches_;
  std::vector<uint64_t> restored_;
  // Datastores whose restore failed at its end.
  std::set<uint64_t> heldOff_;
  std::vector<std::pair<QorDataStructs::Uuid, bool>> flushes_;
  uint64_t keyQueries_ = 0;
};

// --- Records --------------------------------------------------------------------

// Records as a client sends them: record i holds `size` bytes of variant
// `variants[i]` (equal variants: same bytes, same key; the key's first byte
// is the variant's low byte).
struct DedupedFilesBatch {
  std::vector<uint8_t> Data;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  std::vector<QorDataStructs::QorRecordKey> Keys;

  uint64_t TotalBytes() const { return Data.size(); }
  std::vector<uint8_t> RecordBytes(size_t i) const {
    size_t offset = 0;
    for (size_t r = 0; r < i; ++r) offset += Metadata[r].DataSize;
    return {Data.begin() + static_cast<std::ptrdiff_t>(offset),
            Data.begin() + static_cast<std::ptrdiff_t>(offset + Metadata[i].DataSize)};
  }
};

inline DedupedFilesBatch MakeDedupedFilesBatch(const std::vector<uint32_t>& variants, uint32_t size = 64) {
  DedupedFilesBatch batch;
  for (const uint32_t variant : variants) {
    QorDataStructs::QorRecordMetadata metadata;
    metadata.Key.Bytes[0] = static_cast<uint8_t>(variant);
    std::memcpy(metadata.Key.Bytes.data() + 8, &variant, sizeof(variant));
    metadata.Key.Bytes[47] = 0x5A;
    metadata.DataSize = size;
    for (uint32_t b = 0; b < size; ++b) batch.Data.push_back(static_cast<uint8_t>(variant * 31 + b));
    batch.Metadata.push_back(metadata);
    batch.Keys.push_back(metadata.Key);
  }
  return batch;
}

inline std::vector<uint32_t> DedupedFilesVariants(uint32_t first, uint32_t count) {
  std::vector<uint32_t> variants(count);
  for (uint32_t i = 0; i < count; ++i) variants[i] = first + i;
  return variants;
}

// --- Work items -------------------------------------------------------------------
// The items borrow keys, records, buffers and chunks from the caller, who
// keeps them alive until the item is done.

using DedupedFilesChunks = std::vector<QorDataStructs::ChunkDescriptor>;

inline DedupedFilesChunks DedupedFilesRun(uint64_t start, uint64_t count) {
  return {QorDataStructs::ChunkDescriptor{start, count, 0, 0}};
}

inline std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> DedupedFilesMatch(
    const QorRemoteCommon::WriteSession& session, const DedupedFilesBatch& batch, uint64_t transaction,
    const QorDataStructs::DedupedFileHandle& file, const DedupedFilesChunks& chunks,
    int32_t refCountMode = QorCore::IDedupeDataWriter::InlineWithKeys) {
  return std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
      session, batch.Keys.data(), refCountMode, batch.Keys.size(), transaction, file, chunks.size(), chunks.data());
}

inline std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileWrite> DedupedFilesWrite(
    const QorRemoteCommon::WriteSession& session, const DedupedFilesBatch& batch, uint64_t transaction,
    const QorDataStructs::DedupedFileHandle& file, const DedupedFilesChunks& chunks, bool dedupe = true) {
  return std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
      session, batch.Data.data(), batch.Metadata.data(), 2, batch.Metadata.size(), batch.TotalBytes(), transaction,
      file, chunks.size(), chunks.data(), dedupe, 0);
}

inline std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileRead> DedupedFilesRead(
    const QorRemoteCommon::WriteSession& session, uint32_t recordSize, uint64_t count, std::vector<uint8_t>& buffer,
    const QorDataStructs::DedupedFileHandle& file, const DedupedFilesChunks& chunks) {
  buffer.assign(static_cast<size_t>(count) * recordSize, 0);
  return std::make_shared<QorCore::ExecutionQueueItems::DedupedFileRead>(session, recordSize, count, buffer.data(),
                                                                         file, chunks.size(), chunks.data());
}

// The code of the QorException `action` throws (0 when it throws none).
template <typename Action>
uint64_t DedupedFilesCode(Action&& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const QorMisc::QorException& e) {
    if (message != nullptr) *message = e.what();
    return e.GetErrorCode();
  }
  return 0;
}

// --- Callers -----------------------------------------------------------------------

inline QorDataStructs::Uuid DedupedFilesId(uint8_t first) {
  QorDataStructs::Uuid id;
  id.Bytes[0] = first;
  id.Bytes[15] = 0x77;
  return id;
}

// Caller `callerId` over remoting session `sessionId`.
inline QorDataStructs::CallerInfo DedupedFilesCaller(uint8_t callerId, uint8_t sessionId = 0) {
  auto caller = QorDataStructs::CallerInfo::Local(DedupedFilesId(callerId));
  if (sessionId != 0) caller.SessionId = DedupedFilesId(sessionId);
  return caller;
}

inline QorRemoteCommon::WriteSession DedupedFilesSession(uint8_t callerId) {
  return QorRemoteCommon::WriteSession::Local(DedupedFilesId(callerId));
}

// --- Harness -----------------------------------------------------------------------

// The services a deduped file service works through besides the simple
// files and the record store, owned by the harness; a test may replace one
// before it starts the service. Declared so that a service ends before what
// it uses: members end in reverse order, the deduped file service first.
struct DedupedFilesTestServices {
  std::shared_ptr<QorCore::IRefCountLogService> RefCountLogService;
  std::shared_ptr<QorCore::IDataCompressor> DataCompressor;
  std::shared_ptr<QorCore::IDedupedFileService> DedupedFileService;
};

class DedupedFilesHarness {
 public:
  // `entries`: as the simple files' factory keeps names (SimpleFilesHarness).
  explicit DedupedFilesHarness(QorTest::DirectoryEntries entries = QorTest::DirectoryEntries::DurableAtOnce)
      : simple_(1, 1, entries) {
    simple_.Start();
    store_ = std::make_shared<FakeRecordStore>();
    services_.RefCountLogService = logs_;
    services_.DataCompressor = std::make_shared<QorCore::DataCompressor>(&noCompression_);
  }
  ~DedupedFilesHarness() { StopService(); }
  DedupedFilesHarness(const DedupedFilesHarness&) = delete;
  DedupedFilesHarness& operator=(const DedupedFilesHarness&) = delete;

  QorCore::DedupedFileService& Start(uint32_t queueSize = 1) {
    service_ = std::make_shared<QorCore::DedupedFileService>(QorMisc::ExecutionQueueSize{queueSize, 10}, Root(),
                                                             RecordServices());
    services_.DedupedFileService = service_;
    return *service_;
  }
  // As the server's shutdown does.
  void StopService() {
    if (!service_) return;
    service_->Stop();
    service_->FlushPendingFiles();
    services_.DedupedFileService.reset();
    service_.reset();
  }

  // After a power loss (the factory's SimulateCrash): the simple file
  // service starts again, after no clean shutdown, over `files`; the record
  // store keeps its records.
  void RestartSimpleFilesOver(std::shared_ptr<QorMisc::Filesystem::IFileFactory> files) {
    simple_.Stop(false);
    simple_.Services().SimpleFilesFileFactory = std::move(files);
    simple_.Start();
  }

  // A restart of the process without a power loss: the simple file service
  // starts again over the same factory. The deduped file service must be
  // stopped; Start makes the next one.
  void RestartSimpleFiles() {
    simple_.Stop(false);
    simple_.Start();
  }

  QorCore::DedupedFileService& Service() { return *service_; }
  FakeRecordStore& Store() { return *store_; }
  // Flushes `file` for `session` while the record store refuses to commit
  // records; the flush's code (0 when it did not fail).
  uint64_t FlushWithFailingCommit(QorCore::DedupedFileIo::IDedupedFileReaderWriter& file,
                                  const QorRemoteCommon::WriteSession& session) {
    store_->OnFlush = [](const QorRemoteCommon::WriteSession&) {
      throw QorMisc::InvalidOperationException("commit failed");
    };
    const uint64_t code = DedupedFilesCode([&] { file.Flush(session, false); });
    store_->OnFlush = nullptr;
    return code;
  }
  QorTest::FaultInjectingFileFactory& Files() { return simple_.Files(); }
  QorCore::SimpleFileService& SimpleFiles() { return simple_.Service(); }
  DedupedFilesTestServices& Services() { return services_; }
  // The ref-count log service the harness starts with (it applies nothing).
  QorTest::FakeRefCountLogService& Logs() { return *logs_; }
  // The services a reader/writer (and the deduped file service started next)
  // works through: the record store, and the simple files, the compressor
  // and the ref-count log service the harness holds now.
  QorCore::DedupedFileIo::ReaderWriterServices RecordServices() {
    auto& services = services_;
    return QorCore::DedupedFileIo::ReaderWriterServices{
        .SimpleFiles = simple_.Service(),
        .DataWriter = *store_,
        .DataReader = *store_,
        .RefCounter = *store_,
        .DataWriting = *store_,
        .Compressor = *services.DataCompressor,
        .RefCountLogs = *services.RefCountLogService,
        .Files = *simple_.Services().SimpleFilesFileFactory,
    };
  }

  std::string Root() const { return simple_.Location() + "-deduped"; }
  std::filesystem::path PathOf(const std::string& name) const {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return std::filesystem::path(Root()) / relative;
  }
  std::vector<uint8_t> FileBytes(const std::string& name) const {
    const std::string text = QorTest::ReadWholeFile(PathOf(name));
    return {text.begin(), text.end()};
  }

 private:
  Compression::AlgorithmDescription noCompression_{Compression::caNone, 0};
  QorTest::SimpleFilesHarness simple_;
  std::shared_ptr<FakeRecordStore> store_;
  std::shared_ptr<QorTest::FakeRefCountLogService> logs_ = std::make_shared<QorTest::FakeRefCountLogService>();
  DedupedFilesTestServices services_;
  std::shared_ptr<QorCore::DedupedFileService> service_;
};

}  // namespace QorDedupedFilesTest
