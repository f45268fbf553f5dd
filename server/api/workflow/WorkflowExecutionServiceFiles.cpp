// The file operations of the workflow facade: simple files, deduped files,
// directories, entry locks, custom metadata and log files. Simple files go to
// the simple file service, named by the paths of their ids; deduped files,
// directories, locks and metadata to the deduped file service (a server
// started without one answers 7 naming what is not available). Deduped-file
// operations log their failures under "WorkflowExecutionService", the tree
// and metadata operations under "DedupedFileService". Log files are listed
// and archived by a LogFileRetriever made for the call.
#include "server/api/workflow/WorkflowExecutionService.h"

#include "server/api/workflow/WorkflowOperationGuard.h"
#include "server/datastores/records/FillErrorBuffer.h"
#include "server/dedupedfiles/logs/LogFileRetriever.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/files/IFile.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/simplefiles/service/ISimpleFileService.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <set>

namespace QorCore {

// --- Simple files --------------------------------------------------------------

namespace {

// The simple file service is optional, and going through this accessor turns a missing one into an
// exception instead of a null dereference. Callers either use it inside a guarded body or let the
// exception travel on to the server object.
ISimpleFileService& WesSimpleFiles(const WorkflowServices& services) {
  return WesRequire(services.SimpleFiles, kWesSimpleFiles);
}

// offset + length, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> WesEnd(uint64_t offset, uint64_t length) {
  // The test subtracts instead of adding, because the sum itself would wrap. With an offset 10
  // below the 64-bit maximum, a length of 10 still fits and a length of 11 gives nothing.
  if (length > std::numeric_limits<uint64_t>::max() - offset) return std::nullopt;
  return offset + length;
}

// The retriever is asked anew on each call, so the figures describe the moment of the check and
// reserve nothing for the operation that follows.
QorMisc::SpaceInfo WesSpace(const WorkflowServices& services) {
  QorMisc::SpaceInfo space;
  services.Space.GetSpaceInfo(space);
  return space;
}

// Bytes to read or write need a buffer: without one the call is refused with 8
// before the file is touched, rather than failing in the file system as if
// the storage were at fault. No bytes need none.
bool WesSimpleFileBuffer(const char* operation, const void* data, bool anyBytes,
                         IWorkflowExecutionService::ErrorSlot error) {
  if (data != nullptr || !anyBytes) return true;
  QOR_LOG(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Info,
          "%s refused: bytes without a buffer", operation);
  *error = QorDataStructs::QorInvalidParameter;
  return false;
}

// Chunks that are all of size zero count as no bytes, as does an empty list, so either may come
// with a null buffer.
bool WesAnyBytes(const std::vector<SimpleFileChunk>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const SimpleFileChunk& chunk) { return chunk.Size != 0; });
}

// The index bytes of a deduped file whose last position is below `positions`.
uint64_t WesIndexBytes(uint64_t positions) {
  // Each position takes 8 bytes, so 1000 positions give 8000. A product that does not fit is held
  // at the maximum; if it wrapped, a huge request could look small and pass the growth check.
  return positions > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : positions * 8;
}

}  // namespace

// An absent end means that the caller's arithmetic overflowed, and it is refused like an end that
// is too large. An end exactly at the maximum is accepted. The error slot is written only on
// refusal, so a caller that gets false returns at once with the code already set.
bool WorkflowExecutionService::CheckFileEnd(const char* operation, std::optional<uint64_t> end, ErrorSlot error) {
  // The configuration is fetched for each check, so the limit is the one in force at the time of
  // the call.
  const uint64_t maximum = services_.Configuration.GetConfiguration()->GetMaxFileSize();
  if (end && *end <= maximum) return true;
  QOR_LOG(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Info,
          "%s refused: the file would end past the maximum file size of %llu bytes", operation, maximum);
  *error = QorDataStructs::QorInvalidParameter;
  return false;
}

// A free figure of 0 switches the check off instead of refusing everything. Otherwise growth may
// use up the free space exactly: with 100 bytes free, 100 pass and 101 are refused with the
// no-space code.
bool WorkflowExecutionService::CheckFileGrowth(const char* operation, uint64_t growth, uint64_t free, ErrorSlot error) {
  if (free == 0 || growth <= free) return true;
  QOR_LOG(QorLogger::LogService::WorkflowExecutionService, QorLogger::LogSeverity::Info,
          "%s refused: %llu bytes do not fit in the %llu bytes free", operation, growth, free);
  *error = QorDataStructs::QorNoFreeSpace;
  return false;
}

