/*
 * Turns a request from a client connection into a storage API call and a reply. HandleRemoteCall
 * looks the operation code up in a table that pairs it with a payload rule and a handler, has the
 * base class read the payload under that rule, and then runs the handler. The handlers below check
 * the payload's size where the operation fixes it, call the storage API and send its result code
 * together with its output, so a call that returns an error is still answered. StopInstance
 * differs: it replies and then signals the process. When a socket or session ends,
 * FinishConnection tells the storage API to release what the session held.
 */
#include "server/api/remote/CallsWrapper.h"

#include "server/api/remote/LogFileDescriptionsJson.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/IntegrityCheckProgressReply.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/MigrateDedupeCacheRequest.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RenameRequest.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace QorRemoteServer::CallsWrapper {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using Remoting::OpenSocketContext;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace Replies = QorRemoteCommon::OverNetworkBufferConstructors;

namespace {

constexpr const char* CwPointerMessage = "Pointer should be incremented correctly";
constexpr const char* CwSizeMessage = "Payload size mismatch";

// The largest payload of a record request: its header and N = MaxRecordsCount
// elements of `perRecord` bytes, plus `data` bytes of data.
constexpr uint64_t CwRecordsPayload(uint64_t perRecord, uint64_t data = 0) {
  // `perRecord` is 64 bits wide, so the product is formed in 64 bits. With 12 bytes per record and
  // N records the limit is the header plus 12 * N, plus `data`.
  return sizeof(Wire::IoRequestHeader) + perRecord * CallsWrapper::MaxRecordsCount + data;
}

// A reply that carries no log record of its own when its send fails.
void CwSendDirect(OpenSocketContext& socketContext, const Wire::NonOwningDataBuffer& reply) {
  // The copied shared_ptr keeps the socket object alive until the send returns, even if the
  // context lets go of its own reference meanwhile.
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  Remoting::SendExactly(reply, socket, socketContext.Replies);
}

void CwSendBytes(OpenSocketContext& socketContext, const std::vector<uint8_t>& reply) {
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  // Sends straight from the caller's vector, so the handlers keep `reply` as a local that outlives
  // this call.
  Remoting::SendExactly(socket, reply.data(), reply.size(), socketContext.Replies);
}

// A payload as a packed wire record; the caller has checked its size.
template <typename T>
T CwPayloadAs(const OpenSocketContext& socketContext) {
  T value;
  // Copied rather than cast, so the payload's address needs no alignment. The copy takes sizeof(T)
  // bytes whatever the payload holds, which is why a size check has to come before it.
  std::memcpy(&value, socketContext.Payload.data(), sizeof(T));
  return value;
}

}  // namespace

CallsWrapper::CallsWrapper(QorApi::IStorageApi* storageApi) : _storageApi(storageApi) {}

