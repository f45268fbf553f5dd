// The file operations of QorConnection: simple files (codes 36 to 43),
// deduped files and directories (46 to 59, 64 to 67) and custom metadata (60
// to 63).

#include "clients/remote/QorConnection.h"

#include "clients/remote/ConnectionSlot.h"
#include "clients/remote/RemoteExchange.h"
#include "clients/remote/ReplyShapes.h"
#include "clients/remote/RequestFields.h"
#include "clients/remote/SaturatingArithmetic.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileIoReply.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/ListDedupeFilesReplyHeader.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RenameRequest.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"

#include <cstring>
#include <limits>

namespace QorRemoteClientCommon {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using QorDataStructs::QorErrorCodes;

namespace {

// The custom-metadata block of a file-system entry.
constexpr uint64_t FilesCustomMetadataSize = 0x90000;
constexpr uint64_t FilesNameCapacity = Wire::DedupedFileRequest::PathCapacity;

// A reply of one SimpleFileRequest block that nobody reads.
uint64_t FilesSimpleFileCall(const RequestBuilder& request) {
  // The block is skipped, not received, because the status alone is the result. It still has to
  // have the expected size when it is there, and HasFixedPayload comes first so that a reply
  // without a block is not skipped over.
  return RemoteExchange(request, sizeof(Wire::SimpleFileRequest), [](ReplyReader& reader) {
    if (HasFixedPayload(reader, sizeof(Wire::SimpleFileRequest))) reader.SkipRest();
  });
}

// A reply of one DedupedFileRequest block; its handle when it carries one,
// else the handle of no file.
QorDataStructs::DedupedFileHandle FilesReceiveHandle(ReplyReader& reader) {
  // A block that arrives with a failing status is read too, so the returned handle is then
  // whatever the server put there. Without a block the default-constructed reply supplies it.
  Wire::DedupedFileRequest reply;
  if (HasFixedPayload(reader, sizeof(reply))) reader.ReceiveValue(reply);
  return reply.Handle;
}

// Shared by the calls that name an open file by its handle and want nothing back but the status.
// FilesReceiveHandle is used here just to check and consume the block; the handle it returns is
// dropped.
uint64_t FilesDedupedFileCall(const RequestBuilder& request) {
  return RemoteExchange(request, sizeof(Wire::DedupedFileRequest),
                        [](ReplyReader& reader) { FilesReceiveHandle(reader); });
}

// The block that names an open file by its handle.
void FilesAddHandleBlock(RequestBuilder& request, const QorDataStructs::DedupedFileHandle& handle,
                         const QorDataStructs::Uuid& clientId) {
  // Path is not filled in, since the handle identifies the file. The callers are flush, close and
  // set-size, and they pass the session's id as the caller id.
  auto& block = request.AddRecord<Wire::DedupedFileRequest>();
  block.Handle = handle;
  block.CallerId = clientId;
}

// A PathRequest block naming a file-system entry by its name.
void FilesAddEntryPath(RequestBuilder& request, const QorDataStructs::DedupedFileSystemEntry& entry,
                       const QorDataStructs::Uuid& clientId) {
  // The name may come from a caller who filled the whole field, so its length is taken with a
  // bound. A name without a terminator inside its field is refused while the request is still
  // being built, before anything goes out. The terminator is not copied: the end of the text in
  // Path depends on the record's bytes as AddRecord delivered them. The bound is the entry's own
  // field, so that field must not outgrow Path.
  auto& block = request.AddRecord<Wire::PathRequest>();
  const size_t length = ::strnlen(entry.Name, sizeof(entry.Name));
  if (length == sizeof(entry.Name)) throw QorMisc::ArgumentException("entry");
  std::memcpy(block.Path, entry.Name, length);
  block.CallerId = clientId;
}

// A MetadataValueRequest of the entry, the value's name and (for a set) the
// value.
void FilesAddMetadataValue(RequestBuilder& request, const QorDataStructs::DedupedFileSystemEntry& entry,
                           const QorDataStructs::Uuid& clientId, const std::string& key, const std::string* value) {
  // Serves get, set and delete alike; a null value means the request carries none and Value stays
  // as AddRecord left it. Each check that throws runs before the exchange, so a refused argument
  // costs no round trip.
  auto& block = request.AddRecord<Wire::MetadataValueRequest>();
  // The comparison is >= to keep one byte for the terminator: in a field of 128 bytes a key of 127
  // characters passes and one of 128 is refused. A zero byte inside the key is refused as well,
  // because the field is terminated text and the key would silently become a shorter one.
  if (key.size() >= sizeof(block.Metadata.Name) || key.find('\0') != std::string::npos) {
    throw QorMisc::ArgumentException("key");
  }
  // The same rule as for the key: with a field of 1024 bytes, 1023 characters is the longest
  // value. An empty value passes and is sent as empty text.
  if (value != nullptr && (value->size() >= sizeof(block.Metadata.Value) || value->find('\0') != std::string::npos)) {
    throw QorMisc::ArgumentException("value");
  }
  // The entry's name must end within its own field, as in FilesAddEntryPath.
  const size_t length = ::strnlen(entry.Name, sizeof(entry.Name));
  if (length == sizeof(entry.Name)) throw QorMisc::ArgumentException("entry");
  std::memcpy(block.Entry.Path, entry.Name, length);
  // The caller id is written twice, here and in the Metadata part below, because the request is
  // made of two blocks that each have their own field for it.
  block.Entry.CallerId = clientId;
  std::memcpy(block.Metadata.Name, key.data(), key.size());
  if (value != nullptr) std::memcpy(block.Metadata.Value, value->data(), value->size());
  block.Metadata.CallerId = clientId;
}

// The names of a names request: `names` after the count.
void FilesAddNames(RequestBuilder& request, const QorDataStructs::Uuid& callerId,
                   const std::vector<QorDataStructs::DedupedFileName>& names) {
  // The array is added from the caller's vector, so `names` has to stay alive and unchanged until
  // the exchange is over. Both users keep it as a reference parameter for the whole call.
  auto& header = request.AddRecord<Wire::DedupedFileNamesRequest>();
  header.CallerId = callerId;
  header.FilesCount = names.size();
  request.AddArray(names.data(), names.size());
}

// The bytes the chunks of a chunked simple-file transfer move: the low 32
// bits of each size, as the server adds them up, in 32 bits.
uint32_t FilesChunkedBytes(const std::vector<QorCore::SimpleFileChunk>& chunks) {
  // The sum is kept in 64 bits so that it cannot wrap before it is compared with the 32-bit limit.
  // A chunk whose Size is 0x100000010 counts as 16 here, since its high half is dropped.
  uint64_t sum = 0;
  for (const auto& chunk : chunks) sum += static_cast<uint32_t>(chunk.Size);
  // Two chunks of 0x80000000 bytes add up to 4294967296, one more than 32 bits hold, and are
  // refused. Narrowing that sum would give 0, and the length would no longer match the chunks.
  if (sum > std::numeric_limits<uint32_t>::max()) throw QorMisc::ArgumentException("chunks");
  return static_cast<uint32_t>(sum);
}

// Chunked and plain transfers use the same operation codes. The chunked form sets ChunksCount and
// appends the chunk array, leaving Offset and Size alone; the plain form in ReadSimpleFile and
// WriteSimpleFile does the reverse.
void FilesAddChunkedRange(RequestBuilder& request, uint64_t fileId,
                          const std::vector<QorCore::SimpleFileChunk>& chunks) {
  // Has to come before the cast below, which would cut a larger count down to its low 32 bits and
  // disagree with the array that follows.
  if (chunks.size() > std::numeric_limits<uint32_t>::max()) throw QorMisc::ArgumentException("chunks");
  auto& range = request.AddRecord<Wire::SimpleFileIoRequest>();
  range.File.SimpleFileId = fileId;
  range.ChunksCount = static_cast<uint32_t>(chunks.size());
  request.AddArray(chunks.data(), chunks.size());
}

// The DedupedFileIoHeader of a record request inside a deduped file.
Wire::DedupedFileIoHeader& FilesAddIoHeader(RequestBuilder& request, const QorDataStructs::DedupedFileHandle& target,
                                            uint64_t chunkCount, uint64_t requestTag, uint64_t count, uint32_t option,
                                            uint32_t dataSize, const QorDataStructs::Uuid& clientId, uint8_t flag,
                                            uint8_t secondFlag) {
  // Fills the part that write, match and read have in common. `option` is the block size for write
  // and read but the reference value for match, and `requestTag` is the transaction id, or 0 for a
  // read. The reference is returned so that a caller can complete the header, as the write does
  // with its key, before the request is sent.
  auto& header = request.AddRecord<Wire::DedupedFileIoHeader>();
  header.Handle = target;
  header.ChunksCount = chunkCount;
  header.RequestTag = requestTag;
  header.Io = RecordsRequestHeader(count, option, dataSize, clientId, flag);
  // Reserved is in use in spite of its name: a write sets it to 1 when a layout array follows and
  // to 0 otherwise, while match and read send 1.
  header.Io.Reserved = secondFlag;
  return header;
}

// The per-record codes of a record reply inside a deduped file.
uint64_t FilesDedupedCodes(const RequestBuilder& request, uint64_t count, std::vector<QorErrorCodes>& errors) {
  // Sized before the exchange, because the codes are received straight into the vector and a
  // failed exchange needs a slot per record to fill. Callers come here with a finished request, so
  // an argument refused while building it leaves `errors` as it was.
  errors.resize(static_cast<size_t>(count));
  const uint64_t size = sizeof(Wire::DedupedFileIoReply) + count * sizeof(QorErrorCodes);
  return ExchangeFailingEveryRecord(errors, count, [&] {
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      // Without a payload the status becomes the code of every record. With one, the codes are
      // taken from the reply even when the overall status is a failure, so that records can
      // differ.
      if (!HasFixedPayload(reader, size)) return FillCodes(errors, count, reader.Status());
      Wire::DedupedFileIoReply reply;
      reader.ReceiveValue(reply);
      // RecordsCount is signed, so its sign is tested before the cast; -1 would otherwise turn
      // into 18446744073709551615. It must equal the count sent, because the vector was sized for
      // exactly that many codes.
      ReplyReader::Require(reply.Io.RecordsCount >= 0 && static_cast<uint64_t>(reply.Io.RecordsCount) == count,
                           "ioResponseHeader->RecordsCount == recordsCount");
      reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
    });
  });
}

}  // namespace

