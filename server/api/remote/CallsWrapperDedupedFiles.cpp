// The deduped-file operations of the dispatcher: codes 46 to 67.

#include "server/api/remote/CallsWrapper.h"

#include "server/api/remote/AlignedPayloadArray.h"

#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/FixedTextField.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RenameRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace QorRemoteServer::CallsWrapper {

using Remoting::OpenSocketContext;
namespace Wire = QorRemoteCommon::OverNetworkStructures;
namespace Replies = QorRemoteCommon::OverNetworkBufferConstructors;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::DedupedFileName;
using QorDataStructs::DedupedFileSystemEntry;
using QorDataStructs::QorErrorCodes;
using Endpoint = std::array<uint8_t, 28>;

namespace {

// One message serves the size, count and text checks of these handlers, so a refusal does not tell
// which of them failed.
constexpr const char* CwdMessage = "Payload size mismatch";
// Create handlers start from this value and go back to it on failure, so a client is not handed
// whatever a failed call left in the output parameter.
constexpr DedupedFileHandle CwdNoHandle{~uint64_t{0}, 0};

void CwdSendDirect(OpenSocketContext& socketContext, const Wire::NonOwningDataBuffer& reply) {
  // The local copy holds a share of the socket for the length of the send, even if the context's
  // own pointer is reset meanwhile.
  const std::shared_ptr<boost::asio::ip::tcp::socket> socket = socketContext.Socket;
  Remoting::SendExactly(reply, socket, socketContext.Replies);
}

// Takes the operation code from the request header, so one helper serves the handlers whose whole
// answer is a result code. The handlers with a larger reply name their code themselves.
void CwdSendHeaderOnly(OpenSocketContext& socketContext, uint64_t result) {
  CwdSendDirect(socketContext, Replies::ConstructBufferForHeaderOnlyResponse(socketContext.RequestHeader.SessionId,
                                                                             socketContext.RequestHeader.Operation,
                                                                             static_cast<int64_t>(result)));
}

// A fixed-size request, once the payload is exactly `T` and what follows it.
template <typename T>
T CwdRequest(const OpenSocketContext& socketContext, size_t following = 0) {
  // The size must match exactly: a short payload would make the copy below read past its end, and
  // trailing bytes are refused as well. `following` counts a value placed after the struct, such
  // as the 4 bytes of the open mode or the 8 of a new file size. The code after a check counts on
  // VerifyRequest not returning when the condition is false.
  CallsWrapperBase::VerifyRequest(socketContext.Payload.size() == sizeof(T) + following, CwdMessage);
  T request;
  // Copied rather than cast, since the payload's bytes need not be aligned for `T`. The request
  // then also lives on its own, apart from the payload.
  std::memcpy(static_cast<void*>(&request), socketContext.Payload.data(), sizeof(T));
  return request;
}

// Does no bounds check of its own: the caller must already have checked that the payload reaches
// `offset` plus the size of `T`. The handlers do so through the `following` argument of
// CwdRequest, the names and record readers through their minimum size check.
template <typename T>
T CwdValueAt(const OpenSocketContext& socketContext, size_t offset) {
  T value;
  std::memcpy(&value, socketContext.Payload.data() + offset, sizeof(T));
  return value;
}

using CwdChunks = AlignedPayloadArray<ChunkDescriptor, uint64_t>;
using CwdMap = AlignedPayloadArray<Wire::DedupeMapEntry, uint32_t>;

// The text of a field, which must end inside it.
template <size_t Capacity>
std::string_view CwdText(const char (&field)[Capacity]) {
  const auto text = Wire::ReadFixedTextField(field);
  // Must come before the dereference below, as a field with no zero byte inside it yields no text.
  CallsWrapperBase::VerifyRequest(text.has_value(), CwdMessage);
  // A view into the field, not a copy, so it must not outlive the request that holds the field.
  return *text;
}

// The entry a path request names: the path in the entry's name, every other
// byte zero. A path the name cannot hold is refused, not cut.
DedupedFileSystemEntry CwdEntryOf(const Wire::PathRequest& request) {
  const std::string_view path = CwdText(request.Path);
  // Strictly less, which leaves room for the zero byte: a path of NameCapacity - 1 bytes passes
  // and one of NameCapacity bytes is refused.
  CallsWrapperBase::VerifyRequest(path.size() < DedupedFileSystemEntry::NameCapacity, CwdMessage);
  DedupedFileSystemEntry entry;
  // No terminator is written here. The zero after the path is the one the entry started with, so
  // this depends on a new entry having a zeroed name.
  std::memcpy(entry.Name, path.data(), path.size());
  return entry;
}

// Pairs the caller id from the request body with the endpoint bytes derived from the connection's
// context. Handlers that leave nothing open or locked for the session pass this instead of a
// CwdCaller.
QorRemoteCommon::WriteSession CwdSession(const QorDataStructs::Uuid& callerId, const Endpoint& endpoint) {
  QorRemoteCommon::WriteSession session;
  session.Id = callerId;
  session.RemoteEndpoint = endpoint;
  return session;
}

// One caller of the operations that keep what it opened or locked, under
// both names the storage API gives a caller: the CallerInfo carries the
// request's session, whose end releases the file or lock; the WriteSession is
// the same caller id and endpoint. Passed where either is taken.
struct CwdCaller {
  QorRemoteCommon::WriteSession Session;
  QorDataStructs::CallerInfo Info;

