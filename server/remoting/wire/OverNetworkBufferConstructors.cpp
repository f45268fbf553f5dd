/*
 * Turns the outcome of storage operations into wire messages in two forms. The buffer builders
 * begin with OnbcStart, which places the response header with a payload size worked out in
 * advance, and then push the payload in wire order: fixed records as owned heap copies, arrays as
 * pointers to the caller's memory. The contiguous builders size the caller's vector once and copy
 * the message into it, most of them through OnbcContiguous, whose Finish checks that the vector
 * came out exactly full. In both forms the layout is stated twice, as a size sum and as a sequence
 * of pushes or appends, so the two must change together. No state is kept between calls.
 */
#include "server/remoting/wire/OverNetworkBufferConstructors.h"

#include "server/foundation/errors/Assert.h"
#include "server/remoting/wire/DedupedFileIoReply.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListDedupeFilesReplyHeader.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"
#include "server/remoting/wire/SimpleFileRequest.h"

#include <cstring>

namespace QorRemoteCommon::OverNetworkBufferConstructors {

using OverNetworkStructures::IoRequestHeader;
using OverNetworkStructures::ResponseHeaderCommon;

namespace {

// Typed as uint64_t so that the payload sums built on it are carried out in 64 bits, even where
// the other terms are 32-bit values such as dataBytes.
constexpr uint64_t OnbcHeaderSize = sizeof(IoRequestHeader);
// Bytes that one error code adds per record. Replies with an error array multiply it by the same
// count they later push, so size and content stay in step.
constexpr uint64_t OnbcErrorSize = sizeof(QorDataStructs::QorErrorCodes);

// Puts the header down as the first block, so the read cursor of the new buffer stands at the
// header. The payload size has to be known here, before any payload block exists, and must equal
// the total of the bytes the caller pushes afterwards: a receiver learns from it how much follows
// the header. The buffer type cannot be copied, so it is handed back by move or built in place;
// borrowed blocks keep pointing at the same memory either way.
NonOwningDataBuffer OnbcStart(const SessionId& sessionId, int32_t operation, int64_t result, uint64_t payloadSize) {
  NonOwningDataBuffer buffer;
  buffer.PushOwnedDataBlock<ResponseHeaderCommon>(sessionId, operation, result, payloadSize);
  return buffer;
}

// Widens the signed wire count before it is multiplied. Without the check, -1 would convert to
// 2^64 - 1 and spoil both the payload size and the length of the pushed blocks. Zero is allowed
// and gives empty arrays. The text after && is a non-null literal, so it does not alter the
// condition and only adds words to it.
uint64_t OnbcRecordsCount(int32_t recordsCount) {
  QOR_ASSERT(recordsCount >= 0 && "A reply carries no negative record count");
  return static_cast<uint64_t>(recordsCount);
}

// Header, then each part back to back.
class OnbcContiguous {
 public:
  // Fixes the message length up front; Append never grows the vector. Earlier contents need no
  // clearing, because a message that passes Finish has overwritten every byte. Only a reference is
  // kept, so the vector must outlive this object and must not be resized by others until Finish.
  OnbcContiguous(std::vector<uint8_t>& buffer, uint64_t size) : buffer_(buffer) { buffer_.resize(size); }
  // Copies one part directly behind the previous one, so the order of calls is the order on the
  // wire. The bound is tested before the copy, since a part larger than the space left would
  // otherwise write past the end of the vector.
  void Append(const void* bytes, size_t length) {
    QOR_ASSERT(offset_ + length <= buffer_.size() && "Response buffer size and offset should be equal");
    std::memcpy(buffer_.data() + offset_, bytes, length);
    offset_ += length;
  }
  // Call it after the last Append. It catches the opposite mistake to the one Append catches: a
  // part that was counted in the size but never written, which would leave trailing bytes that
  // belong to no part. The two locals give the asserted expression the names quoted in the
  // header's description of the contiguous form.
  void Finish() {
    const size_t offset = offset_;
    std::vector<uint8_t>& responseBuffer = buffer_;
    QOR_ASSERT(offset == responseBuffer.size() && "Response buffer size and offset should be equal");
  }

