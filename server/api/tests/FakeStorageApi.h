#pragma once
// A storage API that serves the dispatcher's tests: every call is noted with
// its arguments and answers Result; the record operations fill their result
// holders as a server would, or leave them short (ShortResults) so that a test
// sees what the dispatcher sends then. Operations no test reaches answer 7.
//
// Thread safety: the notes are taken under a mutex; the settings are set
// before any call.

#include "include/qor/IStorageApi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace QorServerTest {

class FakeStorageApi : public QorApi::IStorageApi {
 public:
  // What every call returns.
  uint64_t Result = QorDataStructs::QorNoError;
  // Result holders one element short of the request's count.
  bool ShortResults = false;
  // What a read reports as read (its bytes are 0x5A).
  uint64_t ReadDataBytes = 0;
  std::vector<QorDataStructs::LogFileDescription> LogFiles;
  std::vector<QorDataStructs::EventRecord> Events;
  uint64_t DisconnectResult = QorDataStructs::QorNoError;

  // The last record call.
  struct RecordCall {
    std::string Operation;
    WriteSession Session;
    uint64_t Count = 0;
    uint32_t RecordSize = 0;
    uint32_t DataSize = 0;
    uint8_t Dedupe = 0;
    uint32_t WriteValue = 0;
    bool HasKeys = false;
    bool HasLayout = false;
    std::vector<uint8_t> Data;
    std::vector<uint64_t> Ids;
    std::vector<uint8_t> PipelineKey;
  };

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  RecordCall LastRecordCall() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int32_t LastFinalize = -1;
  uint64_t LastAfter = 0;
  uint64_t LastMaxCount = 0;
  uint64_t LastNewSize = 0;
  std::string LastLogFileName;
  uint32_t LastExistingCount = 0;
  uint32_t LastNewCount = 0;
  QorDataStructs::Uuid LastConnection;