  // The two conversions let one argument bind to either parameter type. They return references to
  // members, so the CwdCaller must live until the storage call returns; a temporary written in the
  // argument list does.
  operator const QorRemoteCommon::WriteSession&() const { return Session; }
  operator const QorDataStructs::CallerInfo&() const { return Info; }
};

// Fills both identities from the same id and endpoint so that they cannot disagree, then adds the
// session id, which comes from the request header and not from the body.
CwdCaller CwdCallerOf(const OpenSocketContext& socketContext, const QorDataStructs::Uuid& callerId,
                      const Endpoint& endpoint) {
  CwdCaller caller;
  caller.Session = CwdSession(callerId, endpoint);
  caller.Info.CallerId = callerId;
  caller.Info.RemoteEndpoint = endpoint;
  // The length is that of the destination, so the header's session id must hold at least as many
  // bytes.
  std::memcpy(caller.Info.SessionId.Bytes.data(), socketContext.RequestHeader.SessionId.data,
              caller.Info.SessionId.Bytes.size());
  return caller;
}

// A names request: its caller and names, each of which must end inside its
// field.
struct CwdNames {
  QorDataStructs::Uuid CallerId;
  std::vector<DedupedFileName> Names;
};

// Works from the outside in: the fixed header, the count, the exact payload size, and then the
// names. Storage sees the list after the last name has passed, so one bad name refuses the whole
// request.
CwdNames CwdReadNames(const OpenSocketContext& socketContext) {
  const auto& payload = socketContext.Payload;
  CallsWrapperBase::VerifyRequest(payload.size() >= sizeof(Wire::DedupedFileNamesRequest), CwdMessage);
  const auto header = CwdValueAt<Wire::DedupedFileNamesRequest>(socketContext, 0);
  // The count is bounded before it is multiplied below. Without this a huge count could wrap the
  // product to a small number that happens to match the payload.
  CallsWrapperBase::VerifyRequest(header.FilesCount <= CallsWrapper::MaxFileNamesCount, CwdMessage);
  // Exact again: with FilesCount 3 the payload must be the header plus three names, and with 0 the
  // header alone.
  CallsWrapperBase::VerifyRequest(
      payload.size() == sizeof(header) + header.FilesCount * sizeof(DedupedFileName), CwdMessage);
  CwdNames names;
  names.CallerId = header.CallerId;
  names.Names.resize(static_cast<size_t>(header.FilesCount));
  // The names lie back to back in the payload as they do in the vector, so one copy moves the
  // whole list.
  std::memcpy(names.Names.data(), payload.data() + sizeof(header), names.Names.size() * sizeof(DedupedFileName));
  // The copies are checked, not the payload, so the bytes that pass are the very ones handed to
  // storage.
  for (const DedupedFileName& name : names.Names) {
    CallsWrapperBase::VerifyRequest(Wire::ReadFixedTextField(name.data(), name.size()).has_value(), CwdMessage);
  }
  return names;
}

// The memset overwrites whatever the constructor set, padding included, so a name without
// information travels as plain zero bytes.
DedupedFileInfo CwdZeroInfo() {
  DedupedFileInfo info;
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
  return info;
}

// A record request inside a deduped file: the header with its counts checked
// (records 0 to MaxRecordsCount, descriptors at most MaxChunksCount) and the
// arrays after it.
struct CwdIo {
  Wire::DedupedFileIoHeader Header;
  // The same number as the header's RecordsCount, but unsigned and 64 bits wide, so that the size
  // products of the handlers are computed in 64 bits.
  uint64_t Count = 0;
  uint64_t ChunksCount = 0;
  QorRemoteCommon::WriteSession Session;
  // Points into the payload and owns nothing, so it is good while the payload stays in place. It
  // may be one past the end when nothing follows the header.
  const uint8_t* Arrays = nullptr;
};

// Checks the header and its two counts, but not the total size, because what follows the header
// differs by operation. Each handler must compare the payload size itself before it reads through
// Arrays.
CwdIo CwdReadIo(const OpenSocketContext& socketContext, const Endpoint& endpoint) {
  CallsWrapperBase::VerifyRequest(socketContext.Payload.size() >= sizeof(Wire::DedupedFileIoHeader), CwdMessage);
  CwdIo io;
  io.Header = CwdValueAt<Wire::DedupedFileIoHeader>(socketContext, 0);
  const int32_t count = io.Header.Io.RecordsCount;
  // Tested while still signed: a count of -1 turned into an unsigned 64-bit number first would
  // become 2^64 - 1.
  CallsWrapperBase::VerifyRequest(count >= 0 && count <= CallsWrapper::MaxRecordsCount, CwdMessage);
  CallsWrapperBase::VerifyRequest(io.Header.ChunksCount <= CallsWrapper::MaxChunksCount, CwdMessage);
  io.Count = static_cast<uint64_t>(count);
  io.ChunksCount = io.Header.ChunksCount;
  // This header carries the caller id as WriteSessionId, where the other requests have a CallerId
  // field.
  io.Session = CwdSession(io.Header.Io.WriteSessionId, endpoint);
  io.Arrays = socketContext.Payload.data() + sizeof(Wire::DedupedFileIoHeader);
  return io;
}

// Every per-record or per-name array of a reply holds exactly its count,
// padded with zeros.
template <typename T>
void CwdFit(std::vector<T>& values, uint64_t count, const T& padding = T{}) {
  // Works in both directions: for a count of 5, three values gain two paddings and seven are cut
  // to five. The reply builders are given a bare pointer and a count, so a shorter vector would be
  // read past its end.
  values.resize(static_cast<size_t>(count), padding);
}

// The per-record or per-name codes likewise; an item the call gave no code of
// its own takes the call's code, or a generic failure when the call reports
// success: a zero would tell the client that an item it never reached was
// done.
void CwdFitCodes(std::vector<QorErrorCodes>& errors, uint64_t count, uint64_t result) {
  // For four items of which the call coded two, the last two take the call's failure code, or
  // QorGenericError if the call returned success. Codes already in the vector stay as they are,
  // zeros included, so this helps only if the call has not filled the vector with zeros
  // beforehand.
  const uint64_t missing = result != QorDataStructs::QorNoError ? result : uint64_t{QorDataStructs::QorGenericError};
  CwdFit(errors, count, static_cast<QorErrorCodes>(missing));
}

}  // namespace