// Simple files.

uint64_t QorConnection::CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller, uint64_t& fileId) {
  // `fileId` is written whenever a usable reply arrives, also for a failing status; if that reply
  // has no block, it gets the default id of an empty SimpleFileRequest. If the exchange throws,
  // `fileId` keeps its old value.
  return RunConnectionSlot("CreateSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::CreateSimpleFile);
    auto& create = request.AddRecord<Wire::CreateSimpleFileRequest>();
    create.CallerId = caller.CallerId;
    create.InitialSize = initialSize;
    return RemoteExchange(request, sizeof(Wire::SimpleFileRequest), [&](ReplyReader& reader) {
      Wire::SimpleFileRequest reply;
      if (HasFixedPayload(reader, sizeof(reply))) reader.ReceiveValue(reply);
      fileId = reply.SimpleFileId;
    });
  });
}

uint64_t QorConnection::CreateSimpleFileWithBackingLocalFile(uint64_t, const CallerInfo&, uint64_t&) {
  return QorDataStructs::QorInvalidConfiguration;
}

uint64_t QorConnection::OpenSimpleFile(const uint64_t& fileId, const CallerInfo& caller) {
  return RunConnectionSlot("OpenSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::OpenSimpleFile);
    // The braces fill the wire record by position, file id first and caller id second, so this
    // line depends on the order of the members in SimpleFileRequest.
    request.AddRecord<Wire::SimpleFileRequest>() = Wire::SimpleFileRequest{fileId, caller.CallerId};
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::OpenSimpleFileWithBackingLocalFile(const uint64_t&, const CallerInfo&) {
  return QorDataStructs::QorInvalidConfiguration;
}

uint64_t QorConnection::DeleteSimpleFile(const uint64_t& fileId) {
  return RunConnectionSlot("DeleteSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::DeleteSimpleFile);
    // No caller id is set, since the interface does not pass one for a delete. FlushSimpleFile
    // sends its block in the same way.
    request.AddRecord<Wire::SimpleFileRequest>().SimpleFileId = fileId;
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::CloseSimpleFile(const uint64_t& fileId, const CallerInfo& caller) {
  return RunConnectionSlot("CloseSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::CloseSimpleFile);
    request.AddRecord<Wire::SimpleFileRequest>() = Wire::SimpleFileRequest{fileId, caller.CallerId};
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::FlushSimpleFile(const uint64_t& fileId) {
  return RunConnectionSlot("FlushSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::FlushSimpleFile);
    request.AddRecord<Wire::SimpleFileRequest>().SimpleFileId = fileId;
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::ReadSimpleFileChunked(const uint64_t& fileId,
                                              const std::vector<QorCore::SimpleFileChunk>& chunks, uint8_t* data) {
  return RunConnectionSlot("ReadSimpleFileChunked", [&] {
    // The length is computed first because it decides both whether the request is allowed and how
    // large the reply must be. Chunks of 4096 and 512 bytes give 4608, and `data` must have room
    // for that many.
    const uint32_t length = FilesChunkedBytes(chunks);
    RequestBuilder request(sessionId_, Wire::ReadSimpleFile);
    FilesAddChunkedRange(request, fileId, chunks);
    const uint64_t size = sizeof(Wire::SimpleFileRequest) + length;
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      // The reply is one block followed by the bytes of the chunks in a single run. With no
      // payload `data` is left untouched; with one it is filled whatever the status says, so its
      // content means something only when the call returns 0.
      if (!HasFixedPayload(reader, size)) return;
      reader.Skip(sizeof(Wire::SimpleFileRequest));
      reader.Receive(data, length);
    });
  });
}

uint64_t QorConnection::ReadSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length, uint8_t* data) {
  return RunConnectionSlot("ReadSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::ReadSimpleFile);
    auto& range = request.AddRecord<Wire::SimpleFileIoRequest>();
    range.File.SimpleFileId = fileId;
    range.Offset = position;
    range.Size = length;
    // The reply has to carry the full length asked for; there is no way to report a shorter read.
    // A range of 4096 bytes needs the block plus exactly 4096 bytes.
    const uint64_t size = sizeof(Wire::SimpleFileRequest) + length;
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      if (!HasFixedPayload(reader, size)) return;
      reader.Skip(sizeof(Wire::SimpleFileRequest));
      reader.Receive(data, length);
    });
  });
}

uint64_t QorConnection::WriteSimpleFileChunked(const uint64_t& fileId,
                                               const std::vector<QorCore::SimpleFileChunk>& chunks,
                                               const uint8_t* data) {
  return RunConnectionSlot("WriteSimpleFileChunked", [&] {
    // The same sum as for a chunked read, here the number of bytes taken from `data`. The caller's
    // buffer must hold at least the sum of the low 32 bits of the chunk sizes, packed without
    // gaps.
    const uint32_t length = FilesChunkedBytes(chunks);
    RequestBuilder request(sessionId_, Wire::WriteSimpleFile);
    FilesAddChunkedRange(request, fileId, chunks);
    // The data goes after the chunk array, so the payload reads range, chunks, bytes. Both arrays
    // belong to the caller and are used by the exchange below.
    request.AddArray(data, length);
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::WriteSimpleFile(const uint64_t& fileId, uint64_t position, uint32_t length,
                                        const uint8_t* data) {
  return RunConnectionSlot("WriteSimpleFile", [&] {
    RequestBuilder request(sessionId_, Wire::WriteSimpleFile);
    auto& range = request.AddRecord<Wire::SimpleFileIoRequest>();
    range.File.SimpleFileId = fileId;
    // Offset and Size describe the single range, and ChunksCount is left alone. `length` is also
    // the number of bytes added after the record, so the two cannot disagree.
    range.Offset = position;
    range.Size = length;
    request.AddArray(data, length);
    return FilesSimpleFileCall(request);
  });
}

uint64_t QorConnection::GetSimpleFileSize(const uint64_t& fileId, uint64_t& size) {
  return RunConnectionSlot("GetSimpleFileSize", [&] {
    RequestBuilder request(sessionId_, Wire::GetSimpleFileSize);
    request.AddRecord<Wire::SimpleFileRequest>().SimpleFileId = fileId;
    constexpr uint64_t replySize = sizeof(Wire::SimpleFileRequest) + sizeof(uint64_t);
    return RemoteExchange(request, replySize, [&](ReplyReader& reader) {
      // Starts at 0 so that a reply without a payload sets `size` to 0 instead of leaving the
      // caller's old number in it. An exchange that throws does not reach the assignment.
      uint64_t received = 0;
      if (HasFixedPayload(reader, replySize)) {
        reader.Skip(sizeof(Wire::SimpleFileRequest));
        reader.ReceiveValue(received);
      }
      size = received;
    });
  });
}

// Deduped files.

uint64_t QorConnection::CreateDedupedFile(const char* name, const DedupedFileInfo& info, const CallerInfo& caller,
                                          DedupedFileHandle& handle) {
  return RunConnectionSlot("CreateDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::CreateDedupedFile);
    auto& create = request.AddRecord<Wire::CreateDedupedFileRequest>();
    // A name that does not fit its field is refused here, before the exchange. `handle` is
    // assigned from any usable reply, so after a failure it holds either what the server sent or
    // the handle of no file.
    CopyTextField(name, create.Path, sizeof(create.Path), "name");
    create.SetInfo(info);
    create.CallerId = caller.CallerId;
    return RemoteExchange(request, sizeof(Wire::DedupedFileRequest),
                          [&](ReplyReader& reader) { handle = FilesReceiveHandle(reader); });
  });
}

uint64_t QorConnection::OpenDedupedFile(const char* name, const CallerInfo& caller, DedupedFileInfo& info,
                                        int32_t openMode) {
  return RunConnectionSlot("OpenDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::OpenDedupedFile);
    auto& open = request.AddRecord<Wire::DedupedFileRequest>();
    CopyTextField(name, open.Path, sizeof(open.Path), "name");
    open.CallerId = caller.CallerId;
    // The open mode is not a member of the block but a separate 32-bit record right behind it, so
    // it has to be added after the block.
    request.AddRecord<int32_t>() = openMode;
    return RemoteExchange(request, sizeof(DedupedFileInfo), [&](ReplyReader& reader) {
      DedupedFileInfo received;
      if (HasFixedPayload(reader, sizeof(received))) reader.ReceiveValue(received);
      // `info` changes only when the open succeeded. GetDedupedFileSystemEntryInfo differs: it
      // overwrites its output on a failing status too.
      if (reader.Succeeded()) info = received;
    });
  });
}

uint64_t QorConnection::FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  return RunConnectionSlot("FlushDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::FlushDedupedFile);
    FilesAddHandleBlock(request, handle, session.Id);
    return FilesDedupedFileCall(request);
  });
}

uint64_t QorConnection::CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  return RunConnectionSlot("CloseDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::CloseDedupedFile);
    FilesAddHandleBlock(request, handle, session.Id);
    return FilesDedupedFileCall(request);
  });
}