const CallsWrapper::OperationTable& CallsWrapper::Operations() {
  // Built once, on the first call; the language makes concurrent first calls wait for that one.
  // Afterwards the table is only read, so requests on several threads can share it without a lock.
  static const OperationTable table = [] {
    // The braces matter: a code that gets no `set` below keeps a null Handle, and the lookups take
    // that as an unknown operation.
    OperationTable operations{};
    // The code is used as an index without a range check, so a new operation must fit the table
    // and be no greater than LastOperation, or the lookups will refuse it. The rule says what to
    // do with the payload: Ignored reads it and throws it away, Kept names the largest size in
    // bytes and the text for a mismatch.
    const auto set = [&operations](int32_t code, PayloadRule rule, Handler handler) {
      operations[static_cast<size_t>(code)] = Operation{rule, handler};
    };
    using R = PayloadRule;
    set(Wire::GetServiceVersion, R::Ignored(), &CallsWrapper::GetServiceVersion);
    set(Wire::WriteRawRecords,
        R::Kept(CwRecordsPayload(sizeof(QorDataStructs::QorRecordMetadata) + 12, MaxDataBytes), CwPointerMessage),
        &CallsWrapper::WriteRawRecords);
    set(Wire::WriteUglyRawRecords,
        R::Kept(CwRecordsPayload(sizeof(QorDataStructs::QorUglyRecordMetadata) + 12, MaxDataBytes), CwPointerMessage),
        &CallsWrapper::WriteUglyRawRecords);
    // One limit for the operations that send a list of record ids: the header plus MaxRecordsCount
    // ids. It is an upper bound only; a shorter list is normal, so the number of records still has
    // to be matched to the payload by the handler.
    const PayloadRule ids = R::Kept(CwRecordsPayload(sizeof(QorDataStructs::QorRecordId)), CwPointerMessage);
    // The same for the operations that send record keys. IncrementRefs sends an id and a key for
    // each record, so it has a limit of its own.
    const PayloadRule keys = R::Kept(CwRecordsPayload(sizeof(QorDataStructs::QorRecordKey)), CwPointerMessage);
    set(Wire::ReadRawRecords, ids, &CallsWrapper::ReadRawRecords);
    set(Wire::ReadUglyRawRecords, ids, &CallsWrapper::ReadUglyRawRecords);
    set(Wire::DeleteRecords, ids, &CallsWrapper::DeleteRecords);
    set(Wire::ReadKeys, ids, &CallsWrapper::ReadKeys);
    set(Wire::ReadMetadata, ids, &CallsWrapper::ReadMetadata);
    set(Wire::MatchKeys, keys, &CallsWrapper::MatchKeys);
    set(Wire::MatchKeysIncrementRefs, keys, &CallsWrapper::MatchKeysIncrementRefs);
    set(Wire::MatchKeysNoDedupe, keys, &CallsWrapper::MatchKeysNoDedupe);
    set(Wire::IncrementRefs,
        R::Kept(CwRecordsPayload(sizeof(QorDataStructs::QorRecordId) + sizeof(QorDataStructs::QorRecordKey)),
                CwPointerMessage),
        &CallsWrapper::IncrementRefs);
    set(Wire::ValidateRecords, ids, &CallsWrapper::ValidateRecords);
    set(Wire::GetStatistics, R::Kept(0, CwPointerMessage), &CallsWrapper::GetStatistics);
    set(Wire::Flush, R::Kept(sizeof(Wire::IoRequestHeader) + 1, CwPointerMessage), &CallsWrapper::Flush);
    set(Wire::StopInstance, R::Ignored(), &CallsWrapper::StopInstance);
    set(Wire::ForceCompaction, R::Kept(sizeof(Wire::IoRequestHeader), CwPointerMessage),
        &CallsWrapper::ForceCompaction);
    set(Wire::MigrateDedupeCache, R::Kept(sizeof(Wire::MigrateDedupeCacheRequest), CwPointerMessage),
        &CallsWrapper::MigrateDedupeCache);
    // Simple files.
    const PayloadRule simpleFile = R::Kept(sizeof(Wire::SimpleFileRequest), CwPointerMessage);
    set(Wire::CreateSimpleFile, R::Kept(sizeof(Wire::CreateSimpleFileRequest), CwPointerMessage),
        &CallsWrapper::CreateSimpleFile);
    set(Wire::OpenSimpleFile, simpleFile, &CallsWrapper::OpenSimpleFile);
    set(Wire::DeleteSimpleFile, simpleFile, &CallsWrapper::DeleteSimpleFile);
    set(Wire::CloseSimpleFile, simpleFile, &CallsWrapper::CloseSimpleFile);
    set(Wire::FlushSimpleFile, simpleFile, &CallsWrapper::FlushSimpleFile);
    set(Wire::GetSimpleFileSize, simpleFile, &CallsWrapper::GetSimpleFileSize);
    // The request header and the largest chunk list. A read sends no more than this, because its
    // data travels in the reply; a write adds up to MaxDataBytes.
    constexpr uint64_t chunks = sizeof(Wire::SimpleFileIoRequest) + MaxChunksCount * sizeof(QorCore::SimpleFileChunk);
    set(Wire::WriteSimpleFile, R::Kept(chunks + MaxDataBytes, CwPointerMessage), &CallsWrapper::WriteSimpleFile);
    set(Wire::ReadSimpleFile, R::Kept(chunks, CwPointerMessage), &CallsWrapper::ReadSimpleFile);
    set(Wire::StartIntegrityCheck, R::Kept(0, CwPointerMessage), &CallsWrapper::StartIntegrityCheck);
    set(Wire::GetIntegrityCheckProgress, R::Kept(0, CwPointerMessage), &CallsWrapper::GetIntegrityCheckProgress);
    // Deduped files, directories, entry locks and custom metadata.
    const auto fixed = [](uint64_t size) { return R::Kept(size, CwSizeMessage); };
    set(Wire::CreateDedupedFile, fixed(sizeof(Wire::CreateDedupedFileRequest)), &CallsWrapper::CreateDedupedFile);
    set(Wire::CreateDedupedFileChild, fixed(sizeof(Wire::CreateDedupedFileChildRequest)),
        &CallsWrapper::CreateDedupedFileChild);
    set(Wire::OpenDedupedFile, fixed(sizeof(Wire::DedupedFileRequest) + sizeof(uint32_t)),
        &CallsWrapper::OpenDedupedFile);
    set(Wire::FlushDedupedFile, fixed(sizeof(Wire::DedupedFileRequest)), &CallsWrapper::FlushDedupedFile);
    set(Wire::CloseDedupedFile, fixed(sizeof(Wire::DedupedFileRequest)), &CallsWrapper::CloseDedupedFile);
    // The part that the three deduped-file data operations share. A read sends only this, a key
    // match adds a key per record, and a write adds metadata and a map entry per record as well as
    // the data. The uint64_t{} factors keep the record products in 64 bits.
    constexpr uint64_t descriptors = sizeof(Wire::DedupedFileIoHeader) + MaxChunksCount * sizeof(QorDataStructs::ChunkDescriptor);
    set(Wire::WriteRawDataInDedupedFile,
        fixed(descriptors +
              uint64_t{MaxRecordsCount} * (sizeof(QorDataStructs::QorRecordMetadata) + sizeof(Wire::DedupeMapEntry)) +
              MaxDataBytes),
        &CallsWrapper::WriteRawDataInDedupedFile);
    set(Wire::MatchKeysIncRefsInDedupedFile,
        fixed(descriptors + uint64_t{MaxRecordsCount} * sizeof(QorDataStructs::QorRecordKey)),
        &CallsWrapper::MatchKeysIncRefsInDedupedFile);
    set(Wire::ReadRawDataInDedupedFile, fixed(descriptors), &CallsWrapper::ReadRawDataInDedupedFile);
    // Shared by the information and the delete operation, which both send a list of file names:
    // the request header plus at most MaxFileNamesCount names.
    const PayloadRule names =
        fixed(sizeof(Wire::DedupedFileNamesRequest) + MaxFileNamesCount * sizeof(QorDataStructs::DedupedFileName));
    set(Wire::GetDedupedFilesInfo, names, &CallsWrapper::GetDedupedFilesInfo);
    set(Wire::ListDedupeFiles, fixed(sizeof(Wire::ListDedupeFilesRequest)), &CallsWrapper::ListDedupeFiles);
    set(Wire::DeleteDedupedFiles, names, &CallsWrapper::DeleteDedupedFiles);
    set(Wire::SetDedupedFileSize, fixed(sizeof(Wire::DedupedFileRequest) + sizeof(uint64_t)),
        &CallsWrapper::SetDedupedFileSize);
    set(Wire::CreateDirectory, fixed(sizeof(Wire::PathRequest)), &CallsWrapper::CreateDirectory);
    set(Wire::DeleteDirectory, fixed(sizeof(Wire::PathRequest)), &CallsWrapper::DeleteDirectory);
    set(Wire::GetCustomMetadata, fixed(sizeof(Wire::PathRequest)), &CallsWrapper::GetCustomMetadata);
    set(Wire::GetMetadataValue, fixed(sizeof(Wire::MetadataValueRequest)), &CallsWrapper::GetMetadataValue);
    set(Wire::SetMetadataValue, fixed(sizeof(Wire::MetadataValueRequest)), &CallsWrapper::SetMetadataValue);
    set(Wire::DeleteMetadataValue, fixed(sizeof(Wire::MetadataValueRequest)), &CallsWrapper::DeleteMetadataValue);
    set(Wire::GetDedupedFileSystemEntryInfo, fixed(sizeof(Wire::PathRequest)),
        &CallsWrapper::GetDedupedFileSystemEntryInfo);
    set(Wire::LockFileSystemEntry, fixed(sizeof(Wire::FileSystemEntryRequest)), &CallsWrapper::LockFileSystemEntry);
    set(Wire::UnlockFileSystemEntry, fixed(sizeof(Wire::FileSystemEntryRequest)),
        &CallsWrapper::UnlockFileSystemEntry);
    set(Wire::Rename, fixed(sizeof(Wire::RenameRequest)), &CallsWrapper::Rename);
    set(Wire::GetLogFilesDescriptionsList, R::Ignored(), &CallsWrapper::GetLogFilesDescriptionsList);
    set(Wire::SaveLogFileToDedupedFile, R::Kept(MaxLogFileNameBytes, CwSizeMessage),
        &CallsWrapper::SaveLogFileToDedupedFile);
    set(Wire::ListEvents, R::Kept(sizeof(Wire::ListEventsRequest), CwSizeMessage), &CallsWrapper::ListEvents);
    set(Wire::GetServiceInfo, R::Ignored(), &CallsWrapper::GetServiceInfo);
    set(Wire::CleanupRemoteResources, R::Kept(0, CwSizeMessage), &CallsWrapper::CleanupRemoteResources);
    set(Wire::PersistDedupeCache, R::Kept(0, CwSizeMessage), &CallsWrapper::PersistDedupeCache);
    set(Wire::GetDedupeCacheProperties, R::Kept(0, CwSizeMessage), &CallsWrapper::GetDedupeCacheProperties);
    set(Wire::StartResizingBuiltInDedupeCache, R::Kept(sizeof(uint64_t), CwSizeMessage),
        &CallsWrapper::StartResizingBuiltInDedupeCache);
    set(Wire::GetResizeDedupeCacheProgress, R::Kept(0, CwSizeMessage), &CallsWrapper::GetResizeDedupeCacheProgress);
    return operations;
  }();
  return table;
}