 private:
  // The caller's vector, not a copy; the finished message is left there.
  std::vector<uint8_t>& buffer_;
  // Bytes written so far, and therefore the position of the next part. It never exceeds
  // buffer_.size(), because Append checks before advancing it.
  size_t offset_ = 0;
};

// Shared by the contiguous replies without a payload. The header is built on the stack and copied,
// so the vector ends up exactly sizeof(header) long whatever its length was before.
void OnbcHeaderOnly(const SessionId& sessionId, int32_t operation, int64_t result, std::vector<uint8_t>& buffer) {
  const ResponseHeaderCommon header(sessionId, operation, result, 0);
  OnbcContiguous message(buffer, sizeof(header));
  message.Append(&header, sizeof(header));
  message.Finish();
}

}  // namespace

// The buffer consists of one owned block and borrows nothing, so no caller memory has to outlive
// it.
NonOwningDataBuffer ConstructBufferForHeaderOnlyResponse(const SessionId& sessionId, int32_t operation,
                                                         int64_t result) {
  return OnbcStart(sessionId, operation, result, 0);
}

// The record is copied into an owned block, so `version` may go away once this returns. Applied to
// a reference, sizeof yields the size of the referenced record and not that of a pointer; the
// other single-record replies rely on the same rule.
NonOwningDataBuffer ConstructBufferForServiceVersionResponse(const SessionId& sessionId, int64_t result,
                                                             const QorDataStructs::ServiceVersion& version) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetServiceVersion, result, sizeof(version));
  buffer.PushOwnedDataBlock<QorDataStructs::ServiceVersion>(version);
  return buffer;
}

// Same shape as the service version reply: one copied record, whose size is the whole payload.
NonOwningDataBuffer ConstructBufferForServiceInfoResponse(const SessionId& sessionId, int64_t result,
                                                          const QorDataStructs::ServiceInfo& info) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetServiceInfo, result, sizeof(info));
  buffer.PushOwnedDataBlock<QorDataStructs::ServiceInfo>(info);
  return buffer;
}

// Both arrays are borrowed and must hold recordsCount elements until the buffer is destroyed.
// Entry i of the ids belongs with entry i of the errors; they travel as two separate runs, not as
// interleaved pairs. For 3 records the payload is 62 + 3 * (8 + 8) = 110 bytes.
NonOwningDataBuffer ConstructBufferForRecordIdsResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                        int32_t recordsCount, uint32_t recordSize,
                                                        const QorDataStructs::QorRecordId* recordIds,
                                                        const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, operation, result,
                          OnbcHeaderSize + count * (sizeof(QorDataStructs::QorRecordId) + OnbcErrorSize));
  // The signed recordsCount goes into the header record, while the widened `count` drives the
  // sizes and the pushes. Both come from one parameter, so the receiver's idea of the array
  // lengths matches the blocks.
  buffer.PushOwnedDataBlock<IoRequestHeader>(IoRequestHeader::ForReply(recordsCount, recordSize));
  buffer.PushDataBlock(recordIds, count);
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// The record size is sent as 0 because the reply carries no record data. With 5 records the
// payload is 62 + 5 * 8 = 102 bytes; with none it is the 62-byte header record, followed by an
// empty block.
NonOwningDataBuffer ConstructBufferForErrorCodesResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                         int32_t recordsCount,
                                                         const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, operation, result, OnbcHeaderSize + count * OnbcErrorSize);
  buffer.PushOwnedDataBlock<IoRequestHeader>(IoRequestHeader::ForReply(recordsCount, 0));
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// The keys form one run and the error codes another, so the codes start 62 + 48N bytes into the
// payload: at 158 for 2 records, whose payload is 174 bytes in total.
NonOwningDataBuffer ConstructBufferForReadKeysResponse(const SessionId& sessionId, int64_t result, int32_t recordsCount,
                                                       const QorDataStructs::QorRecordKey* keys,
                                                       const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ReadKeys, result,
                          OnbcHeaderSize + count * (sizeof(QorDataStructs::QorRecordKey) + OnbcErrorSize));
  buffer.PushOwnedDataBlock<IoRequestHeader>(IoRequestHeader::ForReply(recordsCount, 0));
  buffer.PushDataBlock(keys, count);
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// Laid out like the keys reply with 75-byte metadata records in place of the keys: 2 records give
// 62 + 2 * 83 = 228 bytes. Both arrays stay the caller's.
NonOwningDataBuffer ConstructBufferForReadMetadataResponse(const SessionId& sessionId, int64_t result,
                                                           int32_t recordsCount,
                                                           const QorDataStructs::QorRecordRawMetadata* metadata,
                                                           const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ReadMetadata, result,
                          OnbcHeaderSize + count * (sizeof(QorDataStructs::QorRecordRawMetadata) + OnbcErrorSize));
  buffer.PushOwnedDataBlock<IoRequestHeader>(IoRequestHeader::ForReply(recordsCount, 0));
  buffer.PushDataBlock(metadata, count);
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// The data sits in front of the metadata, so a reader needs D to find the later arrays: metadata
// starts at 66 + D. With 2 records of 61-byte metadata and D = 8192, metadata starts at 8258,
// error codes at 8380, and the payload ends at 8396. D is passed separately and is not derived
// from recordsCount * recordSize. All three arrays are borrowed.
template <typename Metadata>
NonOwningDataBuffer ConstructBufferForReadRecordsResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                          int32_t recordsCount, uint32_t recordSize,
                                                          const uint8_t* data, uint32_t dataBytes,
                                                          const Metadata* metadata,
                                                          const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, operation, result,
                          OnbcHeaderSize + sizeof(uint32_t) + dataBytes + count * (sizeof(Metadata) + OnbcErrorSize));
  buffer.PushOwnedDataBlock<IoRequestHeader>(IoRequestHeader::ForReply(recordsCount, recordSize));
  buffer.PushOwnedDataBlock<uint32_t>(dataBytes);
  // Skipping the push keeps an empty block out of the list when no data was read; the length field
  // before it still says 0, so the receiver knows to go straight on to the metadata.
  if (dataBytes != 0) buffer.PushDataBlock(data, dataBytes);
  buffer.PushDataBlock(metadata, count);
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// The template body lives in this source file, and the header declares these instantiations
// extern, so callers link against the code generated here. A further metadata type needs a
// matching pair: an extern declaration there and an instantiation here.
template NonOwningDataBuffer ConstructBufferForReadRecordsResponse<QorDataStructs::QorRecordMetadata>(
    const SessionId&, int32_t, int64_t, int32_t, uint32_t, const uint8_t*, uint32_t,
    const QorDataStructs::QorRecordMetadata*, const QorDataStructs::QorErrorCodes*);
