// The record operations of the dispatcher: codes 2 to 13.

#include "server/api/remote/CallsWrapper.h"

#include "server/api/remote/AlignedPayloadArray.h"

#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace QorRemoteServer::CallsWrapper {

using Remoting::OpenSocketContext;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace Replies = QorRemoteCommon::OverNetworkBufferConstructors;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;

namespace {

// Shared by the size and count checks here; the test for an empty data block in WriteRecords has a
// text of its own.
constexpr const char* CwrMessage = "Pointer should be incremented correctly";
constexpr uint64_t CwrHeaderSize = sizeof(Wire::IoRequestHeader);

// Record ids as the services take them (see AlignedPayloadArray).
using CwrIds = AlignedPayloadArray<QorRecordId, uint64_t>;

// The part every record request shares.
struct CwrRequest {
  Wire::IoRequestHeader Header;
  // RecordsCount, once checked.
  uint64_t Count = 0;
  // Made of the header's WriteSessionId and the connection's endpoint bytes.
  QorRemoteCommon::WriteSession Session;
  // The arrays after the header.
  const uint8_t* Arrays = nullptr;
};

// The header, once the payload holds it; its count is not checked yet.
CwrRequest CwrReadHeader(const OpenSocketContext& socketContext, const std::array<uint8_t, 28>& endpoint) {
  // The minimum that makes the header copy below stay inside the payload. The exact size can be
  // tested only once the count is known.
  CallsWrapperBase::VerifyRequest(socketContext.Payload.size() >= CwrHeaderSize, CwrMessage);
  CwrRequest request;
  std::memcpy(&request.Header, socketContext.Payload.data(), CwrHeaderSize);
  request.Session.Id = request.Header.WriteSessionId;
  request.Session.RemoteEndpoint = endpoint;
  // Points into the payload, and one past its end if the payload is just the header. Nothing may
  // be read through it before the array sizes are checked.
  request.Arrays = socketContext.Payload.data() + CwrHeaderSize;
  return request;
}

// A count from 0 to the limit, so that no size computed from it wraps.
void CwrCheckCount(CwrRequest& request) {
  // Signed in the header, so a negative count is caught here before the cast could turn it into a
  // huge one. Count stays 0 until this has run, so it must precede CwrCheckArrays, which would
  // otherwise expect a payload without arrays.
  const int32_t count = request.Header.RecordsCount;
  CallsWrapperBase::VerifyRequest(count >= 0 && count <= CallsWrapper::MaxRecordsCount, CwrMessage);
  request.Count = static_cast<uint64_t>(count);
}

// The payload is the header and `count` elements of `perRecord` bytes.
void CwrCheckArrays(const OpenSocketContext& socketContext, const CwrRequest& request, uint64_t perRecord) {
  // With ids alone, three records need the header plus three ids; zero records need the header and
  // nothing more. Missing and surplus bytes are both refused.
  CallsWrapperBase::VerifyRequest(socketContext.Payload.size() == CwrHeaderSize + perRecord * request.Count,
                                  CwrMessage);
}

void CwrSendDirect(OpenSocketContext& socketContext, const Wire::NonOwningDataBuffer& reply) {
  // Keeps a share of the socket until the send returns, independent of the context's own pointer.
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  Remoting::SendExactly(reply, socket, socketContext.Replies);
}

// Every per-record array of a reply holds exactly the request's count.
template <typename T>
void CwrFit(std::vector<T>& values, uint64_t count, const T& padding = T{}) {
  // Cuts a vector that is too long and pads one that is too short, because the reply builders take
  // a pointer and the request's count.
  values.resize(static_cast<size_t>(count), padding);
}

// The per-record codes likewise; a record the call gave no code of its own
// takes the call's code, or a generic failure when the call reports success:
// a zero would tell the client that a record it never reached was written,
// read or counted.
void CwrFitCodes(std::vector<QorErrorCodes>& errors, uint64_t count, uint64_t result) {
  // If the call coded three of five records and returned success, the last two become
  // QorGenericError; if it returned a failure, they take that failure. Codes that the call did set
  // are not changed.
  const uint64_t missing = result != QorDataStructs::QorNoError ? result : uint64_t{QorDataStructs::QorGenericError};
  CwrFit(errors, count, static_cast<QorErrorCodes>(missing));
}

}  // namespace