// Gives the same answer as the lookup in HandleRemoteCall: an unknown code has its payload
// ignored, not refused, so the bytes still leave the socket. The two tests for a known code must
// stay alike.
PayloadRule CallsWrapper::PayloadRuleFor(const Wire::RequestHeaderCommon& header) {
  const int32_t code = header.Operation;
  // The order of the tests protects the index. The code is signed, so -1 has to be refused before
  // the cast, which would turn it into a huge number; LastOperation itself is still accepted,
  // LastOperation + 1 is not. Only then is the table read.
  const bool known = code >= 0 && code <= LastOperation && Operations()[static_cast<size_t>(code)].Handle != nullptr;
  return known ? Operations()[static_cast<size_t>(code)].Rule : PayloadRule::Ignored();
}

// Both operations named here ignore their payload and take nothing from the request but its
// session id. StopInstance and GetLogFilesDescriptionsList ignore theirs too but do not count as
// quick.
bool CallsWrapper::IsQuick(const Wire::RequestHeaderCommon& header) {
  const int32_t code = header.Operation;
  return code == Wire::GetServiceVersion || code == Wire::GetServiceInfo;
}

void CallsWrapper::HandleRemoteCall(const std::shared_ptr<OpenSocketContext>& socketContext) {
  OpenSocketContext& context = *socketContext;
  // Set up before anything that can throw. If the read, a check or the handler throws, Dismiss is
  // not reached and the guard still acts when it goes out of scope.
  LargePayloadRelease release(context);
  const int32_t code = context.RequestHeader.Operation;
  const bool known = code >= 0 && code <= LastOperation && Operations()[static_cast<size_t>(code)].Handle != nullptr;
  if (!known) {
    // Read and thrown away first, so that the socket stays in step.
    CallsWrapperBase::HandleRemoteCall(context, PayloadRule::Ignored());
    // Logged before the check below, which ends the call.
    QOR_LOG(LogService::QorRemoteService, LogSeverity::Error,
            "Got unknown operation for processing. Operation code is: %i", code);
    // The lookup after this block relies on VerifyRequest not returning here: the code is either
    // outside the table or names a slot without a handler.
    VerifyRequest(false, "Unknown operation");
  }
  const Operation& operation = Operations()[static_cast<size_t>(code)];
  // This step fills context.Payload within the operation's limit, so it has to come before the
  // handler, which reads the payload from there.
  CallsWrapperBase::HandleRemoteCall(context, operation.Rule);
  (this->*operation.Handle)(context);
  // Served: the listener keeps a large payload's buffer for the connection's
  // next one, so that batch after batch does not map and zero fresh pages.
  release.Dismiss();
}

