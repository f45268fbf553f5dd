/*
 * Stands in for the storage service by copying selected arguments into public fields, writing
 * fixed or patterned out-values and ending each operation in Finish. The private helpers carry the
 * shared steps: NoteContext and NoteRecords take the inputs, Fill and FillCodes size and stamp the
 * out-vectors, and Finish logs the name and runs Behaviour. Because Finish comes last, inputs and
 * out-values are in place even when Behaviour returns an error or throws. The fields are shared by
 * all operations and are not reset between calls, so a field the last operation doesn't set still
 * holds an earlier call's value.
 */
#pragma once
// A storage API handle for the flat API's tests: every operation notes its
// name and the arguments the tests look at, fills its out-vectors with
// `Produced` elements of the byte 0xA5 (or per-record codes 5), and then does
// what `Behaviour` says: return a code, or throw.
//
// Thread safety: none; one test thread.

#include "qor/IStorageApi.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace FlatApiTest {

// A copy of a field of a packed record, for gtest's comparisons: they bind
// references, and a reference to a packed field may be misaligned.
template <typename T>
T Copy(T value) {
  // The argument was read out of the packed field into an ordinary, aligned parameter, so the
  // returned temporary can be bound to a reference.
  return value;
}

// Set Behaviour, Produced and TextResult before the call, then read the recorded fields after it.
// In the overrides, a parameter left unnamed is neither recorded nor written, so an out-value
// among them keeps what the caller had put there.
class RecordingStorageApi : public QorApi::IStorageApi {
 public:
  // Run after the out-values were filled; its result is the operation's.
  std::function<uint64_t()> Behaviour = [] { return uint64_t{0}; };
  // Elements left in every out-vector; the call's count when unset.
  std::optional<uint64_t> Produced;
  // What GetMetadataValue and SaveLogFileToDedupedFile return as text.
  std::string TextResult;

  // Operation names in call order, only ever appended to here. An operation whose Behaviour throws
  // is still listed, since the name is pushed first.
  std::vector<std::string> Calls;
  // The 44-byte write session or the 60-byte caller record of the last call
  // that took one.
  std::vector<uint8_t> Context;
  // The record count of a per-record operation, or else a size: the new cache size, a simple
  // file's initial size or the size set on a deduped file.
  uint64_t Count = 0;
  // The record or block size, the `value` of MatchKeysIncRefsInDedupedFile, or Flush's finalize
  // flag. Per-record operations that have no such argument store 0, which clears what an earlier
  // call left.
  uint32_t Option = 0;
  // Set from dataSize by the raw record writes and from length by ReadSimpleFile and
  // WriteSimpleFile.
  uint32_t DataSize = 0;
  int32_t OpenMode = 0;
  // The address exactly as passed, by ValidateRecords or WriteRawDataInDedupedFile, so a null
  // pointer can be told from a real one.
  const uint8_t* Parameters = nullptr;
  // The 32 bytes found at Parameters during the call, copied so they can be checked after the
  // caller's buffer is gone. Empty when the pointer was null.
  std::vector<uint8_t> ParameterBytes;
  // Leading bytes of the request given to CreateDedupedFile.
  std::vector<uint8_t> Info;
  // The last file, directory or log file name, or the JSON given to UpdateConfiguration. The
  // operations that take a C string need a non-null one, as std::string can't be assigned from
  // null.
  std::string Text;
  std::string Key;
  std::string Value;
  // Copied by the custom metadata and metadata value operations only; locking, unlocking, Rename
  // and GetDedupedFileSystemEntryInfo leave it alone.
  QorDataStructs::DedupedFileSystemEntry Entry;
  // How many names GetDedupedFilesInfo or DeleteDedupedFiles received; these two don't touch
  // Count.
  size_t NamesCount = 0;
  std::vector<QorCore::SimpleFileChunk> Chunks;
  // The id passed in by the caller. Ids handed out by the two create operations are not stored
  // here.
  uint64_t FileId = 0;
  // The handle passed in: the file worked on, or the parent in CreateDedupedFileChild. Handles
  // given out by the create operations are not stored.
  QorDataStructs::DedupedFileHandle Handle{};
  // Address of the caller's structure in MigrateDedupeCache or GetCustomMetadata. It is kept for
  // comparing identity; it may dangle once the caller's object is gone.
  const void* Buffer = nullptr;

