/*
 * Calls arrive through the IStorageApi overrides, which hand the shared work to a few private
 * helpers. A record operation starts a fresh last_ through NoteRecords, adds its own arguments and
 * shapes its result vectors with Fill; a file operation builds a local FileCall with StartFile and
 * publishes it whole with EndFile. A test sets the public settings, drives the dispatcher, then
 * reads Calls(), LastRecordCall(), LastFileCall() or the public Last fields. Details are kept for
 * the latest record call and the latest file call alone, while the list of operation names grows
 * for the life of the object. mutex_ is not recursive, so it is held in short scopes that end
 * before a helper locks it again.
 */
#pragma once
// A storage API that serves the dispatcher's tests: every call is noted with
// its arguments and answers Result; the record operations fill their result
// holders as a server would, or leave them short (ShortResults) so that a test
// sees what the dispatcher sends then. The file operations note their
// arguments and answer Result with fixed out-values. Operations no test
// reaches answer 7.
//
// Thread safety: the notes are taken under a mutex; the settings are set
// before any call.

#include "qor/IStorageApi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace QorServerTest {

// Result is the answer of the overrides except HandleConnectionFinished, which has its own
// setting, and those that go through Unserved. No call changes Result. An error in Result does not
// stop out-values from being written, save in GetIntegrityCheckProgress, so a test can pair a
// failed call with filled results; UntouchedResults is what holds the filled vectors back.
class FakeStorageApi : public QorApi::IStorageApi {
 public:
  // What every call returns.
  uint64_t Result = QorDataStructs::QorNoError;
  // Result holders one element short of the request's count.
  bool ShortResults = false;
  // Result holders left as the call found them, as by a call that fails
  // before it gets to them.
  bool UntouchedResults = false;
  // What a read reports as read (its bytes are 0x5A).
  uint64_t ReadDataBytes = 0;
  // Copied whole into the caller's list by GetLogFilesDescriptionsList.
  std::vector<QorDataStructs::LogFileDescription> LogFiles;
  // Handed out from the front, up to the requested maximum. The `after` argument is noted but does
  // not filter, so a test puts here just what it expects back.
  std::vector<QorDataStructs::EventRecord> Events;
  // Kept apart from Result so that the end of a connection can fail while the other calls succeed,
  // or the other way round.
  uint64_t DisconnectResult = QorDataStructs::QorNoError;
  // Out-values of the file operations.
  uint64_t NewFileId = 0x5F1E;
  // Reported for whatever file id is asked about.
  uint64_t SimpleFileSize = 4242;
  // Given out by both CreateDedupedFile and CreateDedupedFileChild.
  DedupedFileHandle NewHandle{0x1234, 1};
  // Answers OpenDedupedFile and GetDedupedFileSystemEntryInfo, and is repeated once per name by
  // GetDedupedFilesInfo.
  DedupedFileInfo Info = DedupedFileInfo::Request(1, 65536, 77, 9);
  // Returned whole by ListDedupeFiles, whatever maximum or start index is asked for; its size is
  // what the start index advances by.
  std::vector<DedupedFileSystemEntry> Listing;
  std::string MetadataValue = "value";

  // The identity the deduped-file creation, open and entry-lock operations
  // take.
  using DedupedCaller = CallerInfo;

