/*
 * Turns storage calls into request and reply messages over one client connection, so the caller
 * drives a remote service through the same kind of interface as a local store. The constructor
 * opens the session and the destructor closes it; the calls in between share that session. A
 * supported call lists its request blocks and the places the reply must land, then RsaExchange
 * sends, receives and checks. Raw reads and the stop request handle the reply header themselves
 * instead. The remaining calls send nothing and answer with one fixed code.
 */
#include "bench/remote/RemoteStorageApi.h"

#include "server/foundation/errors/Assert.h"
#include "server/remoting/client/ExactTransfer.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/OverNetworkBufferConstructors.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RequestHeaderCommon.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <cstring>
#include <stdexcept>

namespace QorBench {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using QorRemoteCommon::Remoting::RemoteContext;

namespace {

// Fills the header that follows the common one in record requests. The session id and record count
// come from the caller, and the fields set to 1 are defaults a caller may replace, as
// WriteRawRecords does with Dedupe.
Wire::IoRequestHeader RsaIoHeader(const QorRemoteCommon::WriteSession& session, uint64_t count, uint32_t recordSize) {
  // RecordsCount is a signed 32-bit field, so the limit has to be tested before the cast. A count
  // of 2147483647 passes; 2147483648 throws here, before any bytes of the request are sent.
  if (count > 0x7FFFFFFF) throw std::invalid_argument("too many records for one request");
  Wire::IoRequestHeader header;
  header.RecordsCount = static_cast<int32_t>(count);
  header.RecordSize = recordSize;
  header.WriteSessionId = session.Id;
  header.Dedupe = 1;
  header.Reserved = 1;
  return header;
}

// Sends the request and receives a reply whose payload fills `reply` (after
// the header block it pushes first); returns the reply's Result.
int64_t RsaExchange(RemoteContext& context, const Wire::NonOwningDataBuffer& request, int32_t operation,
                    Wire::NonOwningDataBuffer& reply, const Wire::ResponseHeaderCommon& header) {
  // The send and the receive use the same context, so the reply read is the one for this request.
  // The blocks behind both buffers are the caller's own variables and must stay alive until the
  // receive returns.
  context.SendRequest(request);
  context.ReadResponse(reply);
  // The header parameter is the same object the caller pushed into the reply, so its fields mean
  // something only once ReadResponse has filled it. Comparing Operation catches a reply that
  // answers a different request.
  QOR_ASSERT(header.ResponseHeader.IsCorrect() && header.Operation == operation);
  return header.Result;
}

}  // namespace

// Connects while the members are being initialised. Members are built in the order the class
// declares them, so client_ must be declared before session_, because session_ is made by calling
// it. If connecting throws, the object never exists and the destructor does not run.
RemoteStorageApi::RemoteStorageApi(const std::string& host, int port, uint32_t socketsCount)
    : session_(client_.Connect(host.c_str(), port, socketsCount, Wire::RemoteClientServiceId)) {}

// The session is closed in the body, while client_ and session_ are both still alive; members are
// destroyed only after the body ends.
RemoteStorageApi::~RemoteStorageApi() { client_.CloseConnectionInternal(session_); }

// Shared answer for the calls this client does not send. It uses neither the connection nor any
// argument, so output parameters of those calls keep whatever the caller put in them.
uint64_t RemoteStorageApi::Unsupported() { return QorDataStructs::QorInvalidOperation; }

// The request is built whole as a byte vector by a helper, and the reply is just a header, so this
// sends and reads directly instead of going through RsaExchange.
uint64_t RemoteStorageApi::StopInstance() {
  std::vector<uint8_t> request;
  QorRemoteCommon::OverNetworkBufferConstructors::ConstructBufferForStopInstanceRequest(session_, request);
  auto context = client_.GetRemoteContextInternal(session_);
  context->SendRequest(request);
  Wire::ResponseHeaderCommon header;
  context->ReadReponseHeader(header);
  // Result is signed on the wire while the interface returns an unsigned code. The cast keeps the
  // bits: 0 stays 0, and -1 would become 18446744073709551615. The other calls convert the same
  // way.
  return static_cast<uint64_t>(header.Result);
}

// Receives the version straight into the caller's object, with no copy in between, so its contents
// count only when the returned code says the call succeeded.
uint64_t RemoteStorageApi::GetServiceVersion(QorDataStructs::ServiceVersion& version) {
  Wire::NonOwningDataBuffer request;
  // The last argument is the size of what follows the common header. Nothing follows here, so it
  // is 0.
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::GetServiceVersion},
                                                        Wire::RemoteClientServiceId, uint64_t{0});
  Wire::ResponseHeaderCommon header;
  Wire::NonOwningDataBuffer reply;
  // The push order is the order in which reply bytes are laid down, so the header must come first
  // and the version after it.
  reply.PushDataBlock(&header);
  reply.PushDataBlock(&version);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::GetServiceVersion, reply, header));
}