uint64_t QorConnection::WriteRawDataInDedupedFile(const WriteSession& session, const uint8_t* data,
                                                  const RecordDataLayout* layout, const RecordMetadata* metadata,
                                                  uint64_t count, uint64_t transactionId,
                                                  const DedupedFileHandle& target, uint64_t chunkCount,
                                                  const ChunkDescriptor* chunks, uint32_t dataSize, uint8_t dedupe,
                                                  ErrorVector& errors, uint32_t blockSize,
                                                  const uint8_t* encryptionKey) {
  return RunConnectionSlot("WriteRawDataInDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::WriteRawDataInDedupedFile);
    // The last argument tells whether a layout array is part of the payload. The order below is
    // metadata, optional layout, data, chunks; the counts in this header give the lengths, so
    // order and header have to be changed together.
    auto& header = FilesAddIoHeader(request, target, chunkCount, transactionId, count, blockSize, dataSize, session.Id,
                                    dedupe, layout != nullptr ? 1 : 0);
    // The number of bytes copied comes from the header's key field, so a non-null `encryptionKey`
    // must point to at least that many. With null the field stays as the header was built.
    if (encryptionKey != nullptr) std::memcpy(header.Io.PipelineKey.data(), encryptionKey, header.Io.PipelineKey.size());
    request.AddArray(metadata, count);
    // This test must remain the same as the one that sets the flag in the header, or the flag
    // would announce an array that is not there, or the reverse.
    if (layout != nullptr) request.AddArray(layout, count);
    // `dataSize` is the total for all records, not the size of one. The chunk array after it has
    // its own count, which need not equal `count`.
    request.AddArray(data, dataSize);
    request.AddArray(chunks, chunkCount);
    return FilesDedupedCodes(request, count, errors);
  });
}