  uint64_t GetServiceVersion(QorDataStructs::ServiceVersion& version) override {
    version.Version = 7;
    return Finish("GetServiceVersion");
  }
  uint64_t GetServiceInfo(QorDataStructs::ServiceInfo&) override { return Finish("GetServiceInfo"); }
  // The ids and the error codes get the same length, the count or Produced, and the source data is
  // never read.
  uint64_t WriteUglyRawRecords(const WriteSession& session, const uint8_t*, const UglyRecordMetadata*,
                               const RecordDataLayout*, std::vector<RecordId>& recordIds, uint64_t count,
                               uint32_t dataSize, uint8_t, ErrorVector& errors, uint32_t recordSize) override {
    NoteRecords(session, count, recordSize);
    DataSize = dataSize;
    Fill(recordIds, count);
    FillCodes(errors, count);
    return Finish("WriteUglyRawRecords");
  }
  uint64_t WriteRawRecords(const WriteSession& session, const uint8_t*, const RecordMetadata*, const RecordDataLayout*,
                           std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize, uint8_t,
                           ErrorVector& errors, uint32_t recordSize) override {
    NoteRecords(session, count, recordSize);
    DataSize = dataSize;
    Fill(recordIds, count);
    FillCodes(errors, count);
    return Finish("WriteRawRecords");
  }
  uint64_t ReadUglyRawRecords(const WriteSession& session, const RecordId*, uint8_t*,
                              std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                              uint32_t recordSize, ErrorVector& errors) override {
    NoteRecords(session, count, recordSize);
    Fill(metadata, count);
    FillCodes(errors, count);
    // Just above the 32-bit range: 4294967313 in full, but 17 if some step on the way out narrows
    // it to 32 bits.
    dataBytes = (uint64_t{1} << 32) + 17;
    return Finish("ReadUglyRawRecords");
  }
  uint64_t ReadRawRecords(const WriteSession& session, const RecordId*, uint8_t*, std::vector<RecordMetadata>& metadata,
                          uint64_t& dataBytes, uint64_t count, uint32_t recordSize, ErrorVector& errors) override {
    NoteRecords(session, count, recordSize);
    Fill(metadata, count);
    FillCodes(errors, count);
    // A fixed total that doesn't depend on count or recordSize. The data buffer itself is not
    // written.
    dataBytes = 300;
    return Finish("ReadRawRecords");
  }
  uint64_t DeleteRecords(const RecordId*, uint64_t count, const WriteSession& session, ErrorVector& errors) override {
    // There is no record size in this operation, so Option becomes 0.
    NoteRecords(session, count, 0);
    FillCodes(errors, count);
    return Finish("DeleteRecords");
  }
  uint64_t ReadKeys(const RecordId*, std::vector<RecordKey>& keys, uint64_t count, const WriteSession& session,
                    ErrorVector& errors) override {
    NoteRecords(session, count, 0);
    Fill(keys, count);
    FillCodes(errors, count);
    return Finish("ReadKeys");
  }
  uint64_t ReadMetadata(const RecordId*, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                        const WriteSession& session, ErrorVector& errors) override {
    NoteRecords(session, count, 0);
    Fill(metadata, count);
    FillCodes(errors, count);
    return Finish("ReadMetadata");
  }
  uint64_t MatchKeys(const RecordKey*, std::vector<RecordId>& recordIds, uint64_t count, const WriteSession& session,
                     ErrorVector& errors) override {
    NoteRecords(session, count, 0);
    Fill(recordIds, count);
    FillCodes(errors, count);
    return Finish("MatchKeys");
  }
  uint64_t MatchKeysIncrementRefs(const RecordKey*, std::vector<RecordId>& recordIds, uint64_t count,
                                  const WriteSession& session, ErrorVector& errors) override {
    NoteRecords(session, count, 0);
    Fill(recordIds, count);
    FillCodes(errors, count);
    return Finish("MatchKeysIncrementRefs");
  }
  // recordSize ends up in Option; the trailing uint32_t is dropped.
  uint64_t MatchKeysNoDedupe(const RecordKey*, std::vector<RecordId>& recordIds, uint64_t count, uint32_t recordSize,
                             const WriteSession& session, ErrorVector& errors, uint32_t) override {
    NoteRecords(session, count, recordSize);
    Fill(recordIds, count);
    FillCodes(errors, count);
    return Finish("MatchKeysNoDedupe");
  }
  uint64_t IncrementRefs(const RecordId*, const RecordKey*, uint64_t count, const WriteSession& session,
                         ErrorVector& errors) override {
    NoteRecords(session, count, 0);
    FillCodes(errors, count);
    return Finish("IncrementRefs");
  }
  uint64_t GetStatistics(QorMisc::StatisticsSnapshot&, QorMisc::SpaceInfo&) override { return Finish("GetStatistics"); }
  uint64_t Flush(const WriteSession& session, QorDataStructs::WriteSessionStats&, int32_t finalize) override {
    NoteContext(session);
    // The signed flag keeps its bit pattern: 1 stays 1, while -1 would show up as 4294967295.
    Option = static_cast<uint32_t>(finalize);
    return Finish("Flush");
  }
  uint64_t ValidateRecords(const RecordId*, uint64_t count, uint32_t recordSize, const WriteSession& session,
                           const uint8_t* parameters, ErrorVector& errors) override {
    NoteRecords(session, count, recordSize);
    Parameters = parameters;
    // A null pointer gives the empty range [null, null) and so an empty vector; otherwise 32 bytes
    // are read, which the caller must provide.
    ParameterBytes.assign(parameters, parameters == nullptr ? parameters : parameters + 32);
    FillCodes(errors, count);
    return Finish("ValidateRecords");
  }
  uint64_t ForceCompaction() override { return Finish("ForceCompaction"); }
  uint64_t MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest& request) override {
    // Only the address is taken, which shows whether the caller's own structure arrived rather
    // than a copy of it.
    Buffer = &request;
    return Finish("MigrateDedupeCache");
  }
  uint64_t PersistDedupeCache() override { return Finish("PersistDedupeCache"); }
  uint64_t StartResizingBuiltInDedupeCache(uint64_t newSize) override {
    Count = newSize;
    return Finish("StartResizingBuiltInDedupeCache");
  }
  uint64_t GetResizeDedupeCacheProgress(ResizeProgress&) override { return Finish("GetResizeDedupeCacheProgress"); }
  uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties&) override {
    return Finish("GetDedupeCacheProperties");
  }
  uint64_t CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) override {
    NoteContext(caller);
    Count = initialSize;
    // Differs from the 78 of the variant with a backing local file, so the returned id also tells
    // which of the two ran.
    fileId = 77;
    return Finish("CreateSimpleFile");
  }
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                uint64_t& fileId) override {
    NoteContext(caller);
    Count = initialSize;
    fileId = 78;
    return Finish("CreateSimpleFileWithBackingLocalFile");
  }
  uint64_t OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override {
    NoteContext(caller);
    FileId = fileId;
    return Finish("OpenSimpleFile");
  }
  uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller) override {
    NoteContext(caller);
    FileId = fileId;
    return Finish("OpenSimpleFileWithBackingLocalFile");
  }
  uint64_t DeleteSimpleFile(const uint64_t& fileId) override {
    FileId = fileId;
    return Finish("DeleteSimpleFile");
  }
  uint64_t CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override {
    NoteContext(caller);
    FileId = fileId;
    return Finish("CloseSimpleFile");
  }
  uint64_t FlushSimpleFile(const uint64_t& fileId) override {
    FileId = fileId;
    return Finish("FlushSimpleFile");
  }
  // The chunk list is copied and outlives the call. Nothing is written to the data buffer, so the
  // caller's bytes stay as they were.
  uint64_t ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                 uint8_t*) override {
    FileId = fileId;
    Chunks = chunks;
    return Finish("ReadSimpleFileChunked");
  }
  // Of the position and length pair only the length is kept, in DataSize.
  uint64_t ReadSimpleFile(const uint64_t& fileId, uint64_t, uint32_t length, uint8_t*) override {
    FileId = fileId;
    DataSize = length;
    return Finish("ReadSimpleFile");
  }
  uint64_t WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                  const uint8_t*) override {
    FileId = fileId;
    Chunks = chunks;
    return Finish("WriteSimpleFileChunked");
  }
  uint64_t WriteSimpleFile(const uint64_t& fileId, uint64_t, uint32_t length, const uint8_t*) override {
    FileId = fileId;
    DataSize = length;
    return Finish("WriteSimpleFile");
  }
  uint64_t GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) override {
    FileId = fileId;
    // The same size for every id, with no link to the initial size given at creation.
    size = 4096;
    return Finish("GetSimpleFileSize");
  }
  uint64_t StartIntegrityCheck() override { return Finish("StartIntegrityCheck"); }
  uint64_t GetIntegrityCheckProgress(uint64_t&, uint64_t&, uint8_t&, int32_t&) override {
    return Finish("GetIntegrityCheckProgress");
  }
  uint64_t CreateDedupedFile(const char* name, const DedupedFileInfo& request, const CallerInfo& caller,
                             DedupedFileHandle& handle) override {
    NoteContext(caller);
    Text = name;
    // Takes the first 68 bytes as raw memory, so the structure must be at least that long and a
    // layout change shows up as different bytes.
    Info.assign(reinterpret_cast<const uint8_t*>(&request), reinterpret_cast<const uint8_t*>(&request) + 68);
    // CreateDedupedFileChild hands out {6, 1} instead, which keeps the two results apart.
    handle = {5, 1};
    return Finish("CreateDedupedFile");
  }
  uint64_t OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                           int32_t openMode) override {
    NoteContext(caller);
    Text = name;
    OpenMode = openMode;
    // The only field written; the rest of info stays as the caller passed it.
    info.FileId = 31;
    return Finish("OpenDedupedFile");
  }
  uint64_t FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override {
    NoteContext(session);
    Handle = handle;
    return Finish("FlushDedupedFile");
  }
  uint64_t CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override {
    NoteContext(session);
    Handle = handle;
    return Finish("CloseDedupedFile");
  }
  uint64_t WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t*, const RecordDataLayout*,
                                     const RecordMetadata*, uint64_t count, uint64_t, const DedupedFileHandle& target,
                                     uint64_t, const ChunkDescriptor*, uint32_t dataSize, uint8_t,
                                     ErrorVector& errors, uint32_t blockSize, const uint8_t* encryptionKey) override {
    NoteRecords(session, count, blockSize);
    DataSize = dataSize;
    Handle = target;
    Parameters = encryptionKey;
    // Same null rule as in ValidateRecords: no key leaves ParameterBytes empty, and a key must
    // have 32 readable bytes.
    ParameterBytes.assign(encryptionKey, encryptionKey == nullptr ? encryptionKey : encryptionKey + 32);
    FillCodes(errors, count);
    return Finish("WriteRawDataInDedupedFile");
  }
  uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey*, uint64_t count, uint64_t, uint32_t value,
                                         const DedupedFileHandle& target, uint64_t, const ChunkDescriptor*,
                                         const WriteSession& session, ErrorVector& errors) override {
    // `value` travels in the option slot, so it is read back from Option.
    NoteRecords(session, count, value);
    Handle = target;
    FillCodes(errors, count);
    return Finish("MatchKeysIncRefsInDedupedFile");
  }
  uint64_t ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                    std::vector<RecordMetadata>& metadata, uint8_t*, uint64_t& dataBytes,
                                    const DedupedFileHandle& target, uint64_t, const ChunkDescriptor*,
                                    ErrorVector& errors) override {
    NoteRecords(session, count, blockSize);
    Handle = target;
    Fill(metadata, count);
    FillCodes(errors, count);
    // Distinct from the 300 of ReadRawRecords, so a total can be traced to the read that gave it.
    dataBytes = 12;
    return Finish("ReadRawDataInDedupedFile");
  }
  uint64_t SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size) override {
    NoteContext(session);
    Handle = handle;
    Count = size;
    return Finish("SetDedupedFileSize");
  }
  uint64_t CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent, const char* childName,
                                  DedupedFileHandle& child) override {
    NoteContext(caller);
    Handle = parent;
    Text = childName;
    child = {6, 1};
    return Finish("CreateDedupedFileChild");
  }
  uint64_t GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                               ErrorVector& errors, std::vector<DedupedFileInfo>& infos) override {
    NoteContext(session);
    NamesCount = names.size();
    // With Produced unset there is one info and one code per name. Setting it changes both lengths
    // together, which lets the answer disagree with the number of names asked for.
    Fill(infos, names.size());
    FillCodes(errors, names.size());
    return Finish("GetDedupedFilesInfo");
  }
  uint64_t ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t, int32_t, uint8_t,
                           uint64_t maxCount, uint64_t& startIndex, std::vector<DedupedFileSystemEntry>& entries) override {
    NoteContext(session);
    Text = directory;
    // At most three entries by default: maxCount 10 gives 3 and maxCount 2 gives 2. Produced
    // overrides the cap as well, so 5 gives 5 entries even when maxCount is 2. The explicit
    // uint64_t is needed because the literal 3 is an int.
    Fill(entries, std::min<uint64_t>(maxCount, 3));
    // Advances from the caller's value rather than replacing it: a start of 4 with 3 entries
    // becomes 7. It must follow Fill, which decides the size.
    startIndex += entries.size();
    return Finish("ListDedupeFiles");
  }
  uint64_t DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                              ErrorVector& errors) override {
    NoteContext(session);
    NamesCount = names.size();
    FillCodes(errors, names.size());
    return Finish("DeleteDedupedFiles");
  }
  uint64_t CreateDirectoryA(const WriteSession& session, const char* name) override {
    NoteContext(session);
    Text = name;
    return Finish("CreateDirectoryA");
  }
  uint64_t DeleteDirectory(const WriteSession& session, const char* name) override {
    NoteContext(session);
    Text = name;
    return Finish("DeleteDirectory");
  }
  // Only the name is logged; the entry, the mode and the caller record leave no trace in the
  // fields.
  uint64_t LockFileSystemEntry(const DedupedFileSystemEntry&, int32_t, const CallerInfo&) override {
    return Finish("LockFileSystemEntry");
  }
  uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry&, const CallerInfo&) override {
    return Finish("UnlockFileSystemEntry");
  }
  uint64_t HandleConnectionFinished(const QorDataStructs::Uuid&) override { return Finish("HandleConnectionFinished"); }
  uint64_t GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                             CustomMetadataBlock& metadata) override {
    NoteContext(session);
    Entry = entry;
    // The block is not filled; its address shows which buffer was passed down.
    Buffer = &metadata;
    return Finish("GetCustomMetadata");
  }
  uint64_t GetMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry,
                            std::string& value) override {
    NoteContext(session);
    Key = key;
    Entry = entry;
    // Written before Finish, so the text is there even when Behaviour reports a failure.
    value = TextResult;
    return Finish("GetMetadataValue");
  }
  uint64_t SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                            const DedupedFileSystemEntry& entry) override {
    NoteContext(session);
    Key = key;
    Value = value;
    Entry = entry;
    return Finish("SetMetadataValue");
  }
  uint64_t DeleteMetadataValue(const std::string& key, const WriteSession& session,
                               const DedupedFileSystemEntry& entry) override {
    NoteContext(session);
    Key = key;
    Entry = entry;
    return Finish("DeleteMetadataValue");
  }
  uint64_t GetDedupedFileSystemEntryInfo(const WriteSession&, const DedupedFileSystemEntry&, DedupedFileInfo&) override {
    return Finish("GetDedupedFileSystemEntryInfo");
  }
  uint64_t GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) override {
    descriptions.clear();
    // Always five entries, whatever Produced says, from ("log0", 10, 0) to ("log4", 14, 4). They
    // are built through Make instead of being stamped with the fill byte, so each one can be told
    // from the others.
    for (int i = 0; i < 5; ++i) descriptions.push_back(QorDataStructs::LogFileDescription::Make("log" + std::to_string(i), 10u + i, i));
    return Finish("GetLogFilesDescriptionsList");
  }
  uint64_t Rename(const DedupedFileSystemEntry&, const DedupedFileSystemEntry&, const WriteSession&) override {
    return Finish("Rename");
  }
  uint64_t SaveLogFileToDedupedFile(const std::string& logFileName, std::string& dedupedFileName) override {
    Text = logFileName;
    dedupedFileName = TextResult;
    return Finish("SaveLogFileToDedupedFile");
  }
  uint64_t ListEvents(uint64_t, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) override {
    // Unlike ListDedupeFiles there is no cap: maxCount 10 gives 10 events unless Produced is set.
    Fill(events, Produced.value_or(maxCount));
    return Finish("ListEvents");
  }
  uint64_t CleanupRemoteResources() override { return Finish("CleanupRemoteResources"); }
  uint64_t IsCleanShutdown(uint8_t& clean) override {
    clean = 1;
    return Finish("IsCleanShutdown");
  }
  uint64_t UpdateConfiguration(const char* jsonConfiguration) override {
    Text = jsonConfiguration;
    return Finish("UpdateConfiguration");
  }

 private:
  // Must be the last step of an operation, because Behaviour may throw and nothing after it would
  // run. An exception passes straight through to the caller.
  uint64_t Finish(const char* name) {
    Calls.push_back(name);
    return Behaviour();
  }
  // Copies sizeof(record) raw bytes, replacing the previous context, so the length of Context
  // tells a write session from a caller record.
  template <typename Record>
  void NoteContext(const Record& record) {
    Context.assign(reinterpret_cast<const uint8_t*>(&record), reinterpret_cast<const uint8_t*>(&record) + sizeof(record));
  }
  // The common start of the per-record operations; `option` is whatever 32-bit argument the
  // operation has, or 0.
  void NoteRecords(const WriteSession& session, uint64_t count, uint32_t option) {
    NoteContext(session);
    Count = count;
    Option = option;
  }
  // T must be a plain byte-copyable type, since its objects are overwritten as raw memory. Old
  // elements are stamped too, so a 32-bit field reads 0xA5A5A5A5 whatever the vector held before.
  template <typename T>
  void Fill(std::vector<T>& values, uint64_t count) {
    // Produced wins over count even when it is 0, which leaves the vector empty. A length the
    // vector can't hold throws here, before Finish has logged the call.
    values.resize(static_cast<size_t>(Produced.value_or(count)));
    // An empty vector may return null from data(), and memset must not be given null even for zero
    // bytes.
    if (!values.empty()) std::memset(static_cast<void*>(values.data()), 0xA5, values.size() * sizeof(T));
  }
  // Replaces the old contents and follows the same length rule as Fill, so codes and records stay
  // equally long when both get the same count.
  void FillCodes(ErrorVector& codes, uint64_t count) {
    codes.assign(static_cast<size_t>(Produced.value_or(count)), QorDataStructs::QorRecordInPendingCache);
  }
};

}  // namespace FlatApiTest