template NonOwningDataBuffer ConstructBufferForReadRecordsResponse<QorDataStructs::QorUglyRecordMetadata>(
    const SessionId&, int32_t, int64_t, int32_t, uint32_t, const uint8_t*, uint32_t,
    const QorDataStructs::QorUglyRecordMetadata*, const QorDataStructs::QorErrorCodes*);

// Sends a snapshot: the progress record is copied, so later changes to the caller's object do not
// reach the message.
NonOwningDataBuffer ConstructBufferForIntegrityCheckProgressResponse(
    const SessionId& sessionId, int64_t result, const OverNetworkStructures::IntegrityCheckProgressReply& progress) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetIntegrityCheckProgress, result, sizeof(progress));
  buffer.PushOwnedDataBlock<OverNetworkStructures::IntegrityCheckProgressReply>(progress);
  return buffer;
}

// The event count is copied into the payload ahead of the borrowed events, so a reader can size
// the array. Three events give 8 + 3 * 1100 = 3308 bytes; none gives the 8-byte count alone, and
// `events` may then be null.
NonOwningDataBuffer ConstructBufferForListEventsResponse(const SessionId& sessionId, int64_t result,
                                                         const QorDataStructs::EventRecord* events,
                                                         uint64_t eventsCount) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ListEvents, result,
                          sizeof(uint64_t) + eventsCount * sizeof(QorDataStructs::EventRecord));
  buffer.PushOwnedDataBlock<uint64_t>(eventsCount);
  buffer.PushDataBlock(events, eventsCount);
  return buffer;
}

// The properties are copied, so the caller may change or release its object as soon as the buffer
// is returned.
NonOwningDataBuffer ConstructBufferForDedupeCachePropertiesResponse(
    const SessionId& sessionId, int64_t result, const QorDataStructs::DedupeCacheProperties& properties) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetDedupeCacheProperties, result, sizeof(properties));
  buffer.PushOwnedDataBlock<QorDataStructs::DedupeCacheProperties>(properties);
  return buffer;
}

// One copied record makes up the whole payload, so nothing of the caller's has to stay alive for
// sending.
NonOwningDataBuffer ConstructBufferForResizeDedupeCacheProgressResponse(
    const SessionId& sessionId, int64_t result,
    const OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse& progress) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetResizeDedupeCacheProgress, result, sizeof(progress));
  buffer.PushOwnedDataBlock<OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse>(progress);
  return buffer;
}