void CallsWrapper::CreateDedupedFile(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::CreateDedupedFileRequest>(socketContext);
  // Called for its check alone; the returned text is dropped. The raw field goes to storage
  // further down, and a path without a zero byte would have no end there.
  CwdText(request.Path);
  const DedupedFileInfo info =
      DedupedFileInfo::Request(request.IndexFileFormat, request.HeaderWord, request.HeaderValue, request.RecordsCount);
  DedupedFileHandle handle = CwdNoHandle;
  // The caller is built with the session id because the file stays open after this request, and
  // the end of the session has to release it.
  const uint64_t result = _storageApi->CreateDedupedFile(
      request.Path, info, CwdCallerOf(socketContext, request.CallerId, RemoteEndpointBytes(socketContext)), handle);
  // The call may have written to the handle before it failed, so the starting value is restored.
  if (result != QorDataStructs::QorNoError) handle = CwdNoHandle;
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileResponse(socketContext.RequestHeader.SessionId,
                                                               Wire::CreateDedupedFile, static_cast<int64_t>(result),
                                                               handle));
}

// The parent is given by an open handle, not by a path, and the caller id comes from the same
// embedded request. The child's own handle goes back to the client and is tied to the session just
// as in CreateDedupedFile.
void CallsWrapper::CreateDedupedFileChild(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::CreateDedupedFileChildRequest>(socketContext);
  CwdText(request.ChildPath);
  DedupedFileHandle child = CwdNoHandle;
  const uint64_t result = _storageApi->CreateDedupedFileChild(
      CwdCallerOf(socketContext, request.Parent.CallerId, RemoteEndpointBytes(socketContext)), request.Parent.Handle,
      request.ChildPath, child);
  // As in CreateDedupedFile, a failed call must not leave a usable looking handle in the reply.
  if (result != QorDataStructs::QorNoError) child = CwdNoHandle;
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileResponse(socketContext.RequestHeader.SessionId,
                                                               Wire::CreateDedupedFileChild,
                                                               static_cast<int64_t>(result), child));
}