void CallsWrapper::HandleSocketDisconnected(const std::shared_ptr<OpenSocketContext>& socketContext) {
  FinishConnection(*socketContext, "HandleSocketDisconnected");
}

void CallsWrapper::HandleSessionEnded(const std::shared_ptr<OpenSocketContext>& socketContext) {
  // What calls of the session's other sockets opened or locked after the
  // first report: the release finds only what is still the session's, so
  // running it again is safe.
  FinishConnection(*socketContext, "HandleSessionEnded");
}

// The shared end of both reports; `report` only names the caller in the log. Nobody waits for an
// answer, so an error code is logged and goes no further.
void CallsWrapper::FinishConnection(const OpenSocketContext& socketContext, const char* report) {
  try {
    // The conversion stands inside the try block, so a failure of it is handled like one of the
    // storage call.
    const QorDataStructs::Uuid sessionId = ToUuid(socketContext.SessionId);
    const uint64_t result = _storageApi->HandleConnectionFinished(sessionId);
    if (result != QorDataStructs::QorNoError) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "%s handler failed with %d", report, result);
    }
  } catch (const std::exception& e) {
    // A standard exception is logged and ends here; any other is dropped by the handler below
    // without a log line. Either way a failed release does not reach the code that reported the
    // end of the connection.
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "%s handler failed", report);
  } catch (...) {
  }
}