void WorkflowExecutionService::CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId,
                                                ErrorSlot error) {
  // 0 names no file: what a caller finds after any failure.
  fileId = 0;
  // The checks run from the general to the particular, and each sets the error slot before it
  // returns false. Nothing has been created at that point, so there is nothing to undo.
  if (!CheckFreeSpace(error)) return;
  if (!CheckFileEnd("CreateSimpleFile", initialSize, error)) return;
  // A new file starts from nothing, so its whole initial size counts as growth.
  if (!CheckFileGrowth("CreateSimpleFile", initialSize, WesSpace(services_).SimpleFilesFree, error)) return;
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFile", error,
                [&] { fileId = WesSimpleFiles(services_).CreateSimpleFile(initialSize, caller); });
}

void WorkflowExecutionService::CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller,
                                                                    uint64_t& fileId, ErrorSlot error) {
  // The id is cleared first and the same three checks follow as in CreateSimpleFile, with this
  // operation's name in the log. A change to the admission rules of one belongs in the other too.
  fileId = 0;
  if (!CheckFreeSpace(error)) return;
  if (!CheckFileEnd("CreateSimpleFileWithBackingLocalFile", initialSize, error)) return;
  if (!CheckFileGrowth("CreateSimpleFileWithBackingLocalFile", initialSize, WesSpace(services_).SimpleFilesFree,
                       error)) {
    return;
  }
  WesRunGuarded(WesFailureKind::SimpleFile, "CreateSimpleFileWithBackingLocalFile", error,
                [&] { fileId = WesSimpleFiles(services_).CreateSimpleFileWithBackingLocalFile(initialSize, caller); });
}

void WorkflowExecutionService::OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    // The service works on paths, so the id is resolved first. Both steps are inside the guarded
    // body, which means an id that cannot be resolved is reported as a failure of the open.
    simpleFiles.OpenSimpleFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

void WorkflowExecutionService::OpenSimpleFileWithBackingLocalFile(const uint64_t& fileId, const CallerInfo& caller,
                                                                  ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "OpenSimpleFileWithBackingLocalFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    simpleFiles.OpenSimpleFileWithBackingLocalFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

// No caller is passed on: the deletion is requested by path alone, so any rule about files still
// open has to be kept by the service.
void WorkflowExecutionService::DeleteSimpleFile(const uint64_t& fileId, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "DeleteSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    simpleFiles.DeleteSimpleFile(simpleFiles.GetSimpleFilePath(fileId));
  });
}

void WorkflowExecutionService::CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "CloseSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    // The caller goes along with the path, as it did on opening, so the service can tell whose
    // open is being closed.
    simpleFiles.CloseSimpleFile(simpleFiles.GetSimpleFilePath(fileId), caller);
  });
}

void WorkflowExecutionService::FlushSimpleFile(const uint64_t& fileId, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::SimpleFile, "FlushSimpleFile", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    simpleFiles.FlushSimpleFile(simpleFiles.GetSimpleFilePath(fileId));
  });
}

// Reads and writes report the service's code in their result; what escapes
// (no service, the queue stopping) reaches the server object, which turns it
// into the code.
void WorkflowExecutionService::ReadSimpleFileChunked(const uint64_t& fileId, const std::vector<SimpleFileChunk>& chunks,
                                                     uint8_t* data, ErrorSlot error) {
  // The buffer is checked before the service is looked up, so a bad buffer gets its own code even
  // on a server without simple files.
  if (!WesSimpleFileBuffer("ReadSimpleFileChunked", data, WesAnyBytes(chunks), error)) return;
  auto& simpleFiles = WesSimpleFiles(services_);
  // The item is given the caller's pointer and no buffer is made here, so the caller must provide
  // room for the chunks it asks for. The outcome is taken from the result before this method
  // returns.
  const auto item = services_.WorkItems.CreateSimpleFileRead(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), chunks);
  *error = simpleFiles.DoReadSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data,
                                              ErrorSlot error) {
  if (!WesSimpleFileBuffer("ReadSimpleFile", data, length != 0, error)) return;
  auto& simpleFiles = WesSimpleFiles(services_);
  // The position counts from the start of the file, which the origin argument states explicitly.
  // The chunked form passes no origin, since its chunks carry their own offsets.
  const auto item = services_.WorkItems.CreateSimpleFileRead(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), position, length,
      static_cast<uint32_t>(QorMisc::Filesystem::FileIoOrigin::Start));
  *error = simpleFiles.DoReadSimpleFileWorkAsync(item)->Outcome;
}