void CallsWrapper::OpenDedupedFile(OpenSocketContext& socketContext) {
  // The extra four bytes are the open mode. They are counted here as unsigned and read below as
  // signed, which have the same width.
  const auto request = CwdRequest<Wire::DedupedFileRequest>(socketContext, sizeof(uint32_t));
  CwdText(request.Path);
  // The mode starts right behind the request, so its offset is the size of the request.
  const auto openMode = CwdValueAt<int32_t>(socketContext, sizeof(request));
  DedupedFileInfo info;
  // `info` is purely an output here: storage fills it, and the reply hands it to the client
  // together with the result.
  const uint64_t result = _storageApi->OpenDedupedFile(
      request.Path, CwdCallerOf(socketContext, request.CallerId, RemoteEndpointBytes(socketContext)), info, openMode);
  // Nothing was opened: no handle to use, whatever the call left.
  if (result != QorDataStructs::QorNoError) info = DedupedFileInfo{};
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileInfoResponse(
                    socketContext.RequestHeader.SessionId, Wire::OpenDedupedFile, static_cast<int64_t>(result), info));
}

// The path field of the request is neither used nor checked, as the handle alone picks the file.
// The reply repeats the handle whether or not the flush worked, so success shows in the result
// code alone.
void CallsWrapper::FlushDedupedFile(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::DedupedFileRequest>(socketContext);
  // A copy: the services bind references to the handle, which needs its
  // natural alignment (in the packed request it sits at offset 255).
  const DedupedFileHandle handle = request.Handle;
  const uint64_t result = _storageApi->FlushDedupedFile(
      handle, CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)));
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileResponse(socketContext.RequestHeader.SessionId,
                                                               Wire::FlushDedupedFile, static_cast<int64_t>(result),
                                                               handle));
}

// Runs like FlushDedupedFile. The handle in the reply is the one the client sent, repeated after a
// close as well, so its presence does not mean that the file is still open.
void CallsWrapper::CloseDedupedFile(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::DedupedFileRequest>(socketContext);
  // A copy: the services bind references to the handle, which needs its
  // natural alignment (in the packed request it sits at offset 255).
  const DedupedFileHandle handle = request.Handle;
  const uint64_t result = _storageApi->CloseDedupedFile(
      handle, CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)));
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileResponse(socketContext.RequestHeader.SessionId,
                                                               Wire::CloseDedupedFile, static_cast<int64_t>(result),
                                                               handle));
}

void CallsWrapper::SetDedupedFileSize(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::DedupedFileRequest>(socketContext, sizeof(uint64_t));
  // A copy: the services bind references to the handle, which needs its
  // natural alignment (in the packed request it sits at offset 255).
  const DedupedFileHandle handle = request.Handle;
  // CwdRequest has counted these eight bytes in the payload size, so the read right behind the
  // request stays inside it.
  const auto newSize = CwdValueAt<uint64_t>(socketContext, sizeof(request));
  const uint64_t result = _storageApi->SetDedupedFileSize(
      CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), handle, newSize);
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFileResponse(socketContext.RequestHeader.SessionId,
                                                               Wire::SetDedupedFileSize, static_cast<int64_t>(result),
                                                               handle));
}