void CallsWrapper::GetServiceVersion(OpenSocketContext& socketContext) {
  QorDataStructs::ServiceVersion version;
  // The result is kept unsigned here and cast to int64_t for the reply, because the builders take
  // it signed. The version is sent even with an error code, so a client has to look at the result
  // first.
  const uint64_t result = _storageApi->GetServiceVersion(version);
  CwSendDirect(socketContext, Replies::ConstructBufferForServiceVersionResponse(socketContext.RequestHeader.SessionId,
                                                                                static_cast<int64_t>(result), version));
}

void CallsWrapper::GetServiceInfo(OpenSocketContext& socketContext) {
  QorDataStructs::ServiceInfo info;
  // As with the version, no payload check is needed: the rule for this operation is Ignored, so
  // the handler has nothing of the request to interpret.
  const uint64_t result = _storageApi->GetServiceInfo(info);
  CwSendDirect(socketContext, Replies::ConstructBufferForServiceInfoResponse(socketContext.RequestHeader.SessionId,
                                                                             static_cast<int64_t>(result), info));
}

void CallsWrapper::GetStatistics(OpenSocketContext& socketContext) {
  // The operation takes no arguments; its rule allows 0 bytes, and this check holds the handler to
  // the same.
  VerifyRequest(socketContext.Payload.empty(), CwPointerMessage);
  // Both structures start at zero, so a call that fails before filling them sends zeros and not
  // leftover stack bytes.
  QorMisc::StatisticsSnapshot statistics{};
  QorMisc::SpaceInfo spaceInfo{};
  const uint64_t result = _storageApi->GetStatistics(statistics, spaceInfo);
  std::vector<uint8_t> reply;
  Replies::ConstructBufferForGetStatisticsResponse(socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                                   statistics, spaceInfo, reply);
  CwSendBytes(socketContext, reply);
}