// Decides whether a write ending at the given offset may go ahead, asking for the file's size only
// when the answer depends on it. With 100 bytes free, a write ending at 1000 in a file of 950
// bytes grows it by 50 and passes; in a file of 800 bytes it needs 200 and is refused.
bool WorkflowExecutionService::CheckSimpleFileWrite(const char* operation, const uint64_t& fileId,
                                                    std::optional<uint64_t> end, ErrorSlot error) {
  // This has to come first: it refuses an absent end, and the lines below dereference end without
  // testing it again.
  if (!CheckFileEnd(operation, end, error)) return false;
  const uint64_t free = WesSpace(services_).SimpleFilesFree;
  // Growth beyond the free space needs the file's size; a write that ends
  // within the free space cannot grow the file by more.
  if (free == 0 || *end <= free) return true;
  uint64_t size = 0;
  // This runs outside any guarded body, so a missing service or an unknown file would otherwise
  // escape from what is only a preliminary check.
  try {
    auto& simpleFiles = WesSimpleFiles(services_);
    size = simpleFiles.GetSimpleFileSize(simpleFiles.GetSimpleFilePath(fileId));
  } catch (...) {
    return true;  // the write itself reports what is wrong with the file
  }
  // A write that ends inside the file grows it by nothing. The comparison also keeps the unsigned
  // subtraction from wrapping to a huge growth.
  return CheckFileGrowth(operation, *end > size ? *end - size : 0, free, error);
}

void WorkflowExecutionService::WriteSimpleFileChunked(const uint64_t& fileId,
                                                      const std::vector<SimpleFileChunk>& chunks, const uint8_t* data,
                                                      ErrorSlot error) {
  if (!WesSimpleFileBuffer("WriteSimpleFileChunked", data, WesAnyBytes(chunks), error)) return;
  // Starting from 0 rather than from nothing lets an empty list of chunks pass as a write that
  // ends at 0. An absent value is kept for overflow.
  std::optional<uint64_t> end = 0;
  for (const SimpleFileChunk& chunk : chunks) {
    const auto chunkEnd = WesEnd(chunk.Offset, chunk.Size);
    // Chunks may come in any order, so the furthest end is kept, not the last one. Chunks of 100
    // bytes at 0, 50 at 500 and 100 at 200 give 100, then 550, and stay at 550.
    end = chunkEnd ? std::optional<uint64_t>(std::max(*end, *chunkEnd)) : std::nullopt;
    // One overflowing chunk decides the whole write, and leaving here also keeps the next round
    // from dereferencing an absent end.
    if (!end) break;
  }
  // The limits are checked for all chunks together before the item is made, so a refused write has
  // not written some of its chunks.
  if (!CheckSimpleFileWrite("WriteSimpleFileChunked", fileId, end, error)) return;
  auto& simpleFiles = WesSimpleFiles(services_);
  const auto item = services_.WorkItems.CreateSimpleFileWrite(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), chunks);
  *error = simpleFiles.DoWriteSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length,
                                               const uint8_t* data, ErrorSlot error) {
  if (!WesSimpleFileBuffer("WriteSimpleFile", data, length != 0, error)) return;
  // A position of 4096 and a length of 100 end at 4196. A sum that overflows arrives as an absent
  // end and is refused as too large.
  if (!CheckSimpleFileWrite("WriteSimpleFile", fileId, WesEnd(position, length), error)) return;
  auto& simpleFiles = WesSimpleFiles(services_);
  // As with reads, the service call is made outside a guarded body: its own failures come back in
  // Outcome, and exceptions pass through to the caller.
  const auto item = services_.WorkItems.CreateSimpleFileWrite(
      data, ToSimpleFilePath(simpleFiles.GetSimpleFilePath(fileId)), position, length,
      static_cast<uint32_t>(QorMisc::Filesystem::FileIoOrigin::Start));
  *error = simpleFiles.DoWriteSimpleFileWorkAsync(item)->Outcome;
}

void WorkflowExecutionService::GetSimpleFileSize(const uint64_t& fileId, uint64_t& size, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Silent, "GetSimpleFileSize", error, [&] {
    auto& simpleFiles = WesSimpleFiles(services_);
    // The size is assigned only when the lookup returns; after a failure it still holds what the
    // caller had in it, so the error slot must be looked at first.
    size = simpleFiles.GetSimpleFileSize(simpleFiles.GetSimpleFilePath(fileId));
  });
}

// --- Deduped files ------------------------------------------------------------------