  // The last file call.
  struct FileCall {
    // StartFile makes a new FileCall for each operation, so a field that the operation does not
    // set holds its default here and not a leftover from the call before.
    std::string Operation;
    uint64_t FileId = 0;
    CallerInfo Caller;
    // Operations on deduped files that take a caller instead of a session get the Id and
    // RemoteEndpoint here copied from that caller. Simple-file operations leave it at its default.
    WriteSession Session;
    // The position of a simple read or write; for ListDedupeFiles, the start index as it came in.
    uint64_t Offset = 0;
    // The length of a simple read or write, the initial size of a new simple file, or the new size
    // given to SetDedupedFileSize. The chunked operations leave it 0, as their sizes are in
    // Chunks.
    uint64_t Size = 0;
    std::vector<QorCore::SimpleFileChunk> Chunks;
    // A copy of the bytes a write brought, so it stays valid after the caller's buffer is gone.
    // Reads leave it empty.
    std::vector<uint8_t> Data;
    // The file, child or directory name, depending on the operation.
    std::string Path;
    DedupedFileInfo Info;
    DedupedFileHandle Handle;
    // The open mode for OpenDedupedFile, the lock type for LockFileSystemEntry.
    int32_t Mode = 0;
    // The number of records in deduped-file reads, writes and key matches; the maximum number of
    // entries for ListDedupeFiles.
    uint64_t Count = 0;
    // The transaction id of a deduped-file write or key match. A read has none and notes 0.
    uint64_t Tag = 0;
    // The block size of a deduped-file read or write. MatchKeysIncRefsInDedupedFile has no block
    // size and notes its `value` argument here.
    uint32_t RecordSize = 0;
    std::vector<ChunkDescriptor> Descriptors;
    // Whether the descriptors (and the layout, when there is one) came with
    // their integer fields naturally aligned, as the services' reads of them
    // need.
    bool ArraysAligned = false;
    bool HasLayout = false;
    RecordDataLayout FirstLayout{};
    uint32_t FirstDataSize = 0;
    // The first byte of the first key; it stays 0 when the request has no keys, so check Count
    // before relying on it.
    uint8_t FirstKeyByte = 0;
    uint8_t Dedupe = 0;
    std::vector<uint8_t> PipelineKey;
    // Whether a deduped-file read got metadata and error vectors that already held one element per
    // record.
    bool PresizedResults = false;
    std::vector<DedupedFileName> Names;
    // The ListDedupeFiles switches in argument order: files, directories, recursive.
    std::array<int32_t, 3> Flags{};
    std::string Name;
    std::string Value;
    DedupedFileSystemEntry Entry;
    DedupedFileSystemEntry NewEntry;
    // Whether GetCustomMetadata got a block in which every byte was zero.
    bool Zeroed = false;
  };
  // Returns a copy made under the lock, so a later call cannot change what the test is looking at.
  FileCall LastFileCall() {
    std::lock_guard lock(mutex_);
    return lastFile_;
  }

  // The last record call.
  struct RecordCall {
    // NoteRecords resets the whole record at each call, so fields that an operation does not take
    // read as the defaults below.
    std::string Operation;
    WriteSession Session;
    uint64_t Count = 0;
    uint32_t RecordSize = 0;
    uint32_t DataSize = 0;
    uint8_t Dedupe = 0;
    // Set by MatchKeysNoDedupe alone.
    uint32_t WriteValue = 0;
    // True when a key array came with the call. False covers both a null array and an operation
    // that takes no keys.
    bool HasKeys = false;
    bool HasLayout = false;
    std::vector<uint8_t> Data;
    // The ids the request brought. Ids that a write or a match gives back are not noted here.
    std::vector<uint64_t> Ids;
    // The 32 bytes that ValidateRecords got as its parameters.
    std::vector<uint8_t> PipelineKey;
  };