uint64_t QorConnection::MatchKeysIncRefsInDedupedFile(const RecordKey* keys, uint64_t count, uint64_t transactionId,
                                                      uint32_t value, const DedupedFileHandle& target,
                                                      uint64_t chunkCount, const ChunkDescriptor* chunks,
                                                      const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("MatchKeysIncRefsInDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::MatchKeysIncRefsInDedupedFile);
    // No record data travels with a match, hence the data size of 0; `value` takes the place that
    // holds the block size in a write. The two flags are fixed at 1.
    FilesAddIoHeader(request, target, chunkCount, transactionId, count, value, 0, session.Id, 1, 1);
    request.AddArray(keys, count);
    request.AddArray(chunks, chunkCount);
    return FilesDedupedCodes(request, count, errors);
  });
}

uint64_t QorConnection::ReadRawDataInDedupedFile(const WriteSession& session, uint32_t blockSize, uint64_t count,
                                                 std::vector<RecordMetadata>& metadata, uint8_t* data,
                                                 uint64_t& dataBytes, const DedupedFileHandle& target,
                                                 uint64_t chunkCount, const ChunkDescriptor* chunks,
                                                 ErrorVector& errors) {
  return RunConnectionSlot("ReadRawDataInDedupedFile", [&] {
    RequestBuilder request(sessionId_, Wire::ReadRawDataInDedupedFile);
    // A read has no transaction, so the tag is 0, and it sends no data. The chunks are the whole
    // payload after the header.
    FilesAddIoHeader(request, target, chunkCount, 0, count, blockSize, 0, session.Id, 1, 1);
    request.AddArray(chunks, chunkCount);
    // Both vectors get their final size before the exchange because the reply is received directly
    // into them. After a failed call they therefore still have `count` elements, and the metadata
    // has no meaning.
    metadata.resize(static_cast<size_t>(count));
    errors.resize(static_cast<size_t>(count));
    // The caller's buffer holds `blockSize` bytes per record.
    const uint64_t room = count * blockSize;
    // The part of the reply that does not depend on the data: the header, a 32-bit data length,
    // and one metadata entry and one code per record. For 3 records of 4096 bytes, `room` is
    // 12288, and a reply with 5000 data bytes must be exactly `fixed` + 5000 long.
    const uint64_t fixed = sizeof(Wire::DedupedFileIoReply) + sizeof(uint32_t) +
                           count * (sizeof(RecordMetadata) + sizeof(QorErrorCodes));
    return ExchangeFailingEveryRecord(errors, count, [&] {
      // The limit is the largest reply that could be right, with every block full. The addition
      // saturates, so a very large request cannot wrap around to a small limit.
      return RemoteExchange(request, SaturatingAdd(fixed, room), [&](ReplyReader& reader) {
        // Checked by hand instead of with HasFixedPayload, because the size of this reply varies.
        // An empty payload is accepted only with a failing status; with status 0 it falls through
        // to the size check and is refused.
        if (reader.PayloadSize() == 0 && !reader.Succeeded()) return FillCodes(errors, count, reader.Status());
        // Guarantees that the header and the length can be read, and that both per-record arrays
        // fit, before any of them is touched.
        ReplyReader::Require(reader.PayloadSize() >= fixed, "payloadBuffer.size() >= fixedReplySize");
        Wire::DedupedFileIoReply reply;
        reader.ReceiveValue(reply);
        ReplyReader::Require(reply.Io.RecordsCount >= 0 && static_cast<uint64_t>(reply.Io.RecordsCount) == count,
                             "ioResponseHeader->RecordsCount == recordsCount");
        uint32_t length = 0;
        reader.ReceiveValue(length);
        // This bound protects the caller's buffer: `length` comes from the reply and is the number
        // of bytes written to `data` below.
        ReplyReader::Require(length <= room, "dataLength <= recordsCount * blockSize");
        // Equality leaves no bytes over after the three receives that follow, which take metadata,
        // codes and data in the order in which they were sent.
        ReplyReader::Require(reader.PayloadSize() == fixed + length,
                             "payloadBuffer.size() == fixedReplySize + dataLength");
        reader.Receive(metadata.data(), count * sizeof(RecordMetadata));
        reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
        reader.Receive(data, length);
        // Set last, so `dataBytes` keeps its earlier value when the reply has no payload or is
        // refused. Callers should look at it only after a successful call.
        dataBytes = length;
      });
    });
  });
}