namespace {

// Gives the deduped file service the same treatment as WesSimpleFiles gives the simple one. Its
// uses are inside guarded bodies, where the exception for a missing service becomes the call's
// error.
IDedupedFileService& WesDedupedFiles(const WorkflowServices& services) {
  return WesRequire(services.DedupedFiles, kWesDedupedFiles);
}

// The log-file archiver's services, from the facade's.
LogFileRetrieverServices WesLogFiles(const WorkflowServices& services) {
  // The deduped file service is handed over as it is held, without the check in WesDedupedFiles,
  // so the retriever may receive a null one.
  return LogFileRetrieverServices{services.Configuration, services.Compressor, services.WorkItems,
                                  services.DedupedFiles};
}

// The empty information record: what a failed open or a missing entry gives.
QorDataStructs::DedupedFileInfo WesEmptyInfo() {
  QorDataStructs::DedupedFileInfo info;
  info.Handle = -1;
  info.Mode = 0;
  return info;
}

std::string WesName(const char* name) {
  // Building a std::string from a null pointer is undefined behaviour, so null is turned into an
  // exception first. Call this inside the guarded body, as its users do, so that the exception is
  // reported through the error slot.
  if (name == nullptr) throw QorMisc::ArgumentException("name");
  return name;
}

// The list items keep the session without its connection: only the
// 44 bytes of the write session travel.
template <typename Item>
std::shared_ptr<Item> WesListItem(const std::vector<IWorkflowExecutionService::DedupedFileName>& names,
                                  const IWorkflowExecutionService::WriteSession& session) {
  // The names are copied into the item, so it does not depend on the caller's vector and may be
  // moved to the service.
  return std::make_shared<Item>(std::vector<IWorkflowExecutionService::DedupedFileName>(names), session);
}

}  // namespace

void WorkflowExecutionService::CreateDedupedFile(const char* name, const DedupedFileInfo& request,
                                                 const CallerInfo& caller, DedupedFileHandle& handle, ErrorSlot error) {
  if (!CheckFreeSpace(error)) return;
  // The product is tested by division before it is formed, and the zero test comes first because
  // it protects that division. With blocks of 4096 bytes, 1000 blocks end at 4096000, while 2 to
  // the power of 52 blocks would wrap to 0 and give an absent end instead.
  const std::optional<uint64_t> blocksEnd =
      request.BlockSize == 0 || request.BlockCount <= std::numeric_limits<uint64_t>::max() / request.BlockSize
          ? std::optional<uint64_t>(request.BlockCount * request.BlockSize)
          : std::nullopt;
  // The request states its extent twice, as a file size and as blocks, and the two need not agree.
  // Both must stay within the maximum.
  if (!CheckFileEnd("CreateDedupedFile", request.FileSize, error)) return;
  if (!CheckFileEnd("CreateDedupedFile", blocksEnd, error)) return;
  // The growth counted here is the index, 8 bytes for each block, and not the contents: a request
  // for 1000000 blocks needs 8000000 bytes free.
  if (!CheckFileGrowth("CreateDedupedFile", WesIndexBytes(request.BlockCount), WesSpace(services_).DedupedFilesFree,
                       error)) {
    return;
  }
  WesRunGuarded(WesFailureKind::Logged, "CreateDedupedFile", error,
                [&] { handle = WesDedupedFiles(services_).CreateDedupedFile(WesName(name), request, caller); });
}

void WorkflowExecutionService::OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                                               int32_t openMode, ErrorSlot error) {
  // The guard also returns the code it settled on, which lets the method put its output in order
  // after a failure.
  const auto code = WesRunGuarded(WesFailureKind::Logged, "OpenDedupedFile", error, [&] {
    info = WesDedupedFiles(services_).OpenDedupedFile(WesName(name), caller, openMode);
  });
  // After a failed open the caller finds handle -1 and mode 0, not what its record held from an
  // earlier open.
  if (code != QorDataStructs::QorNoError) info = WesEmptyInfo();
}

void WorkflowExecutionService::FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session,
                                                ErrorSlot error) {
  // The handle names the open file and the session says who is asking; both go to the service
  // unchanged, and no size or space check is made.
  WesRunGuarded(WesFailureKind::Logged, "FlushDedupedFile", error,
                [&] { WesDedupedFiles(services_).FlushDedupedFile(handle, session); });
}

void WorkflowExecutionService::CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session,
                                                ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Logged, "CloseDedupedFile", error,
                [&] { WesDedupedFiles(services_).CloseDedupedFile(handle, session); });
}