void CallsWrapper::Flush(OpenSocketContext& socketContext) {
  // Exactly one flag byte follows the header. With a header of H bytes the payload must be H + 1
  // long and the flag lies at index H; a payload of H bytes would put that read past its end.
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::IoRequestHeader) + 1, CwPointerMessage);
  const auto header = CwPayloadAs<Wire::IoRequestHeader>(socketContext);
  // Passed on as the raw byte, not reduced to 0 or 1.
  const uint8_t finalize = socketContext.Payload[sizeof(Wire::IoRequestHeader)];
  QorRemoteCommon::WriteSession session;
  // Two ids are in play: the write session to flush comes from the payload's header, while the
  // reply below carries the session id of the request header. The endpoint is taken from the
  // connection, not from the payload.
  session.Id = header.WriteSessionId;
  session.RemoteEndpoint = RemoteEndpointBytes(socketContext);
  QorDataStructs::WriteSessionStats statistics{};
  const uint64_t result = _storageApi->Flush(session, statistics, finalize);
  std::vector<uint8_t> reply;
  Replies::ConstructBufferForFlushResponse(socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                           statistics, reply);
  CwSendBytes(socketContext, reply);
}

void CallsWrapper::StopInstance(OpenSocketContext& socketContext) {
  std::vector<uint8_t> reply;
  Replies::ConstructBufferForStopInstanceResponse(socketContext.RequestHeader.SessionId, reply);
  // The reply has to go out before the signal: once the process begins to stop, this connection
  // may not last long enough to carry it. No storage call is made here, so the reply has no result
  // code to report.
  CwSendBytes(socketContext, reply);
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "%s", "Stop request received.");
  // To the process, not to this io thread: a host blocks SIGINT in every
  // thread but the one that waits for it.
  ::kill(::getpid(), SIGINT);
}

void CallsWrapper::ForceCompaction(OpenSocketContext& socketContext) {
  // The header must be there in full, but none of its fields is read: compaction takes no
  // argument.
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::IoRequestHeader), CwPointerMessage);
  const uint64_t result = _storageApi->ForceCompaction();
  std::vector<uint8_t> reply;
  Replies::ConstructBufferForForceCompactionResponse(socketContext.RequestHeader.SessionId,
                                                     static_cast<int64_t>(result), reply);
  CwSendBytes(socketContext, reply);
}

void CallsWrapper::MigrateDedupeCache(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::MigrateDedupeCacheRequest), CwPointerMessage);
  // Read in place: the request is 66 KB. Packed, so any address will do.
  const auto& request = *reinterpret_cast<const Wire::MigrateDedupeCacheRequest*>(socketContext.Payload.data());
  // The size check before this only shows that the whole record arrived, which makes the cast
  // above readable to its end. The counts inside the record are the client's own values, so they
  // are checked separately before the storage API gets the migration.
  VerifyRequest(request.CountsFit(), CwPointerMessage);
  const uint64_t result = _storageApi->MigrateDedupeCache(request.Migration);
  std::vector<uint8_t> reply;
  Replies::ConstructBufferForMigrateDedupeCacheResponse(socketContext.RequestHeader.SessionId,
                                                        static_cast<int64_t>(result), reply);
  CwSendBytes(socketContext, reply);
}