// Sends the headers, the metadata, the layout and then the data, and gets back one id and one
// error code per record. The metadata must hold count entries and the data must hold dataSize
// bytes. The layout may be null, which means the records lie back to back in the data.
uint64_t RemoteStorageApi::WriteRawRecords(const WriteSession& session, const uint8_t* data,
                                           const RecordMetadata* metadata, const RecordDataLayout* layout,
                                           std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                                           uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
  // Declared outside the branch because layout may end up pointing into it, and that pointer is
  // used until the request has been sent.
  std::vector<Wire::DedupeMapEntry> contiguous;
  if (layout == nullptr) {
    contiguous.resize(count);
    uint32_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // Each record starts where the previous one ended. Sizes of 100, 50 and 200 give offsets 0,
      // 100 and 150, with both offset fields of an entry holding the same value.
      contiguous[i] = Wire::DedupeMapEntry{offset, offset, metadata[i].DataSize};
      offset += metadata[i].DataSize;
    }
    layout = contiguous.data();
  }
  Wire::IoRequestHeader io = RsaIoHeader(session, count, recordSize);
  io.DedupedDataSize = dataSize;
  // Replaces the default of 1 from RsaIoHeader with the caller's choice.
  io.Dedupe = dedupe;
  Wire::NonOwningDataBuffer request;
  // The payload size must equal the sum of the blocks pushed below, leaving out the common header.
  // Adding, dropping or resizing a block means changing this sum too.
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(
      session_, int32_t{Wire::WriteRawRecords}, Wire::RemoteClientServiceId,
      uint64_t{sizeof(io) + count * (sizeof(RecordMetadata) + sizeof(Wire::DedupeMapEntry)) + dataSize});
  request.PushDataBlock(&io);
  request.PushDataBlock(metadata, count);
  request.PushDataBlock(layout, count);
  request.PushDataBlock(data, dataSize);

  // The vectors are sized before their data pointers go into the reply buffer. A later resize
  // could move the storage and leave the buffer writing to freed memory.
  recordIds.resize(count);
  errors.resize(count);
  Wire::ResponseHeaderCommon header;
  // This block is received only to take up its place between the common header and the ids; its
  // fields are not used afterwards.
  Wire::IoRequestHeader replyIo;
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&header);
  reply.PushDataBlock(&replyIo);
  reply.PushDataBlock(recordIds.data(), count);
  reply.PushDataBlock(errors.data(), count);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::WriteRawRecords, reply, header));
}