uint64_t QorConnection::SetDedupedFileSize(const WriteSession& session, const DedupedFileHandle& handle,
                                           uint64_t size) {
  return RunConnectionSlot("SetDedupedFileSize", [&] {
    RequestBuilder request(sessionId_, Wire::SetDedupedFileSize);
    FilesAddHandleBlock(request, handle, session.Id);
    // The new size follows the handle block as a separate 64-bit record.
    request.AddRecord<uint64_t>() = size;
    return FilesDedupedFileCall(request);
  });
}

uint64_t QorConnection::CreateDedupedFileChild(const CallerInfo& caller, const DedupedFileHandle& parent,
                                               const char* childName, DedupedFileHandle& child) {
  return RunConnectionSlot("CreateDedupedFileChild", [&] {
    RequestBuilder request(sessionId_, Wire::CreateDedupedFileChild);
    auto& create = request.AddRecord<Wire::CreateDedupedFileChildRequest>();
    // The parent is named by its handle and the child by a path, both in one record. `child` is
    // assigned under the same rule as the handle in CreateDedupedFile.
    create.Parent.Handle = parent;
    create.Parent.CallerId = caller.CallerId;
    CopyTextField(childName, create.ChildPath, sizeof(create.ChildPath), "childName");
    return RemoteExchange(request, sizeof(Wire::DedupedFileRequest),
                          [&](ReplyReader& reader) { child = FilesReceiveHandle(reader); });
  });
}