// The shared body of the two write operations. `Metadata` sets the size of a payload element and
// `call` picks the storage method. The payload is the header, then the metadata, the map entries
// and the data block; unlike the write into a deduped file, the map is not optional here.
template <typename Metadata, typename Call>
void CallsWrapper::WriteRecords(OpenSocketContext& socketContext, Call&& call) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  // Tested before the count, so a request without data is refused even when it names no records.
  VerifyRequest(request.Header.DedupedDataSize != 0, "ioRequestHeader->DedupedDataSize != 0");
  CwrCheckCount(request);
  const uint64_t count = request.Count;
  const uint64_t dataSize = request.Header.DedupedDataSize;
  // The map is counted together with the metadata: two records take two of each, and the data
  // block fills the rest exactly.
  VerifyRequest(socketContext.Payload.size() ==
                    CwrHeaderSize + count * (sizeof(Metadata) + sizeof(Wire::DedupeMapEntry)) + dataSize,
                CwrMessage);
  // The cast of the size to 32 bits in the call below depends on this limit.
  VerifyRequest(dataSize <= MaxDataBytes, CwrMessage);
  const auto* metadata = reinterpret_cast<const Metadata*>(request.Arrays);
  // The arrays follow one another as wholes, not interleaved: the first map entry comes after the
  // last metadata record.
  const auto* map = reinterpret_cast<const Wire::DedupeMapEntry*>(request.Arrays + count * sizeof(Metadata));
  const uint8_t* data = request.Arrays + count * (sizeof(Metadata) + sizeof(Wire::DedupeMapEntry));
  // The block the write rebuilds from the map is bounded like the one sent.
  uint64_t rebuiltSize = 0;
  // Summed from the metadata, as the map can make records larger in total than the block sent. Two
  // records with a DataSize of 8192 count as 16384.
  for (uint64_t i = 0; i < count; ++i) rebuiltSize += metadata[i].DataSize;
  VerifyRequest(rebuiltSize <= MaxDataBytes, CwrMessage);

  std::vector<QorRecordId> recordIds;
  std::vector<QorErrorCodes> errors;
  const uint64_t result = call(request.Session, data, metadata, map, recordIds, count, static_cast<uint32_t>(dataSize),
                               request.Header.Dedupe, errors, request.Header.RecordSize);
  // Records without an id get a default one, so an id means something only beside a code that
  // reports success.
  CwrFit(recordIds, count);
  CwrFitCodes(errors, count, result);
  // The operation code is taken from the request since two operations share this body. The literal
  // 0 stands in the record size position that MatchRecordKeys fills for one of its operations.
  WriteResponse(socketContext,
                Replies::ConstructBufferForRecordIdsResponse(
                    socketContext.RequestHeader.SessionId, socketContext.RequestHeader.Operation,
                    static_cast<int64_t>(result), request.Header.RecordsCount, 0, recordIds.data(), errors.data()));
}

void CallsWrapper::WriteRawRecords(OpenSocketContext& socketContext) {
  // The lambda passes its named arguments on as lvalues, so storage's output references bind to
  // the vectors in WriteRecords and fill those directly.
  WriteRecords<QorDataStructs::QorRecordMetadata>(
      socketContext, [this](auto&&... arguments) { return _storageApi->WriteRawRecords(arguments...); });
}

void CallsWrapper::WriteUglyRawRecords(OpenSocketContext& socketContext) {
  // Differs from WriteRawRecords by the metadata type, which changes the expected payload size and
  // all offsets after the metadata.
  WriteRecords<QorDataStructs::QorUglyRecordMetadata>(
      socketContext, [this](auto&&... arguments) { return _storageApi->WriteUglyRawRecords(arguments...); });
}

// The shared body of the two read operations. The request holds ids alone; the buffer is sized
// from the count and the record size, storage fills it, and the reply carries data, metadata and
// codes.
template <typename Metadata, typename Call>
void CallsWrapper::ReadRecords(OpenSocketContext& socketContext, Call&& call) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordId));
  const uint64_t count = request.Count;
  const uint32_t recordSize = request.Header.RecordSize;
  // At most 2^20 times 2^32: no wrap in 64 bits.
  const uint64_t bufferSize = count * recordSize;
  // Has to precede the allocation, since both factors come from the request.
  VerifyRequest(bufferSize <= MaxDataBytes, CwrMessage);
  // Not zero-filled: only the bytes the call reports as read are sent.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<uint64_t>(bufferSize, 1)]);
  // `ids` must stay in scope until the call returns, as the pointer below comes from it.
  const CwrIds ids(request.Arrays, count);
  const QorRecordId* recordIds = ids.Data();

  std::vector<Metadata> metadata;
  // Zero until the call reports a size, so that an early failure sends none of the buffer.
  uint64_t dataBytes = 0;
  // Left empty on purpose of CwrFitCodes: a record for which the call adds no code then takes a
  // failure instead of a zero.
  std::vector<QorErrorCodes> errors;
  const uint64_t result =
      call(request.Session, recordIds, buffer.get(), metadata, dataBytes, count, recordSize, errors);
  CwrFit(metadata, count);
  CwrFitCodes(errors, count, result);
  // Never past the buffer, whatever the call reported.
  const auto sent = static_cast<uint32_t>(std::min(dataBytes, bufferSize));
  // `Metadata` is named explicitly so that the reply's layout matches the element type the client
  // asked for.
  CwrSendDirect(socketContext, Replies::ConstructBufferForReadRecordsResponse<Metadata>(
                                   socketContext.RequestHeader.SessionId, socketContext.RequestHeader.Operation,
                                   static_cast<int64_t>(result), request.Header.RecordsCount, recordSize, buffer.get(),
                                   sent, metadata.data(), errors.data()));
}