// The payload holds the header, one metadata record per item, one map entry per item if the header
// asks for a map, the data block and then the chunk descriptors. The offsets below follow that
// order, so a change to the layout must be made in the size check and in the pointers together.
void CallsWrapper::WriteRawDataInDedupedFile(OpenSocketContext& socketContext) {
  const CwdIo io = CwdReadIo(socketContext, RemoteEndpointBytes(socketContext));
  const Wire::IoRequestHeader& header = io.Header.Io;
  const bool withMap = header.Reserved != 0;  // HasDedupeMap
  const uint64_t dataSize = header.DedupedDataSize;
  // Bounding the size before it enters the sum below keeps that sum from wrapping. The later cast
  // to 32 bits also relies on this limit.
  VerifyRequest(dataSize <= MaxDataBytes, CwdMessage);
  // Without a map the entry's size drops out, so three records take three metadata records; with
  // one they take three metadata records and three map entries.
  const uint64_t perRecord = sizeof(QorDataStructs::QorRecordMetadata) + (withMap ? sizeof(Wire::DedupeMapEntry) : 0);
  // Every pointer below is derived from these same terms, so none may be read before this equality
  // holds.
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::DedupedFileIoHeader) + io.Count * perRecord + dataSize +
                                                    io.ChunksCount * sizeof(ChunkDescriptor),
                CwdMessage);
  const auto* metadata = reinterpret_cast<const QorDataStructs::QorRecordMetadata*>(io.Arrays);
  const uint8_t* afterMetadata = io.Arrays + io.Count * sizeof(QorDataStructs::QorRecordMetadata);
  // Given a count of zero when there is no map, because the bytes at that place are then the data
  // block.
  const CwdMap map(afterMetadata, withMap ? io.Count : 0);
  const uint8_t* data = io.Arrays + io.Count * perRecord;
  // The data block may have any length, so the descriptors behind it can start at any byte. They
  // go through CwdChunks rather than a plain cast.
  const CwdChunks chunks(data + dataSize, io.ChunksCount);
  if (withMap) {
    // The block the write rebuilds from the map is bounded like the one sent.
    uint64_t rebuiltSize = 0;
    // The sum is independent of the bytes sent: ten records with a DataSize of 4096 count as 40960
    // here, however small dataSize is.
    for (uint64_t i = 0; i < io.Count; ++i) rebuiltSize += metadata[i].DataSize;
    VerifyRequest(rebuiltSize <= MaxDataBytes, CwdMessage);
  }
  std::vector<QorErrorCodes> errors;
  // A null map tells storage that the data is to be taken as sent, which is distinct from a map
  // that is present. The request tag is handed on and also repeated in the reply.
  const uint64_t result = _storageApi->WriteRawDataInDedupedFile(
      io.Session, data, withMap ? map.Data() : nullptr, metadata, io.Count, io.Header.RequestTag, io.Header.Handle,
      io.ChunksCount, chunks.Data(), static_cast<uint32_t>(dataSize), header.Dedupe, errors, header.RecordSize,
      header.PipelineKey.data());
  // Has to run before the reply is built, which reads RecordsCount codes from the vector.
  CwdFitCodes(errors, io.Count, result);
  CwdSendDirect(socketContext, Replies::ConstructBufferForDedupedFileCodesResponse(
                                   socketContext.RequestHeader.SessionId, Wire::WriteRawDataInDedupedFile,
                                   static_cast<int64_t>(result), io.Header.RequestTag, header.RecordsCount,
                                   errors.data()));
}

void CallsWrapper::MatchKeysIncRefsInDedupedFile(OpenSocketContext& socketContext) {
  const CwdIo io = CwdReadIo(socketContext, RemoteEndpointBytes(socketContext));
  // Keys first, then descriptors; this operation carries no data block, so the header's data size
  // takes no part in the sum.
  VerifyRequest(socketContext.Payload.size() == sizeof(Wire::DedupedFileIoHeader) +
                                                    io.Count * sizeof(QorDataStructs::QorRecordKey) +
                                                    io.ChunksCount * sizeof(ChunkDescriptor),
                CwdMessage);
  const auto* keys = reinterpret_cast<const QorDataStructs::QorRecordKey*>(io.Arrays);
  const CwdChunks chunks(io.Arrays + io.Count * sizeof(QorDataStructs::QorRecordKey),
                                         io.ChunksCount);
  std::vector<QorErrorCodes> errors;
  // The answer is a code per key and no record ids: storage is given the target handle, the
  // descriptors and the tag along with the keys.
  const uint64_t result = _storageApi->MatchKeysIncRefsInDedupedFile(
      keys, io.Count, io.Header.RequestTag, io.Header.Io.RecordSize, io.Header.Handle, io.ChunksCount, chunks.Data(),
      io.Session, errors);
  CwdFitCodes(errors, io.Count, result);
  CwdSendDirect(socketContext, Replies::ConstructBufferForDedupedFileCodesResponse(
                                   socketContext.RequestHeader.SessionId, Wire::MatchKeysIncRefsInDedupedFile,
                                   static_cast<int64_t>(result), io.Header.RequestTag, io.Header.Io.RecordsCount,
                                   errors.data()));
}