uint64_t QorConnection::GetDedupedFilesInfo(const WriteSession& session, const std::vector<DedupedFileName>& names,
                                            ErrorVector& errors, std::vector<DedupedFileInfo>& infos) {
  return RunConnectionSlot("GetDedupedFilesInfo", [&] {
    RequestBuilder request(sessionId_, Wire::GetDedupedFilesInfo);
    FilesAddNames(request, session.Id, names);
    const uint64_t count = names.size();
    infos.resize(names.size());
    errors.resize(names.size());
    // This reply has no header and no count of its own: its size is the only thing that shows it
    // answers for as many names as were sent. The infos come first, then the codes, both in the
    // order of `names`.
    const uint64_t size = count * (sizeof(DedupedFileInfo) + sizeof(QorErrorCodes));
    return ExchangeFailingEveryRecord(errors, count, [&] {
      return RemoteExchange(request, size, [&](ReplyReader& reader) {
        // When there is no payload `infos` keeps its `count` elements without data from the
        // server, so an element should be used only if its code in `errors` reports success.
        if (!HasFixedPayload(reader, size)) return FillCodes(errors, count, reader.Status());
        reader.Receive(infos.data(), count * sizeof(DedupedFileInfo));
        reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
      });
    });
  });
}

uint64_t QorConnection::ListDedupeFiles(const WriteSession& session, const std::string& directory, int32_t listFiles,
                                        int32_t listDirectories, uint8_t recursive, uint64_t maxCount,
                                        uint64_t& startIndex, std::vector<DedupedFileSystemEntry>& entries) {
  return RunConnectionSlot("ListDedupeFiles", [&] {
    RequestBuilder request(sessionId_, Wire::ListDedupeFiles);
    auto& list = request.AddRecord<Wire::ListDedupeFilesRequest>();
    list.MaxFiles = maxCount;
    list.Cursor = startIndex;
    // The two int32 switches are narrowed to one byte, so only their low 8 bits travel: 1 stays 1,
    // but 256 would arrive as 0.
    list.Flag1 = static_cast<uint8_t>(listFiles);
    list.Flag2 = static_cast<uint8_t>(listDirectories);
    list.Flag3 = recursive;
    // A std::string can hold a zero byte, and c_str() below would end there. Without this check
    // "a\0b" would list the directory "a" instead of being refused.
    if (directory.find('\0') != std::string::npos) throw QorMisc::ArgumentException("directory");
    CopyTextField(directory.c_str(), list.Path, sizeof(list.Path), "directory");
    list.CallerId = session.Id;
    // Both operations saturate, so a caller who passes the largest 64-bit number to mean no limit
    // gets a huge maximum rather than one that wrapped to a small value. It is applied to failing
    // replies below; successful ones are judged by their count.
    const uint64_t maximum = SaturatingAdd(sizeof(Wire::ListDedupeFilesReplyHeader),
                                           SaturatingMultiply(maxCount, sizeof(DedupedFileSystemEntry)));
    // The count is judged before the size it implies, so that a listing
    // longer than asked for is refused as such.
    return RemoteExchange(request, std::numeric_limits<uint64_t>::max(), [&](ReplyReader& reader) {
      // A failing reply may carry a payload, but it is only measured and skipped; `entries` and
      // `startIndex` stay as they were.
      if (!reader.Succeeded()) {
        ReplyReader::Require(reader.PayloadSize() <= maximum, "responseHeader->PayloadSize <= maximumPayload");
        return reader.SkipRest();
      }
      Wire::ListDedupeFilesReplyHeader header;
      reader.ReceiveValue(header);
      // With `maxCount` 100, a reply that lists 101 entries is refused here, even if its size
      // matches its own count.
      ReplyReader::Require(header.FilesListed <= maxCount, "responseHeader->FilesListed <= maxFiles");
      // Remaining is what is left after the header. The product saturates, so a count too large to
      // multiply cannot wrap to a number that happens to match.
      ReplyReader::Require(reader.Remaining() == SaturatingMultiply(header.FilesListed, sizeof(DedupedFileSystemEntry)),
                           "payloadBuffer.size() == sizeof(header) + FilesListed * sizeof(FileSystemEntry)");
      // The old entries are dropped only after the reply has passed its checks. The clear is
      // needed because the receive below appends; a page replaces the previous one and is not
      // added to it.
      entries.clear();
      reader.ReceiveAppended(entries, header.FilesListed);
      // Callers read the name as a terminated string: one that fills its
      // field (which no sound server sends) is cut to end within it.
      for (auto& entry : entries) entry.Name[sizeof(entry.Name) - 1] = '\0';
      // The cursor goes both ways: it was sent as the place to start from and now holds the place
      // to go on from, so passing the same variable again asks for the next page. It moves last,
      // so a listing that breaks off while being received can be repeated from the same place.
      startIndex = header.Cursor;
    });
  });
}