NonOwningDataBuffer ConstructBufferForSimpleFileResponse(const SessionId& sessionId, int32_t operation, int64_t result,
                                                         uint64_t fileId) {
  auto buffer = OnbcStart(sessionId, operation, result, sizeof(OverNetworkStructures::SimpleFileRequest));
  // The record is built with braces here because PushOwnedDataBlock forwards its arguments into
  // T(...), and a bare {} cannot be deduced as a forwarded argument. The {} value-initializes the
  // second member.
  buffer.PushOwnedDataBlock<OverNetworkStructures::SimpleFileRequest>(
      OverNetworkStructures::SimpleFileRequest{fileId, {}});
  return buffer;
}

// The size goes out as a separate 8-byte block behind the file record, so it is read at payload
// offset 24.
NonOwningDataBuffer ConstructBufferForSimpleFileSizeResponse(const SessionId& sessionId, int64_t result,
                                                             uint64_t fileId, uint64_t size) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetSimpleFileSize, result,
                          sizeof(OverNetworkStructures::SimpleFileRequest) + sizeof(uint64_t));
  buffer.PushOwnedDataBlock<OverNetworkStructures::SimpleFileRequest>(
      OverNetworkStructures::SimpleFileRequest{fileId, {}});
  buffer.PushOwnedDataBlock<uint64_t>(size);
  return buffer;
}

// `data` is borrowed and must stay valid until the buffer is destroyed, while the file record in
// front of it is copied. The length is not a field of its own: it is the payload size less 24, so
// a read of 100 bytes has a payload of 124.
NonOwningDataBuffer ConstructBufferForReadSimpleFileResponse(const SessionId& sessionId, int64_t result,
                                                             uint64_t fileId, const uint8_t* data, uint64_t length) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ReadSimpleFile, result,
                          sizeof(OverNetworkStructures::SimpleFileRequest) + length);
  buffer.PushOwnedDataBlock<OverNetworkStructures::SimpleFileRequest>(
      OverNetworkStructures::SimpleFileRequest{fileId, {}});
  // A read that returned nothing adds no block, and the payload is the file record alone.
  if (length != 0) buffer.PushDataBlock(data, static_cast<size_t>(length));
  return buffer;
}

NonOwningDataBuffer ConstructBufferForDedupedFileResponse(const SessionId& sessionId, int32_t operation,
                                                          int64_t result,
                                                          const QorDataStructs::DedupedFileHandle& handle) {
  auto buffer = OnbcStart(sessionId, operation, result, sizeof(OverNetworkStructures::DedupedFileRequest));
  // The block is appended first and then completed through the returned pointer. That memory
  // belongs to the buffer, so the pointer must not be freed or kept beyond the buffer's life. The
  // empty argument list value-initializes the record; just the handle is set afterwards.
  auto* reply = buffer.PushOwnedDataBlock<OverNetworkStructures::DedupedFileRequest>();
  reply->Handle = handle;
  return buffer;
}

// The operation code is a parameter because more than one operation answers with this record. The
// record is copied, not borrowed.
NonOwningDataBuffer ConstructBufferForDedupedFileInfoResponse(const SessionId& sessionId, int32_t operation,
                                                              int64_t result,
                                                              const QorDataStructs::DedupedFileInfo& info) {
  auto buffer = OnbcStart(sessionId, operation, result, sizeof(info));
  buffer.PushOwnedDataBlock<QorDataStructs::DedupedFileInfo>(info);
  return buffer;
}

// Echoes the request's tag so that the receiver can match the reply to its request. The codes
// follow the 78-byte reply record: 4 records give 78 + 4 * 8 = 110 bytes. `errors` is borrowed.
NonOwningDataBuffer ConstructBufferForDedupedFileCodesResponse(const SessionId& sessionId, int32_t operation,
                                                               int64_t result, uint64_t requestTag,
                                                               int32_t recordsCount,
                                                               const QorDataStructs::QorErrorCodes* errors) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer =
      OnbcStart(sessionId, operation, result, sizeof(OverNetworkStructures::DedupedFileIoReply) + count * OnbcErrorSize);
  auto* reply = buffer.PushOwnedDataBlock<OverNetworkStructures::DedupedFileIoReply>();
  reply->RequestTag = requestTag;
  reply->Io = IoRequestHeader::ForReply(recordsCount, 0);
  buffer.PushDataBlock(errors, count);
  return buffer;
}