void CallsWrapper::ReadRawDataInDedupedFile(OpenSocketContext& socketContext) {
  const CwdIo io = CwdReadIo(socketContext, RemoteEndpointBytes(socketContext));
  // No per-record array is sent: the record count enters the buffer size and the reply, but not
  // the expected payload size.
  VerifyRequest(socketContext.Payload.size() ==
                    sizeof(Wire::DedupedFileIoHeader) + io.ChunksCount * sizeof(ChunkDescriptor),
                CwdMessage);
  const uint32_t recordSize = io.Header.Io.RecordSize;
  // At most 2^20 times 2^32: no wrap in 64 bits.
  const uint64_t bufferSize = io.Count * recordSize;
  VerifyRequest(bufferSize <= MaxDataBytes, CwdMessage);
  // Not zero-filled: only the bytes the call reports as read are sent.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<uint64_t>(bufferSize, 1)]);
  const CwdChunks chunks(io.Arrays, io.ChunksCount);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(static_cast<size_t>(io.Count));
  // Sized for the call, each code a failure until the call gives its own:
  // a record it never reached must not read as read.
  std::vector<QorErrorCodes> errors(static_cast<size_t>(io.Count), QorDataStructs::QorGenericError);
  // Starts at zero, so a call that fails before it reports a size sends no bytes of the
  // uninitialised buffer.
  uint64_t dataBytes = 0;
  const uint64_t result = _storageApi->ReadRawDataInDedupedFile(io.Session, recordSize, io.Count, metadata,
                                                                buffer.get(), dataBytes, io.Header.Handle,
                                                                io.ChunksCount, chunks.Data(), errors);
  // Already sized above, but storage has the vector by reference and may have resized it, and the
  // reply reads exactly RecordsCount elements.
  CwdFit(metadata, io.Count);
  CwdFitCodes(errors, io.Count, result);
  // Never past the buffer, whatever the call reported.
  const auto sent = static_cast<uint32_t>(std::min(dataBytes, bufferSize));
  // The result, the per-record codes and the data travel together, so a client can use the records
  // that were read even when others failed.
  CwdSendDirect(socketContext, Replies::ConstructBufferForReadDedupedFileResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                   io.Header.Io.RecordsCount, recordSize, metadata.data(), errors.data(),
                                   buffer.get(), sent));
}

void CallsWrapper::GetDedupedFilesInfo(OpenSocketContext& socketContext) {
  const CwdNames names = CwdReadNames(socketContext);
  const uint64_t count = names.Names.size();
  // Empty: a call that fails before it gives any name a code leaves them to
  // the call's code, not to zeros.
  std::vector<QorErrorCodes> errors;
  // Starts with zeroed entries, so a name that storage skips is answered with zero bytes and its
  // code.
  std::vector<DedupedFileInfo> infos(static_cast<size_t>(count), CwdZeroInfo());
  const uint64_t result = _storageApi->GetDedupedFilesInfo(
      CwdSession(names.CallerId, RemoteEndpointBytes(socketContext)), names.Names, errors, infos);
  CwdFitCodes(errors, count, result);
  // The padding is passed explicitly, since CwdFit would otherwise add default-constructed entries
  // instead of zeroed ones.
  CwdFit(infos, count, CwdZeroInfo());
  CwdSendDirect(socketContext,
                Replies::ConstructBufferForDedupedFilesInfoResponse(
                    socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), infos.data(), errors.data(),
                    count));
}

