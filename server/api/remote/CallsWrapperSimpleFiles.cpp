// The simple-file operations of the dispatcher: codes 36 to 43.

#include "server/api/remote/CallsWrapper.h"

#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"
#include "server/remoting/wire/SimpleFileRequest.h"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace QorRemoteServer::CallsWrapper {

using Remoting::OpenSocketContext;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace Replies = QorRemoteCommon::OverNetworkBufferConstructors;
using QorCore::SimpleFileChunk;

namespace {

// Shared by the size, count and sum checks below, so the text alone does not tell which of them
// refused a request.
constexpr const char* CwsMessage = "Pointer should be incremented correctly";

// Each handler ends here, and the send happens before the handler returns. The buffers a reply may
// point to therefore only have to live in the handler's own scope.
void CwsSendDirect(OpenSocketContext& socketContext, const Wire::NonOwningDataBuffer& reply) {
  // Holds a share of the socket until the send is over, so the socket object outlives the call
  // even if the context lets go of its own pointer.
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  Remoting::SendExactly(reply, socket, socketContext.Replies);
}

// A fixed-size request, once the payload is exactly its size.
template <typename T>
T CwsRequest(const OpenSocketContext& socketContext) {
  // Equality, not a minimum: a payload one byte short would make the copy below read past its end,
  // and one byte long is refused as well.
  CallsWrapperBase::VerifyRequest(socketContext.Payload.size() == sizeof(T), CwsMessage);
  T request;
  // Copied rather than cast, because the payload bytes need not be aligned for T. T must stay
  // trivially copyable.
  std::memcpy(&request, socketContext.Payload.data(), sizeof(T));
  return request;
}

// A simple file's caller: the caller id, the default IPv4 endpoint and the
// request's session, whose end drops the caller's openers.
QorDataStructs::CallerInfo CwsCaller(const OpenSocketContext& socketContext, const QorDataStructs::Uuid& callerId) {
  QorDataStructs::CallerInfo caller = QorDataStructs::CallerInfo::Local(callerId);
  // Only the session is replaced; the id and endpoint stay as Local set them. The length comes
  // from the destination, so the header's session field must hold at least that many bytes.
  std::memcpy(caller.SessionId.Bytes.data(), socketContext.RequestHeader.SessionId.data, caller.SessionId.Bytes.size());
  return caller;
}

// A transfer request: the header, its chunks and its data byte count, all
// checked against the payload and the limits before any is used.
struct CwsTransfer {
  Wire::SimpleFileIoRequest Header;
  // Empty means one contiguous range, given by the header's own Offset and Size. The handlers
  // choose the storage call by this.
  std::vector<SimpleFileChunk> Chunks;
  // The total for either form: the header's Size, or the sum of the chunk sizes.
  uint64_t DataBytes = 0;
};

// `dataFollows`: the data bytes come after the chunks (writes).
CwsTransfer CwsReadTransfer(const OpenSocketContext& socketContext, bool dataFollows) {
  const auto& payload = socketContext.Payload;
  // The checks go from the outside in: the header must fit before its count is read, and the count
  // must be in range and its chunks present before they are copied.
  CallsWrapperBase::VerifyRequest(payload.size() >= sizeof(Wire::SimpleFileIoRequest), CwsMessage);
  CwsTransfer transfer;
  std::memcpy(&transfer.Header, payload.data(), sizeof(transfer.Header));
  const uint64_t count = transfer.Header.ChunksCount;
  // Bounding the count first keeps the multiplication below from wrapping to a small chunksEnd
  // that a short payload would satisfy.
  CallsWrapperBase::VerifyRequest(count <= CallsWrapper::MaxChunksCount, CwsMessage);
  const uint64_t chunksEnd = sizeof(Wire::SimpleFileIoRequest) + count * sizeof(SimpleFileChunk);
  CallsWrapperBase::VerifyRequest(payload.size() >= chunksEnd, CwsMessage);
  if (count == 0) {
    transfer.DataBytes = transfer.Header.Size;
  } else {
    transfer.Chunks.resize(static_cast<size_t>(count));
    std::memcpy(transfer.Chunks.data(), payload.data() + sizeof(Wire::SimpleFileIoRequest),
                count * sizeof(SimpleFileChunk));
    // In 64 bits: a 32-bit sum lets chunks of 2^31 and 2^31 + 16 bytes pass
    // as 16.
    for (const SimpleFileChunk& chunk : transfer.Chunks) {
      // Capping each size before adding it keeps the 64-bit sum honest: two sizes of 2^63 would
      // otherwise add up to 0.
      CallsWrapperBase::VerifyRequest(chunk.Size <= std::numeric_limits<uint32_t>::max(), CwsMessage);
      transfer.DataBytes += chunk.Size;
    }
    // The bound is exclusive and holds for the chunked form only: two chunks of 2^30 bytes make
    // exactly 2^31 and are refused.
    CallsWrapperBase::VerifyRequest(transfer.DataBytes < (uint64_t{1} << 31), CwsMessage);
  }
  // Applies to both forms, and before ReadSimpleFile allocates a buffer of this size.
  CallsWrapperBase::VerifyRequest(transfer.DataBytes <= CallsWrapper::MaxDataBytes, CwsMessage);
  // No gap and no trailing bytes. A write with chunks of 100 and 28 bytes must carry the header,
  // two chunk records and exactly 128 data bytes; the same read must stop after the records.
  CallsWrapperBase::VerifyRequest(payload.size() == chunksEnd + (dataFollows ? transfer.DataBytes : 0), CwsMessage);
  return transfer;
}

}  // namespace

