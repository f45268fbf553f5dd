#pragma once
// The storage API over a remoting session: every operation becomes one request
// on one socket of the session (borrowed for the exchange, waiting while all
// are lent) and one reply, whose status is the operation's result. Request
// payloads are the wire records of server/remoting/wire; caller arrays go out
// and come back without a copy on this side.
//
// Replies are not trusted: signature and operation code are checked, and every
// size, count and length is held to the bytes received and to what the call
// sent or asked for (records sent, room for data, maximum entries or events)
// before anything is copied; a reply that does not fit fails the call with 50
// and its socket is dropped. A status other than 0 comes back as the result;
// per-record codes then come from the reply, or are that status when the
// reply carries none. A call that gets no usable reply at all (the
// connection broke, the reply was refused) may still have been carried out
// by the server; every one of its records fails with the call's code. Texts
// a reply carries in fixed fields (listed names, event texts, the
// statistics' host name and addresses, custom metadata keys and values) are
// cut to end within their fields.
//
// Strings that do not fit their fields (directory paths 4096 bytes, metadata
// paths and deduped-file names 255, keys 128, values 1024, terminators
// included) and counts beyond the wire's 32-bit fields are refused with 8
// before anything is sent. CreateSimpleFileWithBackingLocalFile,
// OpenSimpleFileWithBackingLocalFile, IsCleanShutdown and UpdateConfiguration
// are not offered remotely (106, nothing sent); HandleConnectionFinished does
// nothing (0).
//
// Errors: no exception leaves an operation (the storage API contract): a
// RemotingException becomes 50, another QorException its own code, another
// std::exception 10, anything else 9; the first three are logged when the
// library's logger is installed.
//
// Lifetime: the constructor opens the session (client service id 250) or
// throws what the transport throws (ArgumentException 8 for a host that does
// not resolve, RemotingException 50 for a failed connection or handshake); the
// destructor closes it, waiting for sockets still lent.
//
// Thread safety: operations may run on any number of threads at once, each
// exchange on its own socket; no lock is held here. Destruction only once no
// call is in progress.

#include "qor/IStorageApi.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QorRemoteClientCommon {

class QorConnection final : public QorApi::IStorageApi {
 public:
  using SessionId = QorRemoteCommon::OverNetworkStructures::SessionId;

  QorConnection(const char* host, int port, uint32_t connectionsCount);
  ~QorConnection() override;
  QorConnection(const QorConnection&) = delete;
  QorConnection& operator=(const QorConnection&) = delete;

  const SessionId& GetSessionId() const { return sessionId_; }

  // Sends StopInstance (header only) and reads the answer; its status is
  // ignored. Throws what the exchange throws.
  void StopInstance();

  uint64_t GetServiceVersion(QorDataStructs::ServiceVersion& version) override;
  uint64_t GetServiceInfo(QorDataStructs::ServiceInfo& info) override;
  uint64_t WriteUglyRawRecords(const WriteSession& session, const uint8_t* data, const UglyRecordMetadata* metadata, const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override;
  uint64_t WriteRawRecords(const WriteSession& session, const uint8_t* data, const RecordMetadata* metadata, const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) override;
  uint64_t ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data, std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t recordSize, ErrorVector& errors) override;
  uint64_t ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data, std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t recordSize, ErrorVector& errors) override;
  uint64_t DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session, ErrorVector& errors, uint32_t writeValue) override;
  uint64_t IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count, const WriteSession& session, ErrorVector& errors) override;
  uint64_t GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) override;
  uint64_t Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics, int32_t finalize) override;
  uint64_t ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize, const WriteSession& session, const uint8_t* parameters, ErrorVector& errors) override;
  uint64_t ForceCompaction() override;
  uint64_t MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) override;
  uint64_t PersistDedupeCache() override;
  uint64_t StartResizingBuiltInDedupeCache(uint64_t newSize) override;
  uint64_t GetResizeDedupeCacheProgress(ResizeProgress& progress) override;
  uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) override;
  uint64_t CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) override;
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) override;
  uint64_t OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t DeleteSimpleFile(const uint64_t& fileId) override;
  uint64_t CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override;
  uint64_t FlushSimpleFile(const uint64_t& fileId) override;
  uint64_t ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks, uint8_t* data) override;
  uint64_t ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) override;
  uint64_t WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks, const uint8_t* data) override;
  uint64_t WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, const uint8_t* data) override;
  uint64_t GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) override;
  uint64_t StartIntegrityCheck() override;
  uint64_t GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished, int32_t& result) override;
  uint64_t CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller, DedupedFileHandle& handle) override;
  uint64_t OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info, int32_t openMode) override;
  uint64_t FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override;
  uint64_t CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override;
  uint64_t WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data, const RecordDataLayout* layout, const RecordMetadata* metadata, uint64_t count, uint64_t transactionId, const DedupedFileHandle& target, uint64_t chunkCount, const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t blockSize, const uint8_t* encryptionKey) override;
  uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId, uint32_t value, const DedupedFileHandle& target, uint64_t chunkCount, const ChunkDescriptor* chunks, const WriteSession& session, ErrorVector& errors) override;
  uint64_t ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count, std::vector<RecordMetadata>& metadata, uint8_t* data, uint64_t& dataBytes, const DedupedFileHandle& target, uint64_t chunkCount, const ChunkDescriptor* chunks, ErrorVector& errors) override;
  uint64_t SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size) override;
  uint64_t CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent, const char* childName, DedupedFileHandle& child) override;
  uint64_t GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names, ErrorVector& errors, std::vector<DedupedFileInfo>& infos) override;
  uint64_t ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles, int32_t listDirectories, uint8_t recursive, uint64_t maxCount, uint64_t& startIndex, std::vector<DedupedFileSystemEntry>& entries) override;
  uint64_t DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names, ErrorVector& errors) override;
  uint64_t CreateDirectoryA(const WriteSession& session, const char* name) override;
  uint64_t DeleteDirectory(const WriteSession& session, const char* name) override;
  uint64_t LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType, const CallerInfo& caller) override;
  uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller) override;
  uint64_t HandleConnectionFinished(const QorDataStructs::Uuid& connectionId) override;
  uint64_t GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry, CustomMetadataBlock& metadata) override;
  uint64_t GetMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry, std::string& value) override;
  uint64_t SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session, const DedupedFileSystemEntry& entry) override;
  uint64_t DeleteMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry) override;
  uint64_t GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry, DedupedFileInfo& info) override;
  uint64_t GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) override;
  uint64_t Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry, const WriteSession& session) override;
  uint64_t SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) override;
  uint64_t ListEvents(uint64_t after, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) override;
  uint64_t CleanupRemoteResources() override;
  uint64_t IsCleanShutdown(uint8_t& clean) override;
  uint64_t UpdateConfiguration(const char* jsonConfiguration) override;

 private:
  SessionId sessionId_;
};

}  // namespace QorRemoteClientCommon