  uint64_t GetServiceVersion(QorDataStructs::ServiceVersion& version) override {
    Note("GetServiceVersion");
    version.Version = QorDataStructs::ServiceVersion::Current;
    return Result;
  }
  uint64_t GetServiceInfo(QorDataStructs::ServiceInfo& info) override {
    Note("GetServiceInfo");
    info.Version.Version = QorDataStructs::ServiceVersion::Current;
    info.Info = QorDataStructs::ServiceInfo::CurrentInfo;
    return Result;
  }
  uint64_t WriteUglyRawRecords(const WriteSession& session, const uint8_t* data, const UglyRecordMetadata*,
                               const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                               uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override {
    return Write("WriteUglyRawRecords", session, data, layout, recordIds, count, dataSize, dedupe, errors, recordSize);
  }
  uint64_t WriteRawRecords(const WriteSession& session, const uint8_t* data, const RecordMetadata*,
                           const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count,
                           uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override {
    return Write("WriteRawRecords", session, data, layout, recordIds, count, dataSize, dedupe, errors, recordSize);
  }
  uint64_t ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                              std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                              uint32_t recordSize, ErrorVector& errors) override {
    return Read("ReadUglyRawRecords", session, recordIds, data, metadata, dataBytes, count, recordSize, errors);
  }
  uint64_t ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                          std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                          uint32_t recordSize, ErrorVector& errors) override {
    return Read("ReadRawRecords", session, recordIds, data, metadata, dataBytes, count, recordSize, errors);
  }
  uint64_t DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                         ErrorVector& errors) override {
    NoteRecords("DeleteRecords", session, recordIds, count);
    Fill(errors, count, QorDataStructs::QorNoRecord);
    return Result;
  }
  uint64_t ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                    const WriteSession& session, ErrorVector& errors) override {
    NoteRecords("ReadKeys", session, recordIds, count);
    RecordKey key;
    key.Bytes[0] = 0x4B;
    Fill(keys, count, key);
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }
  uint64_t ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                        const WriteSession& session, ErrorVector& errors) override {
    NoteRecords("ReadMetadata", session, recordIds, count);
    Fill(metadata, count, RecordRawMetadata{});
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }
  uint64_t MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                     const WriteSession& session, ErrorVector& errors) override {
    return Match("MatchKeys", keys, recordIds, count, session, errors);
  }
  uint64_t MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                  const WriteSession& session, ErrorVector& errors) override {
    return Match("MatchKeysIncrementRefs", keys, recordIds, count, session, errors);
  }
  uint64_t MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                             uint32_t recordSize, const WriteSession& session, ErrorVector& errors,
                             uint32_t writeValue) override {
    const uint64_t result = Match("MatchKeysNoDedupe", keys, recordIds, count, session, errors);
    std::lock_guard lock(mutex_);
    last_.RecordSize = recordSize;
    last_.WriteValue = writeValue;
    return result;
  }
  uint64_t IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count, const WriteSession& session,
                         ErrorVector& errors) override {
    NoteRecords("IncrementRefs", session, recordIds, count);
    {
      std::lock_guard lock(mutex_);
      last_.HasKeys = keys != nullptr;
    }
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }
  uint64_t GetStatistics(QorMisc::StatisticsSnapshot&, QorMisc::SpaceInfo&) override {
    Note("GetStatistics");
    return Result;
  }
  uint64_t Flush(const WriteSession& session, QorDataStructs::WriteSessionStats&, int32_t finalize) override {
    NoteRecords("Flush", session, nullptr, 0);
    LastFinalize = finalize;
    return Result;
  }
  uint64_t ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session,
                           const uint8_t* parameters, ErrorVector& errors) override {
    NoteRecords("ValidateRecords", session, recordIds, count);
    {
      std::lock_guard lock(mutex_);
      last_.RecordSize = recordSize;
      last_.PipelineKey.assign(parameters, parameters + 32);
    }
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }
  uint64_t ForceCompaction() override { return Note("ForceCompaction"); }
  uint64_t MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) override {
    LastExistingCount = request.ExistingCount;
    LastNewCount = request.NewCount;
    return Note("MigrateDedupeCache");
  }
  uint64_t PersistDedupeCache() override { return Note("PersistDedupeCache"); }
  uint64_t StartResizingBuiltInDedupeCache(uint64_t newSize) override {
    LastNewSize = newSize;
    return Note("StartResizingBuiltInDedupeCache");
  }
  uint64_t GetResizeDedupeCacheProgress(ResizeProgress& progress) override {
    progress.TotalSlots = 9;
    return Note("GetResizeDedupeCacheProgress");
  }
  uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) override {
    properties.BucketsCount = 3;
    return Note("GetDedupeCacheProperties");
  }
  uint64_t StartIntegrityCheck() override { return Note("StartIntegrityCheck"); }
  uint64_t GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished, int32_t& result) override {
    Note("GetIntegrityCheckProgress");
    if (Result != QorDataStructs::QorNoError) return Result;
    total = 10;
    done = 10;
    finished = 1;
    result = 0x5;
    return Result;
  }
  uint64_t HandleConnectionFinished(const QorDataStructs::Uuid& connectionId) override {
    LastConnection = connectionId;
    Note("HandleConnectionFinished");
    return DisconnectResult;
  }
  uint64_t GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) override {
    descriptions = LogFiles;
    return Note("GetLogFilesDescriptionsList");
  }
  uint64_t SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) override {
    LastLogFileName = logFileName;
    dedupedFileName = "deduped/" + logFileName;
    return Note("SaveLogFileToDedupedFile");
  }
  uint64_t ListEvents(uint64_t after, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) override {
    LastAfter = after;
    LastMaxCount = maxCount;
    events.assign(Events.begin(), Events.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(maxCount, Events.size())));
    return Note("ListEvents");
  }
  uint64_t CleanupRemoteResources() override { return Note("CleanupRemoteResources"); }

  uint64_t CreateSimpleFile(uint64_t, const CallerInfo&, uint64_t&) override { return Unserved("CreateSimpleFile"); }
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t, const CallerInfo&, uint64_t&) override {
    return Unserved("CreateSimpleFileWithBackingLocalFile");
  }
  uint64_t OpenSimpleFile(const uint64_t&, const CallerInfo&) override { return Unserved("OpenSimpleFile"); }
  uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t&, const CallerInfo&) override {
    return Unserved("OpenSimpleFileWithBackingLocalFile");
  }
  uint64_t DeleteSimpleFile(const uint64_t&) override { return Unserved("DeleteSimpleFile"); }
  uint64_t CloseSimpleFile(const uint64_t&, const CallerInfo&) override { return Unserved("CloseSimpleFile"); }
  uint64_t FlushSimpleFile(const uint64_t&) override { return Unserved("FlushSimpleFile"); }
  uint64_t ReadSimpleFileChunked(const uint64_t&, const std::vector<QorCore::SimpleFileChunk>&, uint8_t*) override {
    return Unserved("ReadSimpleFileChunked");
  }
  uint64_t ReadSimpleFile(const uint64_t&, uint64_t, uint32_t, uint8_t*) override { return Unserved("ReadSimpleFile"); }
  uint64_t WriteSimpleFileChunked(const uint64_t&, const std::vector<QorCore::SimpleFileChunk>&,
                                  const uint8_t*) override {
    return Unserved("WriteSimpleFileChunked");
  }
  uint64_t WriteSimpleFile(const uint64_t&, uint64_t, uint32_t, const uint8_t*) override {
    return Unserved("WriteSimpleFile");
  }
  uint64_t GetSimpleFileSize(const uint64_t&, uint64_t&) override { return Unserved("GetSimpleFileSize"); }
  uint64_t CreateDedupedFile(const char*, const DedupedFileInfo&, const CallerInfo&, DedupedFileHandle&) override {
    return Unserved("CreateDedupedFile");
  }
  uint64_t OpenDedupedFile(const char*, const CallerInfo&, DedupedFileInfo&, int32_t) override {
    return Unserved("OpenDedupedFile");
  }
  uint64_t FlushDedupedFile(const DedupedFileHandle&, const WriteSession&) override {
    return Unserved("FlushDedupedFile");
  }
  uint64_t CloseDedupedFile(const DedupedFileHandle&, const WriteSession&) override {
    return Unserved("CloseDedupedFile");
  }
  uint64_t WriteRawDataInDedupedFile(const WriteSession&, const uint8_t*, const RecordDataLayout*,
                                     const RecordMetadata*, uint64_t, uint64_t, const DedupedFileHandle&, uint64_t,
                                     const ChunkDescriptor*, uint32_t, uint8_t, ErrorVector&, uint32_t,
                                     const uint8_t*) override {
    return Unserved("WriteRawDataInDedupedFile");
  }
  uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey*, uint64_t, uint64_t, uint32_t, const DedupedFileHandle&,
                                         uint64_t, const ChunkDescriptor*, const WriteSession&, ErrorVector&) override {
    return Unserved("MatchKeysIncRefsInDedupedFile");
  }
  uint64_t ReadRawDataInDedupedFile(const WriteSession&, uint32_t, uint64_t, std::vector<RecordMetadata>&, uint8_t*,
                                    uint64_t&, const DedupedFileHandle&, uint64_t, const ChunkDescriptor*,
                                    ErrorVector&) override {
    return Unserved("ReadRawDataInDedupedFile");
  }
  uint64_t SetDedupedFileSize(const WriteSession&, const DedupedFileHandle&, uint64_t) override {
    return Unserved("SetDedupedFileSize");
  }
  uint64_t CreateDedupedFileChild(const CallerInfo&, const DedupedFileHandle&, const char*,
                                  DedupedFileHandle&) override {
    return Unserved("CreateDedupedFileChild");
  }
  uint64_t GetDedupedFilesInfo(const WriteSession&, const std::vector<DedupedFileName>&, ErrorVector&,
                               std::vector<DedupedFileInfo>&) override {
    return Unserved("GetDedupedFilesInfo");
  }
  uint64_t ListDedupeFiles(const WriteSession&, const std::string&, int32_t, int32_t, uint8_t, uint64_t, uint64_t&,
                           std::vector<DedupedFileSystemEntry>&) override {
    return Unserved("ListDedupeFiles");
  }
  uint64_t DeleteDedupedFiles(const WriteSession&, const std::vector<DedupedFileName>&, ErrorVector&) override {
    return Unserved("DeleteDedupedFiles");
  }
  uint64_t CreateDirectoryA(const WriteSession&, const char*) override { return Unserved("CreateDirectoryA"); }
  uint64_t DeleteDirectory(const WriteSession&, const char*) override { return Unserved("DeleteDirectory"); }
  uint64_t LockFileSystemEntry(const DedupedFileSystemEntry&, int32_t, const CallerInfo&) override {
    return Unserved("LockFileSystemEntry");
  }
  uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry&, const CallerInfo&) override {
    return Unserved("UnlockFileSystemEntry");
  }
  uint64_t GetCustomMetadata(const WriteSession&, const DedupedFileSystemEntry&, CustomMetadataBlock&) override {
    return Unserved("GetCustomMetadata");
  }
  uint64_t GetMetadataValue(const std::string&, const WriteSession&, const DedupedFileSystemEntry&,
                            std::string&) override {
    return Unserved("GetMetadataValue");
  }
  uint64_t SetMetadataValue(const std::string&, const std::string&, const WriteSession&,
                            const DedupedFileSystemEntry&) override {
    return Unserved("SetMetadataValue");
  }
  uint64_t DeleteMetadataValue(const std::string&, const WriteSession&, const DedupedFileSystemEntry&) override {
    return Unserved("DeleteMetadataValue");
  }
  uint64_t GetDedupedFileSystemEntryInfo(const WriteSession&, const DedupedFileSystemEntry&,
                                         DedupedFileInfo&) override {
    return Unserved("GetDedupedFileSystemEntryInfo");
  }
  uint64_t Rename(const DedupedFileSystemEntry&, const DedupedFileSystemEntry&, const WriteSession&) override {
    return Unserved("Rename");
  }
  uint64_t IsCleanShutdown(uint8_t&) override { return Unserved("IsCleanShutdown"); }
  uint64_t UpdateConfiguration(const char*) override { return Unserved("UpdateConfiguration"); }

 private:
  uint64_t Note(const std::string& operation) {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation);
    return Result;
  }
  uint64_t Unserved(const std::string& operation) {
    Note(operation);
    return QorDataStructs::QorInvalidOperation;
  }
  void NoteRecords(const std::string& operation, const WriteSession& session, const RecordId* recordIds,
                   uint64_t count) {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation);
    last_ = RecordCall{};
    last_.Operation = operation;
    last_.Session = session;
    last_.Count = count;
    for (uint64_t i = 0; recordIds != nullptr && i < count; ++i) last_.Ids.push_back(uint64_t{recordIds[i].Record});
  }
  // `count` copies of `value`, one fewer with ShortResults.
  template <typename T>
  void Fill(std::vector<T>& values, uint64_t count, const T& value) {
    values.assign(ShortResults && count > 0 ? count - 1 : count, value);
  }
  uint64_t Write(const std::string& operation, const WriteSession& session, const uint8_t* data,
                 const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                 uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
    NoteRecords(operation, session, nullptr, count);
    {
      std::lock_guard lock(mutex_);
      last_.Data.assign(data, data + dataSize);
      last_.DataSize = dataSize;
      last_.Dedupe = dedupe;
      last_.RecordSize = recordSize;
      last_.HasLayout = layout != nullptr;
    }
    Fill(recordIds, count, RecordId{0x77});
    Fill(errors, count, QorDataStructs::QorRecordInPendingCache);
    return Result;
  }
  template <typename Metadata>
  uint64_t Read(const std::string& operation, const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                std::vector<Metadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t recordSize,
                ErrorVector& errors) {
    NoteRecords(operation, session, recordIds, count);
    {
      std::lock_guard lock(mutex_);
      last_.RecordSize = recordSize;
    }
    const uint64_t room = count * recordSize;
    std::memset(data, 0x5A, static_cast<size_t>(std::min(ReadDataBytes, room)));
    dataBytes = ReadDataBytes;
    Metadata entry{};
    entry.DataSize = 0x44;
    Fill(metadata, count, entry);
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }
  uint64_t Match(const std::string& operation, const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                 const WriteSession& session, ErrorVector& errors) {
    NoteRecords(operation, session, nullptr, count);
    {
      std::lock_guard lock(mutex_);
      last_.HasKeys = keys != nullptr;
    }
    Fill(recordIds, count, RecordId{0x99});
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  RecordCall last_;
};

}  // namespace QorServerTest