void CallsWrapper::DeleteDedupedFiles(OpenSocketContext& socketContext) {
  const CwdNames names = CwdReadNames(socketContext);
  const uint64_t count = names.Names.size();
  // Empty, as for GetDedupedFilesInfo.
  std::vector<QorErrorCodes> errors;
  const uint64_t result = _storageApi->DeleteDedupedFiles(
      CwdSession(names.CallerId, RemoteEndpointBytes(socketContext)), names.Names, errors);
  // A deletion can stop partway, so names beyond the last code are reported as failed and the
  // client does not take them for deleted.
  CwdFitCodes(errors, count, result);
  CwdSendDirect(socketContext, Replies::ConstructBufferForDeleteDedupedFilesResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result),
                                   errors.data(), count));
}

void CallsWrapper::ListDedupeFiles(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::ListDedupeFilesRequest>(socketContext);
  const std::string path(CwdText(request.Path));
  // A copy that storage moves forward, as the request is const. The reply returns it, and the
  // client sends it back to get the next page.
  uint64_t cursor = request.Cursor;
  // A page at most, however many the peer asks for (all of a tree, say): the
  // listener counted that much before the call. The cursor moves past the
  // page only, so the peer goes on from there.
  const uint64_t maxCount = std::min(request.MaxFiles, MaxListedEntries);
  std::vector<DedupedFileSystemEntry> entries;
  const uint64_t result =
      _storageApi->ListDedupeFiles(CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), path,
                                   request.Flag1, request.Flag2, request.Flag3, maxCount, cursor, entries);
  // Never more than asked for, whatever the call returned.
  if (entries.size() > maxCount) entries.resize(static_cast<size_t>(maxCount));
  // The count sent is that of the entries found, not the one asked for: with MaxFiles 5 and three
  // matches the reply holds three, and with none it is an empty list.
  CwdSendDirect(socketContext, Replies::ConstructBufferForListDedupeFilesResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), cursor,
                                   entries.data(), entries.size()));
}

void CallsWrapper::CreateDirectory(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::PathRequest>(socketContext);
  // Checked for its end only; the directory call takes the path itself, so the entry name's
  // capacity does not limit it here.
  CwdText(request.Path);
  // The storage call is an argument, so it has finished before the reply is built from its result.
  CwdSendHeaderOnly(socketContext, _storageApi->CreateDirectoryA(
                                       CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), request.Path));
}

void CallsWrapper::DeleteDirectory(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::PathRequest>(socketContext);
  // The same check as in CreateDirectory, and a failure likewise travels as the result code of a
  // reply without a body.
  CwdText(request.Path);
  CwdSendHeaderOnly(socketContext, _storageApi->DeleteDirectory(
                                       CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), request.Path));
}

void CallsWrapper::GetCustomMetadata(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::PathRequest>(socketContext);
  // The path has to fit an entry's name here, so a long path is refused before storage is asked.
  const DedupedFileSystemEntry entry = CwdEntryOf(request);
  // 576 KiB, zeroed: the reply carries all of it, written or not.
  auto metadata = std::make_unique<QorCore::DedupedFileIo::CustomMetadataBlock>();
  const uint64_t result =
      _storageApi->GetCustomMetadata(CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), entry, *metadata);
  // The block is sent whole after a failure too, so the reply's length says nothing about success;
  // the client has to look at the result.
  CwdSendDirect(socketContext, Replies::ConstructBufferForCustomMetadataResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), *metadata));
}

void CallsWrapper::GetMetadataValue(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::MetadataValueRequest>(socketContext);
  const DedupedFileSystemEntry entry = CwdEntryOf(request.Entry);
  const std::string name(CwdText(request.Metadata.Name));
  std::string value;
  // Not const, because a value that cannot be sent turns a success into a failure below.
  uint64_t result = _storageApi->GetMetadataValue(
      name, CwdSession(request.Entry.CallerId, RemoteEndpointBytes(socketContext)), entry, value);
  Wire::MetadataValueReply reply;
  reply.CallerId = request.Entry.CallerId;
  // The value travels as text in its field: one that does not fit with its
  // zero byte, or holds a zero byte of its own, would arrive cut.
  const bool fits = value.size() < sizeof(reply.Value) && value.find('\0') == std::string::npos;
  if (fits) {
    // Copies no terminator, so it relies on the reply's value field starting out zeroed. It also
    // runs after a failed call, with whatever text that call left, usually none being needed then.
    std::memcpy(reply.Value, value.data(), value.size());
  } else if (result == QorDataStructs::QorNoError) {
    // Replaces a success only. If the call itself failed, its own code is kept, as it tells the
    // client more than the misfit does.
    result = QorDataStructs::QorInvalidParameter;
  }
  CwdSendDirect(socketContext, Replies::ConstructBufferForMetadataValueResponse(
                                   socketContext.RequestHeader.SessionId, static_cast<int64_t>(result), reply));
}