// Writes records into the chunks of a deduped file and reports on two levels: one code for the
// call and one for each of the count records. A refusal or failure of the call is copied to each
// record, so a caller reading only the vector does not miss it.
void WorkflowExecutionService::WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                                         const QorDataStructs::QorRecordMetadata* metadata,
                                                         uint64_t count, uint64_t transactionId,
                                                         const DedupedFileHandle& target, uint64_t chunkCount,
                                                         const ChunkDescriptor* chunks, uint32_t dataSize,
                                                         uint8_t dedupe, ErrorSlot error, ErrorVector& errors,
                                                         uint32_t blockSize, const uint8_t* encryptionKey) {
  // The vector is sized before the first check, because the early returns below fill it by count.
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  // A write describes its chunks by byte offset and length, hence the true argument; the block
  // size turns those into index positions.
  if (!CheckDedupedFileChunks("WriteRawDataInDedupedFile", chunkCount, chunks, blockSize, true, error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  const auto code = WesRunGuarded(WesFailureKind::Logged, "WriteRawDataInDedupedFile", error, [&] {
    std::array<uint8_t, 32> key{};
    // When a key is given, 32 bytes are read from it whatever its real length, so the caller must
    // supply at least that many. The item gets the array, not the caller's pointer.
    if (encryptionKey != nullptr) std::memcpy(key.data(), encryptionKey, key.size());
    // The flag is read once for each call, so one write runs in a single mode throughout;
    // switching the flag affects calls that reach this line afterwards.
    const int32_t mode =
        generatingRefCountLogs_.load() ? DedupeDataWriter::RefCountLogs : DedupeDataWriter::InlineWithKeys;
    const auto item = services_.WorkItems.CreateDedupedFileWrite(
        session, data, metadata, mode, count, transactionId, target, chunkCount, chunks, dedupe != 0, blockSize,
        dataSize, key);
    const auto result = WesDedupedFiles(services_).WriteRawData(item);
    // The codes of the single records are taken over as they are and do not influence the call's
    // own code here, so callers need to look at both.
    errors.assign(result->Errors.begin(), result->Errors.end());
  });
  // A failure of the whole call overwrites whatever codes the body may already have stored for
  // single records.
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

// Works like WriteRawDataInDedupedFile but with keys in place of data, and keeps the same rule of
// one code for each record on every way out.
void WorkflowExecutionService::MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count,
                                                             uint64_t transactionId, uint32_t recordSize,
                                                             const DedupedFileHandle& target, uint64_t chunkCount,
                                                             const ChunkDescriptor* chunks, const WriteSession& session,
                                                             ErrorSlot error, ErrorVector& errors) {
  WesSizeErrors(errors, count);
  if (!CheckFreeSpace(error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  // Chunks are given here as index positions, hence the false argument, and the record size takes
  // the place of the block size. It serves this check only and is not passed on to the item.
  if (!CheckDedupedFileChunks("MatchKeysIncRefsInDedupedFile", chunkCount, chunks, recordSize, false, error)) {
    WesFillAll(errors, count, *error);
    return;
  }
  const auto code = WesRunGuarded(WesFailureKind::Logged, "MatchKeysIncRefsInDedupedFile", error, [&] {
    // The mode is chosen as for a raw write, so key matches and writes follow the same reference
    // count setting.
    const int32_t mode =
        generatingRefCountLogs_.load() ? DedupeDataWriter::RefCountLogs : DedupeDataWriter::InlineWithKeys;
    const auto item = services_.WorkItems.CreateDedupedFileAskKeysIncrementRefs(
        session, keys, mode, count, transactionId, target, chunkCount, chunks);
    const auto result = WesDedupedFiles(services_).MatchKeysIncRefs(item);
    errors.assign(result->Errors.begin(), result->Errors.end());
  });
  if (code != QorDataStructs::QorNoError) WesFillAll(errors, count, code);
}

void WorkflowExecutionService::ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                                        std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                                                        uint8_t* data, uint64_t& dataBytes,
                                                        const DedupedFileHandle& target, uint64_t chunkCount,
                                                        const ChunkDescriptor* chunks, ErrorSlot error,
                                                        ErrorVector& errors) {
  // A read does not make the file grow, so neither the free space nor the chunk limits are checked
  // before it.
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ReadRawDataInDedupedFile", error, [&] {
    const auto item = services_.WorkItems.CreateDedupedFileRead(session, blockSize, count, data,
                                                                                   target, chunkCount, chunks);
    const auto result = WesDedupedFiles(services_).ReadRawData(item);
    // The metadata is copied, leaving the result intact, and the copy is skipped if both names
    // refer to the same vector.
    if (&metadata != &result->Metadata) metadata = result->Metadata;
    errors.assign(result->Errors.begin(), result->Errors.end());
    dataBytes = result->TotalBytesRead;
  });
  if (code == QorDataStructs::QorNoError) return;
  // Both vectors name every record, each holding the code, and no byte was
  // read into the caller's buffer.
  dataBytes = 0;
  // Both vectors must have their full size before FillErrorBuffer runs, since it is given the
  // vectors but no count.
  WesClearOutput(metadata, count);
  WesSizeErrors(errors, count);
  FillErrorBuffer(metadata, errors, code);
}

// Finds the furthest byte and the number of index positions that a set of chunks reaches, then
// tests the first against the maximum file size and the second, as index bytes, against the free
// space. Writes describe chunks in bytes and matches in positions, and byBytes selects which
// fields of the descriptor are read.
bool WorkflowExecutionService::CheckDedupedFileChunks(const char* operation, uint64_t chunkCount,
                                                      const ChunkDescriptor* chunks, uint32_t blockSize, bool byBytes,
                                                      ErrorSlot error) {
  // Missing descriptors are the reader/writer's to refuse.
  if (chunks == nullptr) return true;
  // An absent end stands for overflow. It stops the loop and is then refused by CheckFileEnd, so
  // no separate error path is needed.
  std::optional<uint64_t> end = 0;
  uint64_t positions = 0;
  for (uint64_t k = 0; k < chunkCount && end; ++k) {
    const ChunkDescriptor& chunk = chunks[k];
    if (byBytes) {
      // A write names its bytes; the positions it fills follow from them.
      const auto chunkEnd = WesEnd(chunk.Offset, chunk.Length);
      if (!chunkEnd) {
        end = std::nullopt;
        break;
      }
      end = std::max(*end, *chunkEnd);
      // The division rounds down and the added one makes up for a partly filled last block. With
      // blocks of 4096 bytes, an end of 12289 gives 4 positions; an exact end of 12288 also gives
      // 4, one more than it fills, so the estimate does not fall short. A block size of 0 leaves
      // the positions at 0.
      if (blockSize != 0) positions = std::max(positions, *chunkEnd / blockSize + 1);
      continue;
    }
    // A match names positions of `blockSize` bytes (at least one byte each).
    const auto last = WesEnd(chunk.StartIndex, chunk.RecordsCount);
    // A size of 0 is counted as 1, which keeps the division below defined and still limits the
    // number of positions.
    const uint64_t bytesPer = std::max<uint64_t>(blockSize, 1);
    if (!last || *last > std::numeric_limits<uint64_t>::max() / bytesPer) {
      end = std::nullopt;
      break;
    }
    // Both maxima are kept over all chunks, because the descriptors need not be in ascending
    // order.
    positions = std::max(positions, *last);
    end = std::max(*end, *last * bytesPer);
  }
  if (!CheckFileEnd(operation, end, error)) return false;
  // The index is counted from position 0 up to the furthest one reached, without subtracting what
  // the file already has, so this can ask for more space than the operation will add.
  return CheckFileGrowth(operation, WesIndexBytes(positions), WesSpace(services_).DedupedFilesFree, error);
}

void WorkflowExecutionService::SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle,
                                                  uint64_t size, ErrorSlot error) {
  // Only the maximum size is checked here. Free space is not, so a size beyond it is left to the
  // service to accept or refuse.
  if (!CheckFileEnd("SetDedupedFileSize", size, error)) return;
  WesRunGuarded(WesFailureKind::Logged, "SetDedupedFileSize", error,
                [&] { WesDedupedFiles(services_).SetDedupedFileSize(handle, size, session); });
}