uint64_t QorConnection::DeleteDedupedFiles(const WriteSession&, const std::vector<DedupedFileName>& names,
                                           ErrorVector& errors) {
  return RunConnectionSlot("DeleteDedupedFiles", [&] {
    // Deletes carry no caller.
    RequestBuilder request(sessionId_, Wire::DeleteDedupedFiles);
    FilesAddNames(request, QorDataStructs::Uuid{}, names);
    const uint64_t count = names.size();
    errors.resize(names.size());
    const uint64_t size = count * sizeof(QorErrorCodes);
    return ExchangeFailingEveryRecord(errors, count, [&] {
      return RemoteExchange(request, size, [&](ReplyReader& reader) {
        // The reply is nothing but one code per name, so its size alone ties it to the request. An
        // empty one means that the status applies to every name.
        if (!HasFixedPayload(reader, size)) return FillCodes(errors, count, reader.Status());
        reader.Receive(errors.data(), size);
      });
    });
  });
}

uint64_t QorConnection::CreateDirectoryA(const WriteSession& session, const char* name) {
  return RunConnectionSlot("CreateDirectoryA", [&] {
    RequestBuilder request(sessionId_, Wire::CreateDirectory);
    auto& path = request.AddRecord<Wire::PathRequest>();
    CopyTextField(name, path.Path, sizeof(path.Path), "name");
    path.CallerId = session.Id;
    // No size or reader is passed because nothing is expected beyond the status. DeleteDirectory,
    // the locks, Rename and the metadata set and delete end in the same way.
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::DeleteDirectory(const WriteSession& session, const char* name) {
  return RunConnectionSlot("DeleteDirectory", [&] {
    RequestBuilder request(sessionId_, Wire::DeleteDirectory);
    auto& path = request.AddRecord<Wire::PathRequest>();
    CopyTextField(name, path.Path, sizeof(path.Path), "name");
    path.CallerId = session.Id;
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::LockFileSystemEntry(const DedupedFileSystemEntry& entry, int32_t lockType,
                                            const CallerInfo& caller) {
  return RunConnectionSlot("LockFileSystemEntry", [&] {
    RequestBuilder request(sessionId_, Wire::LockFileSystemEntry);
    // The entry travels whole, as the caller filled it, and not just by name as in
    // FilesAddEntryPath. The braces fill the record by position: entry, caller id, lock type.
    request.AddRecord<Wire::FileSystemEntryRequest>() = Wire::FileSystemEntryRequest{entry, caller.CallerId, lockType};
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::UnlockFileSystemEntry(const DedupedFileSystemEntry& entry, const CallerInfo& caller) {
  return RunConnectionSlot("UnlockFileSystemEntry", [&] {
    RequestBuilder request(sessionId_, Wire::UnlockFileSystemEntry);
    // An unlock uses the same record as a lock and passes 0 for the lock type, which the interface
    // does not supply here.
    request.AddRecord<Wire::FileSystemEntryRequest>() = Wire::FileSystemEntryRequest{entry, caller.CallerId, 0};
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::GetCustomMetadata(const WriteSession& session, const DedupedFileSystemEntry& entry,
                                          CustomMetadataBlock& metadata) {
  return RunConnectionSlot("GetCustomMetadata", [&] {
    RequestBuilder request(sessionId_, Wire::GetCustomMetadata);
    FilesAddEntryPath(request, entry, session.Id);
    return RemoteExchange(request, FilesCustomMetadataSize, [&](ReplyReader& reader) {
      // The size is checked before the status, so a failing reply that does carry a payload must
      // also have the full 0x90000 bytes (589824) before it is skipped.
      if (!HasFixedPayload(reader, FilesCustomMetadataSize)) return;
      // The caller's block receives the reply only for a call that succeeded.
      if (!reader.Succeeded()) return reader.SkipRest();
      // The bytes go straight over the caller's object, so CustomMetadataBlock has to be a plain
      // structure with the wire's layout and at least FilesCustomMetadataSize bytes. 589824 bytes
      // are 512 pairs of a 128-byte key and a 1024-byte value.
      reader.Receive(reinterpret_cast<uint8_t*>(&metadata), FilesCustomMetadataSize);
      // Callers read keys and values as terminated strings, the last value
      // ending the block: one that fills its field (which no sound server
      // sends) is cut to end within it.
      for (auto& entry : metadata.Entries) {
        entry.Key.back() = '\0';
        entry.Value.back() = '\0';
      }
    });
  });
}

uint64_t QorConnection::GetMetadataValue(const std::string& key, const WriteSession& session,
                                         const DedupedFileSystemEntry& entry, std::string& value) {
  return RunConnectionSlot("GetMetadataValue", [&] {
    RequestBuilder request(sessionId_, Wire::GetMetadataValue);
    FilesAddMetadataValue(request, entry, session.Id, key, nullptr);
    return RemoteExchange(request, sizeof(Wire::MetadataValueReply), [&](ReplyReader& reader) {
      Wire::MetadataValueReply reply;
      if (HasFixedPayload(reader, sizeof(reply))) reader.ReceiveValue(reply);
      // The text ends at the first zero byte or, if there is none, at the end of the field, so the
      // read never leaves the reply. A failing call leaves `value` unchanged.
      if (reader.Succeeded()) value.assign(reply.Value, ::strnlen(reply.Value, sizeof(reply.Value)));
    });
  });
}

uint64_t QorConnection::SetMetadataValue(const std::string& key, const std::string& value, const WriteSession& session,
                                         const DedupedFileSystemEntry& entry) {
  return RunConnectionSlot("SetMetadataValue", [&] {
    RequestBuilder request(sessionId_, Wire::SetMetadataValue);
    // Passing the address is what makes this a set: FilesAddMetadataValue then checks and copies
    // the value. Get and delete pass null and differ from each other in the operation code and the
    // reply they expect.
    FilesAddMetadataValue(request, entry, session.Id, key, &value);
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::DeleteMetadataValue(const std::string& key, const WriteSession& session,
                                            const DedupedFileSystemEntry& entry) {
  return RunConnectionSlot("DeleteMetadataValue", [&] {
    RequestBuilder request(sessionId_, Wire::DeleteMetadataValue);
    FilesAddMetadataValue(request, entry, session.Id, key, nullptr);
    return RemoteExchange(request);
  });
}

uint64_t QorConnection::GetDedupedFileSystemEntryInfo(const WriteSession& session,
                                                      const DedupedFileSystemEntry& entry, DedupedFileInfo& info) {
  return RunConnectionSlot("GetDedupedFileSystemEntryInfo", [&] {
    RequestBuilder request(sessionId_, Wire::GetDedupedFileSystemEntryInfo);
    FilesAddEntryPath(request, entry, session.Id);
    return RemoteExchange(request, sizeof(DedupedFileInfo), [&](ReplyReader& reader) {
      DedupedFileInfo received;
      if (HasFixedPayload(reader, sizeof(received))) reader.ReceiveValue(received);
      // Assigned for any usable reply, whatever its status; without a payload `info` becomes a
      // default DedupedFileInfo. Check the result before using it.
      info = received;
    });
  });
}

uint64_t QorConnection::Rename(const DedupedFileSystemEntry& oldEntry, const DedupedFileSystemEntry& newEntry,
                               const WriteSession& session) {
  return RunConnectionSlot("Rename", [&] {
    RequestBuilder request(sessionId_, Wire::Rename);
    // Filled by position, the old entry before the new one. Both have the same type, so swapping
    // them would still compile and would rename in the wrong direction.
    request.AddRecord<Wire::RenameRequest>() = Wire::RenameRequest{oldEntry, newEntry, session.Id};
    return RemoteExchange(request);
  });
}

}  // namespace QorRemoteClientCommon