void CallsWrapper::SetMetadataValue(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::MetadataValueRequest>(socketContext);
  const DedupedFileSystemEntry entry = CwdEntryOf(request.Entry);
  const std::string name(CwdText(request.Metadata.Name));
  // Both texts end at their first zero byte, so a value with a zero inside it is stored up to that
  // byte.
  const std::string value(CwdText(request.Metadata.Value));
  CwdSendHeaderOnly(socketContext,
                    _storageApi->SetMetadataValue(
                        name, value, CwdSession(request.Entry.CallerId, RemoteEndpointBytes(socketContext)), entry));
}

// Shares its request type with SetMetadataValue. The value field must be present for the size to
// match, but it is not read, so its content has no effect.
void CallsWrapper::DeleteMetadataValue(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::MetadataValueRequest>(socketContext);
  const DedupedFileSystemEntry entry = CwdEntryOf(request.Entry);
  const std::string name(CwdText(request.Metadata.Name));
  CwdSendHeaderOnly(socketContext,
                    _storageApi->DeleteMetadataValue(
                        name, CwdSession(request.Entry.CallerId, RemoteEndpointBytes(socketContext)), entry));
}

// Looks the entry up by path and opens nothing, hence the plain session without the CallerInfo.
// The reply has the same form as that of OpenDedupedFile and differs by its operation code.
void CallsWrapper::GetDedupedFileSystemEntryInfo(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::PathRequest>(socketContext);
  const DedupedFileSystemEntry entry = CwdEntryOf(request);
  DedupedFileInfo info;
  const uint64_t result = _storageApi->GetDedupedFileSystemEntryInfo(
      CwdSession(request.CallerId, RemoteEndpointBytes(socketContext)), entry, info);
  CwdSendDirect(socketContext, Replies::ConstructBufferForDedupedFileInfoResponse(
                                   socketContext.RequestHeader.SessionId, Wire::GetDedupedFileSystemEntryInfo,
                                   static_cast<int64_t>(result), info));
}

void CallsWrapper::LockFileSystemEntry(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::FileSystemEntryRequest>(socketContext);
  // The entry comes whole from the client here instead of being built by CwdEntryOf. Its name is
  // checked for an end, and its other fields go to storage as received.
  CwdText(request.Entry.Name);
  CwdSendHeaderOnly(socketContext,
                    _storageApi->LockFileSystemEntry(
                        request.Entry, request.LockMode,
                        CwdCallerOf(socketContext, request.CallerId, RemoteEndpointBytes(socketContext))));
}

// Builds the caller exactly as LockFileSystemEntry does, so storage sees the same id, endpoint and
// session for both when they come over one session. The request's lock mode is not used.
void CallsWrapper::UnlockFileSystemEntry(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::FileSystemEntryRequest>(socketContext);
  CwdText(request.Entry.Name);
  CwdSendHeaderOnly(socketContext,
                    _storageApi->UnlockFileSystemEntry(
                        request.Entry, CwdCallerOf(socketContext, request.CallerId, RemoteEndpointBytes(socketContext))));
}

void CallsWrapper::Rename(OpenSocketContext& socketContext) {
  const auto request = CwdRequest<Wire::RenameRequest>(socketContext);
  // Both names are checked before storage is called, so a bad new name refuses the request with
  // nothing renamed.
  CwdText(request.OldEntry.Name);
  CwdText(request.NewEntry.Name);
  CwdSendHeaderOnly(socketContext, _storageApi->Rename(request.OldEntry, request.NewEntry,
                                                       CwdSession(request.CallerId, RemoteEndpointBytes(socketContext))));
}

}  // namespace QorRemoteServer::CallsWrapper