// Unlike the plain record read, the data comes last here, so metadata and error codes have offsets
// that do not depend on D. For 2 records and D = 8192, metadata starts at 82, codes at 204, data
// at 220, and the payload is 8412 bytes. A reader shared between the two replies would have to
// handle both orders.
NonOwningDataBuffer ConstructBufferForReadDedupedFileResponse(const SessionId& sessionId, int64_t result,
                                                              int32_t recordsCount, uint32_t recordSize,
                                                              const QorDataStructs::QorRecordMetadata* metadata,
                                                              const QorDataStructs::QorErrorCodes* errors,
                                                              const uint8_t* data, uint32_t dataBytes) {
  const uint64_t count = OnbcRecordsCount(recordsCount);
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ReadRawDataInDedupedFile, result,
                          sizeof(OverNetworkStructures::DedupedFileIoReply) + sizeof(uint32_t) +
                              count * (sizeof(QorDataStructs::QorRecordMetadata) + OnbcErrorSize) + dataBytes);
  auto* reply = buffer.PushOwnedDataBlock<OverNetworkStructures::DedupedFileIoReply>();
  // Sets the embedded record header and leaves the tag as value-initialized, since this reply
  // takes no tag from its caller.
  reply->Io = IoRequestHeader::ForReply(recordsCount, recordSize);
  buffer.PushOwnedDataBlock<uint32_t>(dataBytes);
  buffer.PushDataBlock(metadata, count);
  buffer.PushDataBlock(errors, count);
  if (dataBytes != 0) buffer.PushDataBlock(data, dataBytes);
  return buffer;
}

// The payload has no count field; N follows from its size, 76 bytes per file. Three files give 228
// bytes, with the codes starting at 3 * 68 = 204. The count is unsigned, so the negative check of
// the record replies has no place here.
NonOwningDataBuffer ConstructBufferForDedupedFilesInfoResponse(const SessionId& sessionId, int64_t result,
                                                               const QorDataStructs::DedupedFileInfo* infos,
                                                               const QorDataStructs::QorErrorCodes* errors,
                                                               uint64_t filesCount) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetDedupedFilesInfo, result,
                          filesCount * (sizeof(QorDataStructs::DedupedFileInfo) + OnbcErrorSize));
  buffer.PushDataBlock(infos, static_cast<size_t>(filesCount));
  buffer.PushDataBlock(errors, static_cast<size_t>(filesCount));
  return buffer;
}

// The codes are borrowed and keep the order of the caller's array, which is the only link between
// a code and its file: no names or handles are sent along.
NonOwningDataBuffer ConstructBufferForDeleteDedupedFilesResponse(const SessionId& sessionId, int64_t result,
                                                                 const QorDataStructs::QorErrorCodes* errors,
                                                                 uint64_t filesCount) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::DeleteDedupedFiles, result, filesCount * OnbcErrorSize);
  buffer.PushDataBlock(errors, static_cast<size_t>(filesCount));
  return buffer;
}

// The cursor is passed through untouched, next to the entry count that tells a reader where the
// listing ends. Two entries give 16 + 2 * 291 = 598 bytes. The entries are borrowed, the reply
// header is copied.
NonOwningDataBuffer ConstructBufferForListDedupeFilesResponse(const SessionId& sessionId, int64_t result,
                                                              uint64_t cursor,
                                                              const QorDataStructs::DedupedFileSystemEntry* entries,
                                                              uint64_t entriesCount) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::ListDedupeFiles, result,
                          sizeof(OverNetworkStructures::ListDedupeFilesReplyHeader) +
                              entriesCount * sizeof(QorDataStructs::DedupedFileSystemEntry));
  buffer.PushOwnedDataBlock<OverNetworkStructures::ListDedupeFilesReplyHeader>(
      OverNetworkStructures::ListDedupeFilesReplyHeader{cursor, entriesCount});
  buffer.PushDataBlock(entries, static_cast<size_t>(entriesCount));
  return buffer;
}