// Works in two steps because the length of the returned data is not known beforehand: the reply
// header is read first, and its payload size then decides how many bytes go into the data buffer.
// The caller must supply room for count * recordSize bytes there.
uint64_t RemoteStorageApi::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                          std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                                          uint32_t recordSize, ErrorVector& errors) {
  const Wire::IoRequestHeader io = RsaIoHeader(session, count, recordSize);
  Wire::NonOwningDataBuffer request;
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::ReadRawRecords},
                                                        Wire::RemoteClientServiceId,
                                                        uint64_t{sizeof(io) + count * sizeof(RecordId)});
  request.PushDataBlock(&io);
  request.PushDataBlock(recordIds, count);
  auto context = client_.GetRemoteContextInternal(session_);
  context->SendRequest(request);
  Wire::ResponseHeaderCommon header;
  context->ReadReponseHeader(header);
  QOR_ASSERT(header.Operation == Wire::ReadRawRecords);
  // Done before the early return, so both vectors have count entries even when the reply has no
  // payload, and before their pointers are taken below.
  metadata.resize(count);
  errors.resize(count);
  dataBytes = 0;
  const uint64_t payloadSize = header.PayloadSize;
  // With no payload there is nothing more to read for this reply, so only the result code is
  // returned and dataBytes stays 0.
  if (payloadSize == 0) return static_cast<uint64_t>(header.Result);
  // The data's length is what the fixed parts leave.
  const uint64_t fixed = sizeof(Wire::IoRequestHeader) + sizeof(uint32_t) +
                         count * (sizeof(RecordMetadata) + sizeof(QorDataStructs::QorErrorCodes));
  // The lower bound is tested first because the subtraction is unsigned and would wrap to a huge
  // number if the payload were shorter than the fixed parts. The upper bound keeps the data within
  // the caller's buffer: 2 records of 4096 bytes allow at most 8192.
  QOR_ASSERT(payloadSize >= fixed && payloadSize - fixed <= count * recordSize);
  Wire::IoRequestHeader replyIo;
  // The length as stated by the sender. It is compared below with the length worked out from the
  // payload size.
  uint32_t sent = 0;
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&replyIo);
  reply.PushDataBlock(&sent);
  // The data sits in the middle of the reply, so its length must be right for the metadata and
  // error codes after it to land in their places.
  reply.PushDataBlock(data, payloadSize - fixed);
  reply.PushDataBlock(metadata.data(), count);
  reply.PushDataBlock(errors.data(), count);
  // The blocks add up to exactly payloadSize, since the data block is payloadSize minus the fixed
  // parts. The common header is not among them because it has already been read.
  QorRemoteCommon::Remoting::ReceiveExactly(context->GetSocket(), reply, payloadSize);
  QOR_ASSERT(sent == payloadSize - fixed);
  // Set only after the two lengths agree; until then the caller sees 0.
  dataBytes = sent;
  return static_cast<uint64_t>(header.Result);
}

// Sends the ids and gets back one error code per id, in addition to the overall result that is
// returned.
uint64_t RemoteStorageApi::DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                                         ErrorVector& errors) {
  // The record size is 0 because no record contents travel in either direction.
  const Wire::IoRequestHeader io = RsaIoHeader(session, count, 0);
  Wire::NonOwningDataBuffer request;
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::DeleteRecords},
                                                        Wire::RemoteClientServiceId,
                                                        uint64_t{sizeof(io) + count * sizeof(RecordId)});
  request.PushDataBlock(&io);
  request.PushDataBlock(recordIds, count);
  // Sized before the exchange because the reply is written directly into this vector's storage.
  errors.resize(count);
  Wire::ResponseHeaderCommon header;
  Wire::IoRequestHeader replyIo;
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&header);
  reply.PushDataBlock(&replyIo);
  reply.PushDataBlock(errors.data(), count);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::DeleteRecords, reply, header));
}