void WorkflowExecutionService::CreateDeduledFileChild(const CallerInfo& caller, const DedupedFileHandle& parent,
                                                      const char* childName, DedupedFileHandle& child,
                                                      ErrorSlot error) {
  WesRunGuarded(WesFailureKind::Logged, "CreateDeduledFileChild", error, [&] {
    // The parent is named by an open handle and the child by a name, which must not be null. The
    // child handle is assigned only if the service returns one.
    child = WesDedupedFiles(services_).CreateDedupedFileChild(parent, WesName(childName), caller);
  });
}

void WorkflowExecutionService::GetDedupedFilesInfo(const WriteSession& session,
                                                   const std::vector<DedupedFileName>& names, ErrorVector& errors,
                                                   std::vector<DedupedFileInfo>& infos, ErrorSlot error) {
  const auto code = WesRunGuarded(WesFailureKind::Logged, "GetDedupedFilesInfo", error, [&] {
    auto item = WesListItem<ExecutionQueueItems::DedupedFileGetFilesInfo>(names, session);
    // The item is given up to the service here; the answer for each name comes back in the result.
    auto result = WesDedupedFiles(services_).GetDedupedFilesInfo(std::move(item));
    errors.assign(result->Errors.begin(), result->Errors.end());
    // The information records are moved out, which is why the result is not const, while the codes
    // are copied.
    infos = std::move(result->Infos);
  });
  // No information, and one code per name: a code the caller's vector held
  // from an earlier call must not read as this name's success.
  if (code != QorDataStructs::QorNoError) {
    infos.clear();
    WesSizeErrors(errors, names.size());
    WesFillAll(errors, names.size(), code);
  }
}