void CallsWrapper::ReadRawRecords(OpenSocketContext& socketContext) {
  // As with the writes, the arguments go on as lvalues, so the data size and the vectors are
  // written in place.
  ReadRecords<QorDataStructs::QorRecordMetadata>(
      socketContext, [this](auto&&... arguments) { return _storageApi->ReadRawRecords(arguments...); });
}

void CallsWrapper::ReadUglyRawRecords(OpenSocketContext& socketContext) {
  // The request looks the same as for ReadRawRecords; the metadata type changes the reply alone.
  ReadRecords<QorDataStructs::QorUglyRecordMetadata>(
      socketContext, [this](auto&&... arguments) { return _storageApi->ReadUglyRawRecords(arguments...); });
}

void CallsWrapper::DeleteRecords(OpenSocketContext& socketContext) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordId));
  std::vector<QorErrorCodes> errors;
  const CwrIds ids(request.Arrays, request.Count);
  const uint64_t result = _storageApi->DeleteRecords(ids.Data(), request.Count, request.Session, errors);
  // A record that the call did not get to is reported as failed, so the client does not take its
  // reference for gone.
  CwrFitCodes(errors, request.Count, result);
  WriteResponse(socketContext, Replies::ConstructBufferForErrorCodesResponse(
                                   socketContext.RequestHeader.SessionId, Wire::DeleteRecords,
                                   static_cast<int64_t>(result), request.Header.RecordsCount, errors.data()));
}

void CallsWrapper::ReadKeys(OpenSocketContext& socketContext) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordId));
  std::vector<QorRecordKey> keys;
  std::vector<QorErrorCodes> errors;
  const CwrIds ids(request.Arrays, request.Count);
  const uint64_t result = _storageApi->ReadKeys(ids.Data(), keys, request.Count, request.Session, errors);
  // Pads with default keys, which the client must tell from real ones by the code beside them.
  CwrFit(keys, request.Count);
  CwrFitCodes(errors, request.Count, result);
  WriteResponse(socketContext, Replies::ConstructBufferForReadKeysResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                   request.Header.RecordsCount, keys.data(), errors.data()));
}

// Follows the same steps as ReadKeys with another element type. The header's record size is not
// used, since no record data is read.
void CallsWrapper::ReadMetadata(OpenSocketContext& socketContext) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordId));
  std::vector<QorDataStructs::QorRecordRawMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  const CwrIds ids(request.Arrays, request.Count);
  const uint64_t result = _storageApi->ReadMetadata(ids.Data(), metadata, request.Count, request.Session, errors);
  CwrFit(metadata, request.Count);
  CwrFitCodes(errors, request.Count, result);
  WriteResponse(socketContext, Replies::ConstructBufferForReadMetadataResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                   request.Header.RecordsCount, metadata.data(), errors.data()));
}

// The shared body of the three key matches. `call` is given the whole request, so that each
// operation can take the header fields it needs, while checking, fitting and replying stay in one
// place.
template <typename Call>
void CallsWrapper::MatchRecordKeys(OpenSocketContext& socketContext, Call&& call) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordKey));
  std::vector<QorRecordId> recordIds;
  std::vector<QorErrorCodes> errors;
  const uint64_t result = call(reinterpret_cast<const QorRecordKey*>(request.Arrays), recordIds, request, errors);
  // A key without an id gets a default one; its code tells the client whether there was a match.
  CwrFit(recordIds, request.Count);
  CwrFitCodes(errors, request.Count, result);
  // Only the copying match repeats the record size.
  const int32_t operation = socketContext.RequestHeader.Operation;
  // For a RecordSize of 4096 the reply repeats 4096 after MatchKeysNoDedupe and holds 0 after the
  // other two.
  const uint32_t recordSize = operation == Wire::MatchKeysNoDedupe ? request.Header.RecordSize : 0;
  WriteResponse(socketContext, Replies::ConstructBufferForRecordIdsResponse(
                                   socketContext.RequestHeader.SessionId, operation, static_cast<int64_t>(result),
                                   request.Header.RecordsCount, recordSize, recordIds.data(), errors.data()));
}