  // Names in the order they were noted, with record, file and service operations mixed in one
  // list. It is never cleared, so a test that counts calls must allow for earlier ones.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  RecordCall LastRecordCall() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Starts at -1 so that a Flush with finalize 0 can be told from no Flush at all.
  int32_t LastFinalize = -1;
  // This field and those after it hold arguments that have no place in RecordCall or FileCall;
  // each keeps its value until the next call of the operation that sets it.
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
  // The metadata pointer is not read or noted. Both raw write operations share Write and differ in
  // the record only by the operation name, which is how a test tells that the dispatcher chose the
  // right one.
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
  // Read is a template over the metadata type, so this and ReadRawRecords run the same steps and
  // differ in the element type they fill.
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
    // Each record gets an error of its own while the call as a whole may still answer success, so
    // a test can see that the two travel separately.
    Fill(errors, count, QorDataStructs::QorNoRecord);
    return Result;
  }
  uint64_t ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                    const WriteSession& session, ErrorVector& errors) override {
    NoteRecords("ReadKeys", session, recordIds, count);
    RecordKey key;
    // Marks the first byte, so that returned keys can be recognised on the other side.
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
    // Match has to run first: it resets last_ through NoteRecords, so a record size or write value
    // stored before it would be wiped. It also takes the mutex itself, hence the lock only after
    // it returns.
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
    // A flush names no records, so it is noted with null ids and a count of 0. The statistics
    // argument is left as the caller passed it.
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
      // Reads exactly 32 bytes, so the caller must pass a non-null pointer to at least that many.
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
    // Only this field is set; the rest of the progress stays as the caller had it.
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
    // Unlike the other operations, an error here leaves all four out-values as the caller had
    // them, so a test can see what is sent when they were never filled.
    if (Result != QorDataStructs::QorNoError) return Result;
    total = 10;
    done = 10;
    finished = 1;
    // The outcome of the check itself, apart from the value this call returns: a query can succeed
    // and still report a non-zero outcome.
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
    // The name is derived from the request, so a test can follow it both ways: "a.log" comes back
    // as "deduped/a.log".
    dedupedFileName = "deduped/" + logFileName;
    return Note("SaveLogFileToDedupedFile");
  }
  uint64_t ListEvents(uint64_t after, uint64_t maxCount, std::vector<QorDataStructs::EventRecord>& events) override {
    LastAfter = after;
    LastMaxCount = maxCount;
    // The smaller of the two counts bounds the copy. With 5 events, a maximum of 2 gives the first
    // 2 and a maximum of 10 gives all 5. The comparison is made in 64 bits before the cast, so a
    // huge maximum cannot turn into a negative offset.
    events.assign(Events.begin(), Events.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(maxCount, Events.size())));
    return Note("ListEvents");
  }
  uint64_t CleanupRemoteResources() override { return Note("CleanupRemoteResources"); }

  // The file operations note their arguments in LastFileCall and answer
  // Result; their out-values are the settings below.
  uint64_t CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) override {
    FileCall call = StartFile("CreateSimpleFile");
    call.Caller = caller;
    call.Size = initialSize;
    fileId = NewFileId;
    return EndFile(call);
  }
  uint64_t CreateSimpleFileWithBackingLocalFile(uint64_t, const CallerInfo&, uint64_t&) override {
    return Unserved("CreateSimpleFileWithBackingLocalFile");
  }
  uint64_t OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override {
    // The caller goes by address because SimpleFile also serves operations that have none and pass
    // null.
    return SimpleFile("OpenSimpleFile", fileId, &caller);
  }
  uint64_t OpenSimpleFileWithBackingLocalFile(const uint64_t&, const CallerInfo&) override {
    return Unserved("OpenSimpleFileWithBackingLocalFile");
  }
  uint64_t DeleteSimpleFile(const uint64_t& fileId) override { return SimpleFile("DeleteSimpleFile", fileId, nullptr); }
  uint64_t CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) override {
    return SimpleFile("CloseSimpleFile", fileId, &caller);
  }
  uint64_t FlushSimpleFile(const uint64_t& fileId) override { return SimpleFile("FlushSimpleFile", fileId, nullptr); }
  uint64_t ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                 uint8_t* data) override {
    FileCall call = StartFile("ReadSimpleFileChunked");
    call.FileId = fileId;
    call.Chunks = chunks;
    uint64_t length = 0;
    // The chunks share one buffer, so its length is the sum of their sizes.
    for (const auto& chunk : chunks) length += chunk.Size;
    // Filling stops at the smaller of the setting and the buffer. For chunks of 100 and 50 bytes,
    // ReadDataBytes of 120 fills 120 bytes and 4096 fills 150. Bytes past the fill keep what the
    // caller had in them.
    if (data != nullptr) std::memset(data, 0x5A, static_cast<size_t>(std::min(ReadDataBytes, length)));
    return EndFile(call);
  }
  uint64_t ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) override {
    FileCall call = StartFile("ReadSimpleFile");
    call.FileId = fileId;
    call.Offset = position;
    call.Size = length;
    // The template argument is spelled out because the two values differ in type, 64 and 32 bits,
    // and std::min could not deduce a common one.
    if (data != nullptr) std::memset(data, 0x5A, static_cast<size_t>(std::min<uint64_t>(ReadDataBytes, length)));
    return EndFile(call);
  }
  uint64_t WriteSimpleFileChunked(const uint64_t& fileId, const std::vector<QorCore::SimpleFileChunk>& chunks,
                                  const uint8_t* data) override {
    FileCall call = StartFile("WriteSimpleFileChunked");
    call.FileId = fileId;
    call.Chunks = chunks;
    uint64_t length = 0;
    for (const auto& chunk : chunks) length += chunk.Size;
    // The chunks' bytes lie back to back in `data`, which must hold the sum of their sizes.
    call.Data.assign(data, data + length);
    return EndFile(call);
  }
  uint64_t WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, const uint8_t* data) override {
    FileCall call = StartFile("WriteSimpleFile");
    call.FileId = fileId;
    call.Offset = position;
    call.Size = length;
    call.Data.assign(data, data + length);
    return EndFile(call);
  }
  uint64_t GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) override {
    size = SimpleFileSize;
    return SimpleFile("GetSimpleFileSize", fileId, nullptr);
  }
  uint64_t CreateDedupedFile(const char* name, const DedupedFileInfo& request, const DedupedCaller& caller,
                             DedupedFileHandle& handle) override {
    FileCall call = StartFile("CreateDedupedFile");
    // Builds a string from the pointer, so the name must be non-null and end in a zero byte. The
    // same holds for the other operations that take a name as a character pointer.
    call.Path = name;
    call.Info = request;
    NoteCaller(call, caller);
    handle = NewHandle;
    return EndFile(call);
  }
  uint64_t OpenDedupedFile(const char* name, const DedupedCaller& caller, DedupedFileInfo& info,
                           int32_t openMode) override {
    FileCall call = StartFile("OpenDedupedFile");
    call.Path = name;
    call.Mode = openMode;
    NoteCaller(call, caller);
    info = Info;
    return EndFile(call);
  }
  uint64_t FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override {
    return DedupedFile("FlushDedupedFile", handle, session);
  }
  uint64_t CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) override {
    return DedupedFile("CloseDedupedFile", handle, session);
  }
  uint64_t WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data, const RecordDataLayout* layout,
                                     const RecordMetadata* metadata, uint64_t count, uint64_t transactionId,
                                     const DedupedFileHandle& target, uint64_t chunkCount,
                                     const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe,
                                     ErrorVector& errors, uint32_t blockSize, const uint8_t* encryptionKey) override {
    FileCall call = StartFile("WriteRawDataInDedupedFile");
    // Must come before the layout check below, which narrows the ArraysAligned value that NoteIo
    // sets here.
    NoteIo(call, session, target, count, transactionId, chunkCount, chunks, blockSize);
    call.Data.assign(data, data + dataSize);
    call.HasLayout = layout != nullptr;
    if (layout != nullptr) {
      // The flag stays true only if the descriptors passed and the layout's address is a multiple
      // of the alignment of a 32-bit integer. With an alignment of 4, a layout at 0x1000 passes,
      // while one at 0x1002 leaves 2 over and clears it.
      call.ArraysAligned = call.ArraysAligned && reinterpret_cast<uintptr_t>(layout) % alignof(uint32_t) == 0;
      // Copies bytes instead of assigning the struct, so a misaligned layout can be noted without
      // a typed read through its pointer. Only the first layout is kept.
      std::memcpy(&call.FirstLayout, layout, sizeof(RecordDataLayout));
    }
    // With a count of 0 the metadata array may be empty, so its first element is read only when
    // there is one.
    if (count != 0) call.FirstDataSize = metadata[0].DataSize;
    call.Dedupe = dedupe;
    // The key pointer must be non-null and lead to 32 readable bytes.
    call.PipelineKey.assign(encryptionKey, encryptionKey + 32);
    Fill(errors, count, QorDataStructs::QorRecordInPendingCache);
    return EndFile(call);
  }
  uint64_t MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId, uint32_t value,
                                         const DedupedFileHandle& target, uint64_t chunkCount,
                                         const ChunkDescriptor* chunks, const WriteSession& session,
                                         ErrorVector& errors) override {
    FileCall call = StartFile("MatchKeysIncRefsInDedupedFile");
    // The last argument lands in RecordSize, which is where a test finds `value`.
    NoteIo(call, session, target, count, transactionId, chunkCount, chunks, value);
    if (count != 0) call.FirstKeyByte = keys[0].Bytes[0];
    Fill(errors, count, QorDataStructs::QorNoRecord);
    return EndFile(call);
  }
  uint64_t ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                    std::vector<RecordMetadata>& metadata, uint8_t* data, uint64_t& dataBytes,
                                    const DedupedFileHandle& target, uint64_t chunkCount,
                                    const ChunkDescriptor* chunks, ErrorVector& errors) override {
    FileCall call = StartFile("ReadRawDataInDedupedFile");
    NoteIo(call, session, target, count, 0, chunkCount, chunks, blockSize);
    // Has to be taken before the Fill calls below, which resize both vectors and would hide how
    // they arrived.
    call.PresizedResults = metadata.size() == count && errors.size() == count;
    // The fill is held to the room of count times block size, but the reported number below is
    // not. With 2 blocks of 4096 and ReadDataBytes of 10000, 8192 bytes are written and 10000 are
    // reported.
    std::memset(data, 0x5A, static_cast<size_t>(std::min<uint64_t>(ReadDataBytes, count * blockSize)));
    dataBytes = ReadDataBytes;
    RecordMetadata entry{};
    entry.DataSize = 0x44;
    Fill(metadata, count, entry);
    Fill(errors, count, QorDataStructs::QorNoError);
    return EndFile(call);
  }
  uint64_t SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle, uint64_t size) override {
    FileCall call = StartFile("SetDedupedFileSize");
    call.Session = session;
    call.Handle = handle;
    call.Size = size;
    return EndFile(call);
  }
  uint64_t CreateDedupedFileChild(const DedupedCaller& caller, const DedupedFileHandle& parent, const char* childName,
                                  DedupedFileHandle& child) override {
    FileCall call = StartFile("CreateDedupedFileChild");
    NoteCaller(call, caller);
    call.Handle = parent;
    call.Path = childName;
    child = NewHandle;
    return EndFile(call);
  }
  uint64_t GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                               ErrorVector& errors, std::vector<DedupedFileInfo>& infos) override {
    FileCall call = StartFile("GetDedupedFilesInfo");
    call.Session = session;
    call.Names = names;
    // Each name gets an error and an info alike, so both vectors have the same length, also when
    // ShortResults takes one off each.
    Fill(errors, names.size(), QorDataStructs::QorNoRecord);
    Fill(infos, names.size(), Info);
    return EndFile(call);
  }
  uint64_t ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles,
                           int32_t listDirectories, uint8_t recursive, uint64_t maxCount, uint64_t& startIndex,
                           std::vector<DedupedFileSystemEntry>& entries) override {
    FileCall call = StartFile("ListDedupeFiles");
    call.Session = session;
    call.Path = directory;
    call.Flags = {listFiles, listDirectories, recursive};
    call.Count = maxCount;
    // Noted before the index is moved on below. A start of 10 with 3 entries in Listing is noted
    // as 10 and goes back as 13.
    call.Offset = startIndex;
    entries = Listing;
    startIndex += Listing.size();
    return EndFile(call);
  }
  uint64_t DeleteDedupedFiles(const WriteSession& session, const std::vector<DedupedFileName>& names,
                              ErrorVector& errors) override {
    FileCall call = StartFile("DeleteDedupedFiles");
    call.Session = session;
    call.Names = names;
    Fill(errors, names.size(), QorDataStructs::QorNoRecord);
    return EndFile(call);
  }
  uint64_t CreateDirectoryA(const WriteSession& session, const char* name) override {
    return Named("CreateDirectoryA", session, name);
  }
  uint64_t DeleteDirectory(const WriteSession& session, const char* name) override {
    return Named("DeleteDirectory", session, name);
  }
  uint64_t LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                               const DedupedCaller& caller) override {
    FileCall call = StartFile("LockFileSystemEntry");
    call.Entry = entry;
    call.Mode = lockType;
    NoteCaller(call, caller);
    return EndFile(call);
  }
  uint64_t UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const DedupedCaller& caller) override {
    FileCall call = StartFile("UnlockFileSystemEntry");
    call.Entry = entry;
    NoteCaller(call, caller);
    return EndFile(call);
  }
  uint64_t GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                             CustomMetadataBlock& metadata) override {
    FileCall call = StartFile("GetCustomMetadata");
    call.Session = session;
    call.Entry = entry;
    // Looks at the block byte by byte before anything is written to it; after the mark below the
    // answer would be false.
    call.Zeroed = std::all_of(reinterpret_cast<const uint8_t*>(&metadata),
                              reinterpret_cast<const uint8_t*>(&metadata) + sizeof(metadata),
                              [](uint8_t byte) { return byte == 0; });
    // The only byte written. Its place far into the block lets a test see that more than the
    // beginning is sent back.
    metadata.Entries[511].Key[0] = 'k';
    return EndFile(call);
  }
  uint64_t GetMetadataValue(const std::string& key, const WriteSession& session, const DedupedFileSystemEntry& entry,
                            std::string& value) override {
    FileCall call = StartFile("GetMetadataValue");
    call.Session = session;
    call.Entry = entry;
    call.Name = key;
    // The same value answers every key; the key asked for is in Name.
    value = MetadataValue;
    return EndFile(call);
  }
  uint64_t SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                            const DedupedFileSystemEntry& entry) override {
    FileCall call = StartFile("SetMetadataValue");
    call.Session = session;
    call.Entry = entry;
    call.Name = key;
    call.Value = value;
    return EndFile(call);
  }
  uint64_t DeleteMetadataValue(const std::string& key, const WriteSession& session,
                               const DedupedFileSystemEntry& entry) override {
    FileCall call = StartFile("DeleteMetadataValue");
    call.Session = session;
    call.Entry = entry;
    call.Name = key;
    return EndFile(call);
  }
  uint64_t GetDedupedFileSystemEntryInfo(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                         DedupedFileInfo& info) override {
    FileCall call = StartFile("GetDedupedFileSystemEntryInfo");
    call.Session = session;
    call.Entry = entry;
    info = Info;
    return EndFile(call);
  }
  uint64_t Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                  const WriteSession& session) override {
    FileCall call = StartFile("Rename");
    call.Session = session;
    call.Entry = oldEntry;
    call.NewEntry = newEntry;
    return EndFile(call);
  }
  uint64_t IsCleanShutdown(uint8_t&) override { return Unserved("IsCleanShutdown"); }
  uint64_t UpdateConfiguration(const char*) override { return Unserved("UpdateConfiguration"); }

 private:
  // Returns Result so that a simple override can note itself and answer in one statement.
  uint64_t Note(const std::string& operation) {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation);
    return Result;
  }
  // The name enters the call list at once, but the details are seen only after EndFile. In between
  // the record is local to the calling thread and is filled in without the lock.
  FileCall StartFile(const std::string& operation) {
    Note(operation);
    FileCall call;
    call.Operation = operation;
    return call;
  }
  uint64_t EndFile(const FileCall& call) {
    std::lock_guard lock(mutex_);
    // Replaces the whole record in one step, so a reader never gets a half-filled one. When calls
    // overlap, the one that ends last is the one kept.
    lastFile_ = call;
    return Result;
  }
  uint64_t SimpleFile(const std::string& operation, uint64_t fileId, const CallerInfo* caller) {
    FileCall call = StartFile(operation);
    call.FileId = fileId;
    if (caller != nullptr) call.Caller = *caller;
    return EndFile(call);
  }
  uint64_t DedupedFile(const std::string& operation, const DedupedFileHandle& handle, const WriteSession& session) {
    FileCall call = StartFile(operation);
    call.Handle = handle;
    call.Session = session;
    return EndFile(call);
  }
  uint64_t Named(const std::string& operation, const WriteSession& session, const char* name) {
    FileCall call = StartFile(operation);
    call.Session = session;
    call.Path = name;
    return EndFile(call);
  }
  void NoteCaller(FileCall& call, const WriteSession& session) { call.Session = session; }
  // Keeps the caller as given and mirrors its id and endpoint into the session, so a test can
  // check who called in the same place for operations with a session and those with a caller.
  void NoteCaller(FileCall& call, const CallerInfo& caller) {
    call.Caller = caller;
    call.Session.Id = caller.CallerId;
    call.Session.RemoteEndpoint = caller.RemoteEndpoint;
  }
  void NoteIo(FileCall& call, const WriteSession& session, const DedupedFileHandle& target, uint64_t count,
              uint64_t tag, uint64_t chunkCount, const ChunkDescriptor* chunks, uint32_t recordSize) {
    call.Session = session;
    call.Handle = target;
    call.Count = count;
    call.Tag = tag;
    call.RecordSize = recordSize;
    // Copies the descriptors, as the array belongs to the caller. `chunks` must lead to chunkCount
    // elements.
    call.Descriptors.assign(chunks, chunks + chunkCount);
    // Tests the address itself, not the contents. Where a 64-bit integer is aligned to 8, an array
    // at 0x1008 passes and one at 0x1004 does not.
    call.ArraysAligned = reinterpret_cast<uintptr_t>(chunks) % alignof(uint64_t) == 0;
  }
  // Answers a fixed error whatever Result says, so a dispatcher that reaches such an operation by
  // mistake shows up in the result as well as in the call list.
  uint64_t Unserved(const std::string& operation) {
    Note(operation);
    return QorDataStructs::QorInvalidOperation;
  }
  void NoteRecords(const std::string& operation, const WriteSession& session, const RecordId* recordIds,
                   uint64_t count) {
    std::lock_guard lock(mutex_);
    calls_.push_back(operation);
    // Clears what the previous call left. Operations with more to note must therefore add it after
    // this function returns, under a lock of their own.
    last_ = RecordCall{};
    last_.Operation = operation;
    last_.Session = session;
    last_.Count = count;
    // Null ids are allowed and leave Ids empty while Count still holds the request's count, as for
    // writes and key matches.
    for (uint64_t i = 0; recordIds != nullptr && i < count; ++i) last_.Ids.push_back(uint64_t{recordIds[i].Record});
  }
  // `count` copies of `value`, one fewer with ShortResults, none written with
  // UntouchedResults.
  template <typename T>
  void Fill(std::vector<T>& values, uint64_t count, const T& value) {
    if (UntouchedResults) return;
    // Replaces the old contents. A count of 3 gives 3 elements, or 2 with ShortResults. The check
    // for 0 keeps the unsigned subtraction from wrapping to a huge size, so an empty request gives
    // an empty vector either way.
    values.assign(ShortResults && count > 0 ? count - 1 : count, value);
  }
  uint64_t Write(const std::string& operation, const WriteSession& session, const uint8_t* data,
                 const RecordDataLayout* layout, std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                 uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
    // Passes null for the ids, as the vector given to a write is for results; the new ids are
    // filled in below.
    NoteRecords(operation, session, nullptr, count);
    {
      std::lock_guard lock(mutex_);
      // Reads dataSize bytes in all, not per record, so `data` must hold that many.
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
  // Works for any metadata type that has a DataSize member and can be value-initialised; the other
  // fields of each entry keep their initial values.
  template <typename Metadata>
  uint64_t Read(const std::string& operation, const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                std::vector<Metadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t recordSize,
                ErrorVector& errors) {
    NoteRecords(operation, session, recordIds, count);
    {
      std::lock_guard lock(mutex_);
      last_.RecordSize = recordSize;
    }
    // The product is computed in 64 bits because count is. `data` must have this much room.
    const uint64_t room = count * recordSize;
    std::memset(data, 0x5A, static_cast<size_t>(std::min(ReadDataBytes, room)));
    // Reports the setting as it stands, even when it is larger than the room that bounded the
    // fill.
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
    // Every key counts as found and gets the same id. The keys themselves are not read, only
    // whether the array is there.
    Fill(recordIds, count, RecordId{0x99});
    Fill(errors, count, QorDataStructs::QorNoError);
    return Result;
  }

  // Guards the three members below. The settings are outside it and must not change while calls
  // are running.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  RecordCall last_;
  FileCall lastFile_;
};

}  // namespace QorServerTest