std::vector<QorDataStructs::DedupedFileSystemEntry> WorkflowExecutionService::ListDedupedFiles(
    const WriteSession& session, const std::string& directory, bool listFiles, bool listDirectories, bool recursive,
    uint64_t maxCount, uint64_t& startIndex, ErrorSlot error) {
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  // The service moves the index past the names it lists before it reads
  // their entries; a listing that then fails returns none of them, and a
  // caller listing again from the index must not skip them.
  const uint64_t requestedStart = startIndex;
  const auto code = WesRunGuarded(WesFailureKind::Logged, "ListDedupedFiles", error, [&] {
    // The two flags become a set of entry kinds. With neither flag the set is empty and is still
    // passed on, so what such a listing returns is up to the service.
    std::set<int32_t> kinds;
    if (listFiles) kinds.insert(QorDataStructs::DfsetFile);
    if (listDirectories) kinds.insert(QorDataStructs::DfsetDirectory);
    entries = WesDedupedFiles(services_).ListDedupedFiles(session, directory, kinds, recursive, maxCount, startIndex);
  });
  // Output and index are put back together: with a start index of 200, a listing that fails after
  // moving it to 300 returns nothing and leaves 200, so the next call covers the same names again.
  if (code != QorDataStructs::QorNoError) {
    entries.clear();
    startIndex = requestedStart;
  }
  return entries;
}

void WorkflowExecutionService::DeleteDedupedFiles(const WriteSession& session,
                                                  const std::vector<DedupedFileName>& names, ErrorVector& errors,
                                                  ErrorSlot error) {
  const auto code = WesRunGuarded(WesFailureKind::Logged, "DeleteDedupedFiles", error, [&] {
    auto item = WesListItem<ExecutionQueueItems::DedupedFileDeleteFiles>(names, session);
    const auto result = WesDedupedFiles(services_).DeleteDedupedFiles(std::move(item));
    // Deletion is reported name by name, so the call can succeed while single names carry a
    // failure code in this vector.
    errors.assign(result->Errors.begin(), result->Errors.end());
  });
  // One code per name, whatever the vector held before.
  if (code != QorDataStructs::QorNoError) {
    WesSizeErrors(errors, names.size());
    WesFillAll(errors, names.size(), code);
  }
}

// --- Directories, entry locks, metadata ------------------------------------------------

void WorkflowExecutionService::CreateDirectoryA(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                                ErrorSlot error) {
  // The service takes the entry before the session, the reverse of this method's own order. The
  // same holds for DeleteDirectory.
  WesRunGuarded(WesFailureKind::FileSystem, "CreateDirectoryA", error,
                [&] { WesDedupedFiles(services_).CreateDirectory(entry, session); });
}

void WorkflowExecutionService::DeleteDirectory(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                               ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteDirectory", error,
                [&] { WesDedupedFiles(services_).DeleteDirectory(entry, session); });
}

void WorkflowExecutionService::LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                                                   const CallerInfo& caller, ErrorSlot error) {
  // The lock type is passed on as a plain number without a range check here, and the caller tells
  // the service who asks for the lock.
  WesRunGuarded(WesFailureKind::FileSystem, "LockFileSystemEntry", error,
                [&] { WesDedupedFiles(services_).LockFileSystemEntry(entry, lockType, caller); });
}

void WorkflowExecutionService::UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller,
                                                     ErrorSlot error) {
  // No lock type is given when unlocking: the entry and the caller are all the service has to find
  // the lock by.
  WesRunGuarded(WesFailureKind::FileSystem, "UnlockFileSystemEntry", error,
                [&] { WesDedupedFiles(services_).UnlockFileSystemEntry(entry, caller); });
}

void WorkflowExecutionService::HandleConnectionFinished(const QorDataStructs::Uuid& connectionId, ErrorSlot error) {
  // Deduped files first: closing them still reads and writes their simple
  // files; then the simple files' openers of the session go.
  WesRunGuarded(WesFailureKind::FileSystem, "HandleConnectionFinished", error, [&] {
    // A failure in the deduped files is put aside so that the simple files are still cleaned up
    // for this connection, and it is thrown again afterwards to reach the error slot.
    std::exception_ptr dedupedFilesFailure;
    try {
      // A missing service holds nothing for the connection, so it is skipped here instead of being
      // reported as unavailable.
      if (services_.DedupedFiles != nullptr) services_.DedupedFiles->HandleConnectionFinished(connectionId);
    } catch (...) {
      dedupedFilesFailure = std::current_exception();
    }
    if (services_.SimpleFiles != nullptr) services_.SimpleFiles->HandleConnectionFinished(connectionId);
    // If the simple files throw as well, this line is not reached, and theirs is the failure that
    // gets reported.
    if (dedupedFilesFailure) std::rethrow_exception(dedupedFilesFailure);
  });
}