// A storage error does not skip the reply: the result code travels in it as a signed 64-bit value,
// here and in the handlers below.
void CallsWrapper::CreateSimpleFile(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::CreateSimpleFileRequest>(socketContext);
  uint64_t fileId = 0;
  const uint64_t result =
      _storageApi->CreateSimpleFile(request.InitialSize, CwsCaller(socketContext, request.CallerId), fileId);
  // No file was made: no id, whatever the call left.
  if (result != QorDataStructs::QorNoError) fileId = 0;
  CwsSendDirect(socketContext,
                Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                              Wire::CreateSimpleFile, static_cast<int64_t>(result), fileId));
}

// The reply repeats the id from the request, also when the open failed.
void CallsWrapper::OpenSimpleFile(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::SimpleFileRequest>(socketContext);
  const uint64_t result = _storageApi->OpenSimpleFile(request.SimpleFileId, CwsCaller(socketContext, request.CallerId));
  CwsSendDirect(socketContext, Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                                             Wire::OpenSimpleFile,
                                                                             static_cast<int64_t>(result),
                                                                             request.SimpleFileId));
}

// Delete acts on the file id alone, so no caller is built, unlike in open and close.
void CallsWrapper::DeleteSimpleFile(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::SimpleFileRequest>(socketContext);
  const uint64_t result = _storageApi->DeleteSimpleFile(request.SimpleFileId);
  CwsSendDirect(socketContext, Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                                             Wire::DeleteSimpleFile,
                                                                             static_cast<int64_t>(result),
                                                                             request.SimpleFileId));
}

// The caller is built by the same helper as in OpenSimpleFile, so a close from the same session
// and caller id presents the same identity as its open. Change the two together.
void CallsWrapper::CloseSimpleFile(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::SimpleFileRequest>(socketContext);
  const uint64_t result =
      _storageApi->CloseSimpleFile(request.SimpleFileId, CwsCaller(socketContext, request.CallerId));
  CwsSendDirect(socketContext, Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                                             Wire::CloseSimpleFile,
                                                                             static_cast<int64_t>(result),
                                                                             request.SimpleFileId));
}

void CallsWrapper::FlushSimpleFile(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::SimpleFileRequest>(socketContext);
  const uint64_t result = _storageApi->FlushSimpleFile(request.SimpleFileId);
  CwsSendDirect(socketContext, Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                                             Wire::FlushSimpleFile,
                                                                             static_cast<int64_t>(result),
                                                                             request.SimpleFileId));
}

void CallsWrapper::GetSimpleFileSize(OpenSocketContext& socketContext) {
  const auto request = CwsRequest<Wire::SimpleFileRequest>(socketContext);
  uint64_t size = 0;
  const uint64_t result = _storageApi->GetSimpleFileSize(request.SimpleFileId, size);
  // A failed call reports size 0, whatever it left in the variable.
  if (result != QorDataStructs::QorNoError) size = 0;
  CwsSendDirect(socketContext,
                Replies::ConstructBufferForSimpleFileSizeResponse(
                    socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), request.SimpleFileId, size));
}

void CallsWrapper::WriteSimpleFile(OpenSocketContext& socketContext) {
  const CwsTransfer transfer = CwsReadTransfer(socketContext, true);
  const uint64_t fileId = transfer.Header.File.SimpleFileId;
  // Skips the header and the chunk records, the same distance as chunksEnd in CwsReadTransfer,
  // whose last check proved that DataBytes bytes follow. Without chunks the second term is 0.
  const uint8_t* data = socketContext.Payload.data() + sizeof(Wire::SimpleFileIoRequest) +
                        transfer.Chunks.size() * sizeof(SimpleFileChunk);
  // The data is passed as a pointer into the payload. For chunks it is one unbroken run: with
  // sizes 100 and 28, the second chunk's bytes start at data + 100.
  const uint64_t result = transfer.Chunks.empty()
                              ? _storageApi->WriteSimpleFile(fileId, transfer.Header.Offset, transfer.Header.Size, data)
                              : _storageApi->WriteSimpleFileChunked(fileId, transfer.Chunks, data);
  CwsSendDirect(socketContext,
                Replies::ConstructBufferForSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                              Wire::WriteSimpleFile, static_cast<int64_t>(result), fileId));
}

// The chunk list and the buffer allocated here are what WorkingBytes counts for this operation, so
// a new allocation has to be added there too.
void CallsWrapper::ReadSimpleFile(OpenSocketContext& socketContext) {
  const CwsTransfer transfer = CwsReadTransfer(socketContext, false);
  const uint64_t fileId = transfer.Header.File.SimpleFileId;
  // Zero-filled: the reply carries every byte asked for, read or not.
  std::vector<uint8_t> buffer(static_cast<size_t>(transfer.DataBytes));
  const uint64_t result =
      transfer.Chunks.empty()
          ? _storageApi->ReadSimpleFile(fileId, transfer.Header.Offset, transfer.Header.Size, buffer.data())
          : _storageApi->ReadSimpleFileChunked(fileId, transfer.Chunks, buffer.data());
  // The length sent is the number of bytes requested, also when the result is an error. The buffer
  // is a local that outlives this send.
  CwsSendDirect(socketContext,
                Replies::ConstructBufferForReadSimpleFileResponse(socketContext.RequestHeader.SessionId,
                                                                  static_cast<int64_t>(result), fileId, buffer.data(),
                                                                  buffer.size()));
}

}  // namespace QorRemoteServer::CallsWrapper