// Names the write session through the header and adds a single byte for the finalize flag. The
// session's statistics are received directly into the caller's object.
uint64_t RemoteStorageApi::Flush(const WriteSession& session, QorDataStructs::WriteSessionStats& statistics,
                                 int32_t finalize) {
  // Both numbers are 0 because the request lists no records; the header is there for the session
  // id.
  const Wire::IoRequestHeader io = RsaIoHeader(session, 0, 0);
  const auto flag = static_cast<uint8_t>(finalize);
  Wire::NonOwningDataBuffer request;
  // The 1 added to the header size is the flag byte, which is why the int32_t argument is narrowed
  // first.
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::Flush}, Wire::RemoteClientServiceId,
                                                        uint64_t{sizeof(io) + 1});
  request.PushDataBlock(&io);
  request.PushDataBlock(&flag);
  Wire::ResponseHeaderCommon header;
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&header);
  // Here the statistics follow the common header directly, without the second header that write
  // and delete replies carry.
  reply.PushDataBlock(&statistics);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::Flush, reply, header));
}

uint64_t RemoteStorageApi::ForceCompaction() {
  // The request carries a header that nobody reads.
  const Wire::IoRequestHeader io;
  Wire::NonOwningDataBuffer request;
  // The payload size still counts the header block, since its bytes are sent whether or not they
  // are used.
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::ForceCompaction},
                                                        Wire::RemoteClientServiceId, uint64_t{sizeof(io)});
  request.PushDataBlock(&io);
  Wire::ResponseHeaderCommon header;
  Wire::NonOwningDataBuffer reply;
  // The common header is the whole reply, so the outcome is carried by Result alone.
  reply.PushDataBlock(&header);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::ForceCompaction, reply, header));
}

// Fills two caller objects from one reply. The request has no payload, so the size given is 0.
uint64_t RemoteStorageApi::GetStatistics(QorMisc::StatisticsSnapshot& statistics, QorMisc::SpaceInfo& spaceInfo) {
  Wire::NonOwningDataBuffer request;
  request.PushOwnedDataBlock<Wire::RequestHeaderCommon>(session_, int32_t{Wire::GetStatistics},
                                                        Wire::RemoteClientServiceId, uint64_t{0});
  Wire::ResponseHeaderCommon header;
  Wire::NonOwningDataBuffer reply;
  reply.PushDataBlock(&header);
  // The statistics come before the space information in the reply; swapping these two pushes would
  // put each one's bytes into the other.
  reply.PushDataBlock(&statistics);
  reply.PushDataBlock(&spaceInfo);
  auto context = client_.GetRemoteContextInternal(session_);
  return static_cast<uint64_t>(RsaExchange(*context, request, Wire::GetStatistics, reply, header));
}

// Not carried over the wire by this client.

uint64_t RemoteStorageApi::GetServiceInfo(QorDataStructs::ServiceInfo&) { return Unsupported(); }

uint64_t RemoteStorageApi::WriteUglyRawRecords(const WriteSession&, const uint8_t*, const UglyRecordMetadata*,
                                               const RecordDataLayout*, std::vector<RecordId>&, uint64_t, uint32_t,
                                               uint8_t, ErrorVector&, uint32_t) {
  return Unsupported();
}