void CallsWrapper::MatchKeys(OpenSocketContext& socketContext) {
  MatchRecordKeys(socketContext, [this](const QorRecordKey* keys, std::vector<QorRecordId>& recordIds,
                                        const CwrRequest& request, std::vector<QorErrorCodes>& errors) {
    return _storageApi->MatchKeys(keys, recordIds, request.Count, request.Session, errors);
  });
}

void CallsWrapper::MatchKeysIncrementRefs(OpenSocketContext& socketContext) {
  MatchRecordKeys(socketContext, [this](const QorRecordKey* keys, std::vector<QorRecordId>& recordIds,
                                        const CwrRequest& request, std::vector<QorErrorCodes>& errors) {
    return _storageApi->MatchKeysIncrementRefs(keys, recordIds, request.Count, request.Session, errors);
  });
}

void CallsWrapper::MatchKeysNoDedupe(OpenSocketContext& socketContext) {
  MatchRecordKeys(socketContext, [this](const QorRecordKey* keys, std::vector<QorRecordId>& recordIds,
                                        const CwrRequest& request, std::vector<QorErrorCodes>& errors) {
    // The storage method has two size parameters, and both are given the one record size of the
    // header.
    return _storageApi->MatchKeysNoDedupe(keys, recordIds, request.Count, request.Header.RecordSize, request.Session,
                                          errors, request.Header.RecordSize);
  });
}

void CallsWrapper::IncrementRefs(OpenSocketContext& socketContext) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  // Keys are optional: any bytes after the ids must be exactly one key each.
  const uint64_t idsEnd = CwrHeaderSize + request.Count * sizeof(QorRecordId);
  // With two records, a payload that ends after two ids has no keys, and one that goes on must
  // hold exactly two keys. A single key is refused by the check below, and so are extra bytes
  // after a count of zero.
  const bool withKeys = idsEnd < socketContext.Payload.size();
  CwrCheckArrays(socketContext, request, withKeys ? sizeof(QorRecordId) + sizeof(QorRecordKey) : sizeof(QorRecordId));
  // Null tells storage that no keys were sent. The keys start after the last id, as the two arrays
  // are not interleaved.
  const auto* keys =
      withKeys ? reinterpret_cast<const QorRecordKey*>(request.Arrays + request.Count * sizeof(QorRecordId)) : nullptr;
  std::vector<QorErrorCodes> errors;
  const CwrIds ids(request.Arrays, request.Count);
  const uint64_t result = _storageApi->IncrementRefs(ids.Data(), keys, request.Count, request.Session, errors);
  CwrFitCodes(errors, request.Count, result);
  WriteResponse(socketContext, Replies::ConstructBufferForErrorCodesResponse(
                                   socketContext.RequestHeader.SessionId, Wire::IncrementRefs,
                                   static_cast<int64_t>(result), request.Header.RecordsCount, errors.data()));
}

void CallsWrapper::ValidateRecords(OpenSocketContext& socketContext) {
  CwrRequest request = CwrReadHeader(socketContext, RemoteEndpointBytes(socketContext));
  CwrCheckCount(request);
  CwrCheckArrays(socketContext, request, sizeof(QorRecordId));
  // The validation reads every record's data into one buffer of this size.
  VerifyRequest(request.Count * request.Header.RecordSize <= MaxDataBytes, CwrMessage);
  std::vector<QorErrorCodes> errors;
  const CwrIds ids(request.Arrays, request.Count);
  // The key pointer leads into the local copy of the header, which lives until the call is done.
  // Validation returns codes alone, so no record data enters the reply.
  const uint64_t result = _storageApi->ValidateRecords(ids.Data(), request.Count, request.Header.RecordSize,
                                                       request.Session, request.Header.PipelineKey.data(), errors);
  CwrFitCodes(errors, request.Count, result);
  WriteResponse(socketContext, Replies::ConstructBufferForErrorCodesResponse(
                                   socketContext.RequestHeader.SessionId, Wire::ValidateRecords,
                                   static_cast<int64_t>(result), request.Header.RecordsCount, errors.data()));
}

}  // namespace QorRemoteServer::CallsWrapper