void WorkflowExecutionService::GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                                 QorApi::IStorageApi::CustomMetadataBlock& metadata, ErrorSlot error) {
  // The service receives the caller's own block to fill, and nothing clears it here after a
  // failure, so its contents count only when the error slot shows success.
  WesRunGuarded(WesFailureKind::FileSystem, "GetCustomMetadata", error,
                [&] { WesDedupedFiles(services_).GetCustomMetadata(entry, metadata, session); });
}

std::string WorkflowExecutionService::GetMetadataValue(const std::string& key, const WriteSession& session,
                                                       const DedupedFileSystemEntry& entry, ErrorSlot error) {
  std::string value;
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "GetMetadataValue", error,
                                  [&] { value = WesDedupedFiles(services_).GetMetadataValue(key, entry, session); });
  // A failed lookup returns an empty string, which a stored value could be too; the error slot is
  // what tells them apart.
  if (code != QorDataStructs::QorNoError) value.clear();
  return value;
}

void WorkflowExecutionService::SetMetadataValue(const std::string& key, const std::string& value,
                                                const WriteSession& session, const DedupedFileSystemEntry& entry,
                                                ErrorSlot error) {
  // Key and value are passed on unchecked, so limits on their length or contents have to come from
  // the service.
  WesRunGuarded(WesFailureKind::FileSystem, "SetMetadataValue", error,
                [&] { WesDedupedFiles(services_).SetMetadataValue(key, value, entry, session); });
}

void WorkflowExecutionService::DeleteMetadataValue(const std::string& key, const WriteSession& session,
                                                   const DedupedFileSystemEntry& entry, ErrorSlot error) {
  WesRunGuarded(WesFailureKind::FileSystem, "DeleteMetadataValue", error,
                [&] { WesDedupedFiles(services_).DeleteMetadataValue(key, entry, session); });
}

void WorkflowExecutionService::GetDedupedFileSystemEntryInfo(const WriteSession& session,
                                                             const DedupedFileSystemEntry& entry, DedupedFileInfo& info,
                                                             ErrorSlot error) {
  const auto code = WesRunGuarded(WesFailureKind::FileSystem, "GetDedupedFileSystemEntryInfo", error, [&] {
    info = WesDedupedFiles(services_).GetDedupedFileSystemEntryInfo(session, entry);
  });
  // As in OpenDedupedFile, a failure leaves the empty record with handle -1, so the two ways of
  // asking for information fail alike.
  if (code != QorDataStructs::QorNoError) info = WesEmptyInfo();
}

void WorkflowExecutionService::Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                                      const WriteSession& session, ErrorSlot error) {
  // The old entry comes first and the new one second. Both have the same type, so the compiler
  // would not notice if they were swapped.
  WesRunGuarded(WesFailureKind::FileSystem, "Rename", error,
                [&] { WesDedupedFiles(services_).Rename(oldEntry, newEntry, session); });
}

void WorkflowExecutionService::GetLogFilesDescriptionsList(
    std::vector<QorDataStructs::LogFileDescription>& descriptions, ErrorSlot error) {
  // The caller's list is set only by a listing that completed.
  descriptions.clear();
  std::vector<QorDataStructs::LogFileDescription> listed;
  // The retriever is a temporary that lives for this one expression, so no state is carried from
  // one listing to the next. It fills the local list, which keeps a partial listing away from the
  // caller.
  const auto code = WesRunGuarded(WesFailureKind::LogFile, "GetLogFilesDescriptionsList", error,
                                  [&] { LogFileRetriever(WesLogFiles(services_)).GetLogFilesDescriptionsList(listed); });
  if (code == QorDataStructs::QorNoError) descriptions = std::move(listed);
}

std::string WorkflowExecutionService::SaveLogFileToDedupedFile(const std::string& logFileName, ErrorSlot error) {
  std::string saved;
  // The name is assigned only when the archiving returns, so a failed call gives back the empty
  // string made above and needs no clearing.
  WesRunGuarded(WesFailureKind::LogFile, "SaveLogFileToDedupedFile", error,
                [&] { saved = LogFileRetriever(WesLogFiles(services_)).SaveLogFileToDedupedFile(logFileName); });
  return saved;
}

}  // namespace QorCore