// The byte count and the metadata list are left as passed, unlike in ReadRawRecords, which resets
// the count to 0 and resizes the list.
uint64_t RemoteStorageApi::ReadUglyRawRecords(const WriteSession&, const RecordId*, uint8_t*,
                                              std::vector<UglyRecordMetadata>&, uint64_t&, uint64_t, uint32_t,
                                              ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::ReadKeys(const RecordId*, std::vector<RecordKey>&, uint64_t, const WriteSession&,
                                    ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::ReadMetadata(const RecordId*, std::vector<RecordRawMetadata>&, uint64_t, const WriteSession&,
                                        ErrorVector&) {
  return Unsupported();
}

// The id list is not resized here, so a caller must check the returned code before indexing it by
// key.
uint64_t RemoteStorageApi::MatchKeys(const RecordKey*, std::vector<RecordId>&, uint64_t, const WriteSession&,
                                     ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::MatchKeysIncrementRefs(const RecordKey*, std::vector<RecordId>&, uint64_t,
                                                  const WriteSession&, ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::MatchKeysNoDedupe(const RecordKey*, std::vector<RecordId>&, uint64_t, uint32_t,
                                             const WriteSession&, ErrorVector&, uint32_t) {
  return Unsupported();
}

uint64_t RemoteStorageApi::IncrementRefs(const RecordId*, const RecordKey*, uint64_t, const WriteSession&,
                                         ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::ValidateRecords(const RecordId*, uint64_t, uint32_t, const WriteSession&, const uint8_t*,
                                           ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::MigrateDedupeCache(const QorDataStructs::DedupeCacheMigrationRequest&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::PersistDedupeCache() { return Unsupported(); }

uint64_t RemoteStorageApi::StartResizingBuiltInDedupeCache(uint64_t) { return Unsupported(); }

// The progress object is not written, so whatever it holds afterwards came from the caller.
uint64_t RemoteStorageApi::GetResizeDedupeCacheProgress(ResizeProgress&) { return Unsupported(); }

uint64_t RemoteStorageApi::GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties&) { return Unsupported(); }

uint64_t RemoteStorageApi::CreateSimpleFile(uint64_t, const CallerInfo&, uint64_t&) { return Unsupported(); }

uint64_t RemoteStorageApi::CreateSimpleFileWithBackingLocalFile(uint64_t, const CallerInfo&, uint64_t&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::OpenSimpleFile(const uint64_t&, const CallerInfo&) { return Unsupported(); }

uint64_t RemoteStorageApi::OpenSimpleFileWithBackingLocalFile(const uint64_t&, const CallerInfo&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::DeleteSimpleFile(const uint64_t&) { return Unsupported(); }

uint64_t RemoteStorageApi::CloseSimpleFile(const uint64_t&, const CallerInfo&) { return Unsupported(); }

uint64_t RemoteStorageApi::FlushSimpleFile(const uint64_t&) { return Unsupported(); }

uint64_t RemoteStorageApi::ReadSimpleFileChunked(const uint64_t&, const std::vector<QorCore::SimpleFileChunk>&,
                                                 uint8_t*) {
  return Unsupported();
}

uint64_t RemoteStorageApi::ReadSimpleFile(const uint64_t&, uint64_t, uint32_t, uint8_t*) { return Unsupported(); }

uint64_t RemoteStorageApi::WriteSimpleFileChunked(const uint64_t&, const std::vector<QorCore::SimpleFileChunk>&,
                                                  const uint8_t*) {
  return Unsupported();
}

uint64_t RemoteStorageApi::WriteSimpleFile(const uint64_t&, uint64_t, uint32_t, const uint8_t*) {
  return Unsupported();
}

uint64_t RemoteStorageApi::GetSimpleFileSize(const uint64_t&, uint64_t&) { return Unsupported(); }

uint64_t RemoteStorageApi::StartIntegrityCheck() { return Unsupported(); }

uint64_t RemoteStorageApi::GetIntegrityCheckProgress(uint64_t&, uint64_t&, uint8_t&, int32_t&) { return Unsupported(); }

// No handle is produced; the output handle keeps its earlier value and must not be taken for a new
// file.
uint64_t RemoteStorageApi::CreateDedupedFile(const char*, const DedupedFileInfo&, const CallerInfo&,
                                             DedupedFileHandle&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::OpenDedupedFile(const char*, const CallerInfo&, DedupedFileInfo&, int32_t) {
  return Unsupported();
}

uint64_t RemoteStorageApi::FlushDedupedFile(const DedupedFileHandle&, const WriteSession&) { return Unsupported(); }

uint64_t RemoteStorageApi::CloseDedupedFile(const DedupedFileHandle&, const WriteSession&) { return Unsupported(); }

uint64_t RemoteStorageApi::WriteRawDataInDedupedFile(const WriteSession&, const uint8_t*, const RecordDataLayout*,
                                                     const RecordMetadata*, uint64_t, uint64_t,
                                                     const DedupedFileHandle&, uint64_t, const ChunkDescriptor*,
                                                     uint32_t, uint8_t, ErrorVector&, uint32_t, const uint8_t*) {
  return Unsupported();
}

uint64_t RemoteStorageApi::MatchKeysIncRefsInDedupedFile(const RecordKey*, uint64_t, uint64_t, uint32_t,
                                                         const DedupedFileHandle&, uint64_t, const ChunkDescriptor*,
                                                         const WriteSession&, ErrorVector&) {
  return Unsupported();
}

// Neither the data buffer nor the byte count is written, so a count left over from an earlier read
// would still be there.
uint64_t RemoteStorageApi::ReadRawDataInDedupedFile(const WriteSession&, uint32_t, uint64_t,
                                                    std::vector<RecordMetadata>&, uint8_t*, uint64_t&,
                                                    const DedupedFileHandle&, uint64_t, const ChunkDescriptor*,
                                                    ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::SetDedupedFileSize(const WriteSession&, const DedupedFileHandle&, uint64_t) {
  return Unsupported();
}

uint64_t RemoteStorageApi::CreateDedupedFileChild(const CallerInfo&, const DedupedFileHandle&, const char*,
                                                  DedupedFileHandle&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::GetDedupedFilesInfo(const WriteSession&, const std::vector<DedupedFileName>&, ErrorVector&,
                                               std::vector<DedupedFileInfo>&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::ListDedupeFiles(const WriteSession&, const std::string&, int32_t, int32_t, uint8_t, uint64_t,
                                           uint64_t&, std::vector<DedupedFileSystemEntry>&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::DeleteDedupedFiles(const WriteSession&, const std::vector<DedupedFileName>&, ErrorVector&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::CreateDirectoryA(const WriteSession&, const char*) { return Unsupported(); }

uint64_t RemoteStorageApi::DeleteDirectory(const WriteSession&, const char*) { return Unsupported(); }

uint64_t RemoteStorageApi::LockFileSystemEntry(const DedupedFileSystemEntry&, int32_t, const CallerInfo&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::UnlockFileSystemEntry(const DedupedFileSystemEntry&, const CallerInfo&) {
  return Unsupported();
}

// Does not touch this object's own session, which is closed by the destructor.
uint64_t RemoteStorageApi::HandleConnectionFinished(const QorDataStructs::Uuid&) { return Unsupported(); }

uint64_t RemoteStorageApi::GetCustomMetadata(const WriteSession&, const DedupedFileSystemEntry&, CustomMetadataBlock&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::GetMetadataValue(const std::string&, const WriteSession&, const DedupedFileSystemEntry&,
                                            std::string&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::SetMetadataValue(const std::string&, const std::string&, const WriteSession&,
                                            const DedupedFileSystemEntry&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::DeleteMetadataValue(const std::string&, const WriteSession&, const DedupedFileSystemEntry&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::GetDedupedFileSystemEntryInfo(const WriteSession&, const DedupedFileSystemEntry&,
                                                         DedupedFileInfo&) {
  return Unsupported();
}

// The list is not cleared or filled, so an empty list after this call does not mean that there are
// no log files.
uint64_t RemoteStorageApi::GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::Rename(const DedupedFileSystemEntry&, const DedupedFileSystemEntry&, const WriteSession&) {
  return Unsupported();
}

uint64_t RemoteStorageApi::SaveLogFileToDedupedFile(const std::string&, std::string&) { return Unsupported(); }

uint64_t RemoteStorageApi::ListEvents(uint64_t, uint64_t, std::vector<QorDataStructs::EventRecord>&) {
  return Unsupported();
}

// Releases nothing on either side; the connection stays open and the supported calls can still be
// used afterwards.
uint64_t RemoteStorageApi::CleanupRemoteResources() { return Unsupported(); }

// The flag is not set, so its value says nothing about the last shutdown; only the returned code
// can be relied on.
uint64_t RemoteStorageApi::IsCleanShutdown(uint8_t&) { return Unsupported(); }

uint64_t RemoteStorageApi::UpdateConfiguration(const char*) { return Unsupported(); }

}  // namespace QorBench