NonOwningDataBuffer ConstructBufferForCustomMetadataResponse(
    const SessionId& sessionId, int64_t result, const QorCore::DedupedFileIo::CustomMetadataBlock& metadata) {
  // The block is sent as raw bytes, so padding or an added member would change the wire format;
  // this stops the build if its size departs from the declared one.
  static_assert(sizeof(metadata) == QorCore::DedupedFileIo::CustomMetadataBlock::Size);
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetCustomMetadata, result, sizeof(metadata));
  // Borrowed, unlike the other single-record replies: `metadata` must outlive the buffer, so a
  // temporary must not be passed if the buffer is used after the statement. Pushed as uint8_t, the
  // count is in bytes.
  buffer.PushDataBlock(reinterpret_cast<const uint8_t*>(&metadata), sizeof(metadata));
  return buffer;
}

// The value record is copied whole at its fixed size, so `value` need not outlive the call.
NonOwningDataBuffer ConstructBufferForMetadataValueResponse(const SessionId& sessionId, int64_t result,
                                                            const OverNetworkStructures::MetadataValueReply& value) {
  auto buffer = OnbcStart(sessionId, OverNetworkStructures::GetMetadataValue, result, sizeof(value));
  buffer.PushOwnedDataBlock<OverNetworkStructures::MetadataValueReply>(value);
  return buffer;
}

// Everything is copied into responseBuffer, so neither the header nor `statistics` is needed after
// the call. The header's payload size covers the statistics alone, while the vector also has room
// for the header itself.
void ConstructBufferForFlushResponse(const SessionId& sessionId, int64_t result,
                                     const QorDataStructs::WriteSessionStats& statistics,
                                     std::vector<uint8_t>& responseBuffer) {
  const ResponseHeaderCommon header(sessionId, OverNetworkStructures::Flush, result, sizeof(statistics));
  OnbcContiguous message(responseBuffer, sizeof(header) + sizeof(statistics));
  message.Append(&header, sizeof(header));
  message.Append(&statistics, sizeof(statistics));
  message.Finish();
}

// The result travels in the header, so success and failure produce messages of the same length.
void ConstructBufferForForceCompactionResponse(const SessionId& sessionId, int64_t result,
                                               std::vector<uint8_t>& responseBuffer) {
  OnbcHeaderOnly(sessionId, OverNetworkStructures::ForceCompaction, result, responseBuffer);
}

// The space information follows the statistics without a separator, so a reader finds it at
// sizeof(statistics) into the payload. Another part would have to be added to the header's payload
// size, to the vector length and to the appends.
void ConstructBufferForGetStatisticsResponse(const SessionId& sessionId, int64_t result,
                                             const QorMisc::StatisticsSnapshot& statistics,
                                             const QorMisc::SpaceInfo& spaceInfo,
                                             std::vector<uint8_t>& responseBuffer) {
  const ResponseHeaderCommon header(sessionId, OverNetworkStructures::GetStatistics, result,
                                    sizeof(statistics) + sizeof(spaceInfo));
  OnbcContiguous message(responseBuffer, sizeof(header) + sizeof(statistics) + sizeof(spaceInfo));
  message.Append(&header, sizeof(header));
  message.Append(&statistics, sizeof(statistics));
  message.Append(&spaceInfo, sizeof(spaceInfo));
  message.Finish();
}

// Carries the result in a bare header, like the compaction reply, and replaces whatever the vector
// held.
void ConstructBufferForMigrateDedupeCacheResponse(const SessionId& sessionId, int64_t result,
                                                  std::vector<uint8_t>& responseBuffer) {
  OnbcHeaderOnly(sessionId, OverNetworkStructures::MigrateDedupeCache, result, responseBuffer);
}

// Takes no result parameter: the reply reports 0 and serves purely as an acknowledgement.
void ConstructBufferForStopInstanceResponse(const SessionId& sessionId, std::vector<uint8_t>& responseBuffer) {
  OnbcHeaderOnly(sessionId, OverNetworkStructures::StopInstance, 0, responseBuffer);
}

void ConstructBufferForStopInstanceRequest(const SessionId& sessionId, std::vector<uint8_t>& requestBuffer) {
  const OverNetworkStructures::RequestHeaderCommon header(sessionId, OverNetworkStructures::StopInstance,
                                                          OverNetworkStructures::RemoteClientServiceId, 0);
  // Must come before the copy, which needs sizeof(header) bytes behind data(). It also drops any
  // longer previous content, so the message has its exact length.
  requestBuffer.resize(sizeof(header));
  std::memcpy(requestBuffer.data(), &header, sizeof(header));
  const size_t offset = sizeof(header);
  QOR_ASSERT(offset == requestBuffer.size() && "Request buffer size and offset should be equal");
}

}  // namespace QorRemoteCommon::OverNetworkBufferConstructors