void CallsWrapper::StartIntegrityCheck(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwPointerMessage);
  const uint64_t result = _storageApi->StartIntegrityCheck();
  // The shared header-only builder cannot know the operation, so the code is passed in; a handler
  // modelled on this one must pass its own. Only the result code goes back, and the counts are
  // fetched with GetIntegrityCheckProgress.
  CwSendDirect(socketContext,
               Replies::ConstructBufferForHeaderOnlyResponse(socketContext.RequestHeader.SessionId,
                                                             Wire::StartIntegrityCheck, static_cast<int64_t>(result)));
}

void CallsWrapper::GetIntegrityCheckProgress(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwPointerMessage);
  uint64_t total = 0;
  uint64_t checked = 0;
  uint8_t finished = 0;
  int32_t resultFlags = 0;
  // The call fills plain locals, not the fields of the reply: wire types are packed, and a
  // reference to a packed field may be misaligned. The values are then copied over one by one, so
  // a new field needs both a local and a copy. The locals start at zero for a call that fails
  // early.
  const uint64_t result = _storageApi->GetIntegrityCheckProgress(total, checked, finished, resultFlags);
  Wire::IntegrityCheckProgressReply progress;
  progress.Total = total;
  progress.Checked = checked;
  progress.Finished = finished;
  progress.ResultFlags = resultFlags;
  CwSendDirect(socketContext, Replies::ConstructBufferForIntegrityCheckProgressResponse(
                                  socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), progress));
}

void CallsWrapper::GetLogFilesDescriptionsList(OpenSocketContext& socketContext) {
  std::vector<QorDataStructs::LogFileDescription> descriptions;
  const uint64_t result = _storageApi->GetLogFilesDescriptionsList(descriptions);
  // The list is turned into text whatever the result was, so a failed call also sends a body, made
  // from the descriptions it left.
  const std::string text = LogFileDescriptionsToJson(descriptions);
  Wire::NonOwningDataBuffer reply;
  // The header carries the text's length in bytes, and the text follows without a terminator, so
  // the client has to read by that length. The text is handed over as a pointer and a size, which
  // is why `text` stays alive until the send has returned.
  reply.PushOwnedDataBlock<Wire::ResponseHeaderCommon>(socketContext.RequestHeader.SessionId,
                                                       int32_t{Wire::GetLogFilesDescriptionsList},
                                                       static_cast<int64_t>(result), uint64_t{text.size()});
  reply.PushDataBlock(text.data(), text.size());
  CwSendDirect(socketContext, reply);
}

void CallsWrapper::SaveLogFileToDedupedFile(OpenSocketContext& socketContext) {
  // The whole payload is the name, with no length field or terminator. The explicit size keeps the
  // read inside the payload and keeps zero bytes within the name. Only the rule's
  // MaxLogFileNameBytes limits it; an empty payload gives an empty name, which is left to the
  // storage call to judge.
  const std::string logFileName(reinterpret_cast<const char*>(socketContext.Payload.data()),
                                socketContext.Payload.size());
  // Filled by the storage call and sent back as the reply's body; if the call leaves it empty, the
  // reply is a header with size 0.
  std::string dedupedFileName;
  const uint64_t result = _storageApi->SaveLogFileToDedupedFile(logFileName, dedupedFileName);
  Wire::NonOwningDataBuffer reply;
  reply.PushOwnedDataBlock<Wire::ResponseHeaderCommon>(socketContext.RequestHeader.SessionId,
                                                       int32_t{Wire::SaveLogFileToDedupedFile},
                                                       static_cast<int64_t>(result), uint64_t{dedupedFileName.size()});
  reply.PushDataBlock(dedupedFileName.data(), dedupedFileName.size());
  CwSendDirect(socketContext, reply);
}

void CallsWrapper::ListEvents(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::ListEventsRequest), CwSizeMessage);
  // Copied out of the payload, so that its fields can be read below without regard to where the
  // payload lies in memory.
  const auto request = CwPayloadAs<Wire::ListEventsRequest>(socketContext);
  std::vector<QorDataStructs::EventRecord> events;
  const uint64_t result = _storageApi->ListEvents(request.AfterSequenceNumber, request.MaxEvents, events);
  // Never more than asked for, whatever the call returned.
  if (events.size() > request.MaxEvents) events.resize(static_cast<size_t>(request.MaxEvents));
  // The count sent is the one after the cut: asked for 10 events and given 12, the reply has the
  // first 10; asked for 0, it has none.
  CwSendDirect(socketContext,
               Replies::ConstructBufferForListEventsResponse(
                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), events.data(), events.size()));
}

void CallsWrapper::CleanupRemoteResources(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwSizeMessage);
  // The call runs to its end before the reply is sent, so the client waits for as long as the
  // storage API needs.
  const uint64_t result = _storageApi->CleanupRemoteResources();
  CwSendDirect(socketContext,
               Replies::ConstructBufferForHeaderOnlyResponse(
                   socketContext.RequestHeader.SessionId, Wire::CleanupRemoteResources, static_cast<int64_t>(result)));
}

void CallsWrapper::PersistDedupeCache(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwSizeMessage);
  // The result code is the whole answer: the client learns from it alone whether the storage call
  // succeeded.
  const uint64_t result = _storageApi->PersistDedupeCache();
  CwSendDirect(socketContext,
               Replies::ConstructBufferForHeaderOnlyResponse(socketContext.RequestHeader.SessionId,
                                                             Wire::PersistDedupeCache, static_cast<int64_t>(result)));
}

void CallsWrapper::GetDedupeCacheProperties(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwSizeMessage);
  QorDataStructs::DedupeCacheProperties properties;  // all zero
  // The zeros are what the client gets if the call fails without filling the structure.
  const uint64_t result = _storageApi->GetDedupeCacheProperties(properties);
  CwSendDirect(socketContext, Replies::ConstructBufferForDedupeCachePropertiesResponse(
                                  socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), properties));
}

void CallsWrapper::StartResizingBuiltInDedupeCache(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.size() == sizeof(uint64_t), CwSizeMessage);
  // The eight bytes are taken in the host's byte order without conversion: on a little-endian
  // machine 00 10 00 00 00 00 00 00 is 4096. No range is checked here; zero and very large sizes
  // go to the storage call as they are, and its result code is the answer.
  const auto newSize = CwPayloadAs<uint64_t>(socketContext);
  const uint64_t result = _storageApi->StartResizingBuiltInDedupeCache(newSize);
  CwSendDirect(socketContext, Replies::ConstructBufferForHeaderOnlyResponse(socketContext.RequestHeader.SessionId,
                                                                            Wire::StartResizingBuiltInDedupeCache,
                                                                            static_cast<int64_t>(result)));
}

void CallsWrapper::GetResizeDedupeCacheProgress(OpenSocketContext& socketContext) {
  VerifyRequest(socketContext.Payload.empty(), CwSizeMessage);
  Wire::ResizeBuiltInDedupeCacheProgressResponse progress;  // all zero
  // Here the wire structure itself is handed to the storage call, so no values are copied over as
  // in GetIntegrityCheckProgress. A change to its layout therefore reaches both the storage API
  // and the clients.
  const uint64_t result = _storageApi->GetResizeDedupeCacheProgress(progress);
  CwSendDirect(socketContext, Replies::ConstructBufferForResizeDedupeCacheProgressResponse(
                                  socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), progress));
}

}  // namespace QorRemoteServer::CallsWrapper
