// What the dispatcher's handlers allocate beyond a request's payload, for the
// listener's memory budget. Every figure follows the handler's own checks: a
// request the handler refuses (a count out of range, a buffer above
// MaxDataBytes, sizes that do not add up) counts 0 here, so that it gets its
// refusal (51) rather than a busy answer.

#include "server/api/remote/CallsWrapper.h"

#include "qor/CustomMetadataBlock.h"
#include "qor/DedupedFileSystemEntry.h"
#include "qor/EventRecord.h"
#include "server/foundation/events/EventsDatabase.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/FixedTextField.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace QorRemoteServer::CallsWrapper {

using Remoting::OpenSocketContext;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

namespace {

constexpr uint64_t CwwErrorCode = sizeof(uint64_t);

template <typename T>
bool CwwValueAt(const OpenSocketContext& socketContext, uint64_t offset, T& value) {
  if (offset > socketContext.Payload.size() || socketContext.Payload.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, socketContext.Payload.data() + offset, sizeof(T));
  return true;
}

// The record count of a request header, when in range.
bool CwwCount(const Wire::IoRequestHeader& header, uint64_t& count) {
  if (header.RecordsCount < 0 || header.RecordsCount > CallsWrapper::MaxRecordsCount) return false;
  count = static_cast<uint64_t>(header.RecordsCount);
  return true;
}

// A read of `count` records of `recordSize` bytes: its buffer and its
// per-record arrays of `perRecord` bytes.
uint64_t CwwRead(uint64_t count, uint32_t recordSize, uint64_t perRecord) {
  const uint64_t buffer = count * recordSize;  // at most 2^20 * 2^32
  return buffer <= CallsWrapper::MaxDataBytes ? buffer + count * perRecord : 0;
}

// The data a write rebuilds from its map: the sum of the records' sizes,
// when it differs from the block sent (else the block is used as it is).
template <typename Metadata>
uint64_t CwwRebuilt(const OpenSocketContext& socketContext, uint64_t metadataOffset, uint64_t count,
                    uint64_t sentBytes) {
  if (metadataOffset > socketContext.Payload.size() ||
      (socketContext.Payload.size() - metadataOffset) / sizeof(Metadata) < count) {
    return 0;
  }
  const auto* metadata = reinterpret_cast<const Metadata*>(socketContext.Payload.data() + metadataOffset);
  uint64_t rebuilt = 0;
  for (uint64_t i = 0; i < count; ++i) rebuilt += metadata[i].DataSize;
  return rebuilt != sentBytes && rebuilt <= CallsWrapper::MaxDataBytes ? rebuilt : 0;
}

// The elements an array built by appending `count` of them holds at its
// largest: its capacity doubles, so it ends at the next power of two, and the
// move into that array held the half before it as well.
uint64_t CwwAppended(uint64_t count) {
  if (count == 0) return 0;
  uint64_t capacity = 1;
  while (capacity < count) capacity *= 2;
  return capacity + capacity / 2;
}

template <typename Metadata>
uint64_t CwwWriteRecords(const OpenSocketContext& socketContext) {
  Wire::IoRequestHeader header;
  uint64_t count = 0;
  if (!CwwValueAt(socketContext, 0, header) || !CwwCount(header, count)) return 0;
  const uint64_t replies = count * (sizeof(QorDataStructs::QorRecordId) + CwwErrorCode);
  return replies + CwwRebuilt<Metadata>(socketContext, sizeof(header), count, header.DedupedDataSize);
}

}  // namespace

uint64_t CallsWrapper::WorkingBytes(const OpenSocketContext& socketContext) {
  const int32_t operation = socketContext.RequestHeader.Operation;
  switch (operation) {
    case Wire::WriteRawRecords:
      return CwwWriteRecords<QorDataStructs::QorRecordMetadata>(socketContext);
    case Wire::WriteUglyRawRecords:
      return CwwWriteRecords<QorDataStructs::QorUglyRecordMetadata>(socketContext);
    case Wire::ReadRawRecords:
    case Wire::ReadUglyRawRecords:
    case Wire::ValidateRecords: {
      Wire::IoRequestHeader header;
      uint64_t count = 0;
      if (!CwwValueAt(socketContext, 0, header) || !CwwCount(header, count)) return 0;
      const uint64_t perRecord =
          operation == Wire::ReadRawRecords       ? sizeof(QorDataStructs::QorRecordMetadata) + CwwErrorCode
          : operation == Wire::ReadUglyRawRecords ? sizeof(QorDataStructs::QorUglyRecordMetadata) + CwwErrorCode
                                                  : CwwErrorCode;
      return CwwRead(count, header.RecordSize, perRecord);
    }
    case Wire::ReadKeys:
    case Wire::ReadMetadata: {
      // A key or a metadata record and a code per 8-byte id sent: the reply
      // arrays outgrow the payload several times.
      Wire::IoRequestHeader header;
      uint64_t count = 0;
      if (!CwwValueAt(socketContext, 0, header) || !CwwCount(header, count)) return 0;
      const uint64_t perRecord = operation == Wire::ReadKeys ? sizeof(QorDataStructs::QorRecordKey)
                                                             : sizeof(QorDataStructs::QorRecordRawMetadata);
      return count * (perRecord + CwwErrorCode);
    }
    case Wire::ReadSimpleFile: {
      Wire::SimpleFileIoRequest header;
      if (!CwwValueAt(socketContext, 0, header)) return 0;
      if (header.ChunksCount == 0) return header.Size <= MaxDataBytes ? header.Size : 0;
      if (header.ChunksCount > MaxChunksCount) return 0;
      uint64_t bytes = 0;
      for (uint64_t i = 0; i < header.ChunksCount; ++i) {
        QorCore::SimpleFileChunk chunk;
        if (!CwwValueAt(socketContext, sizeof(header) + i * sizeof(chunk), chunk)) return 0;
        if (chunk.Size > MaxDataBytes) return 0;
        bytes += chunk.Size;
      }
      return bytes <= MaxDataBytes ? bytes + header.ChunksCount * sizeof(QorCore::SimpleFileChunk) : 0;
    }
    case Wire::WriteRawDataInDedupedFile: {
      Wire::DedupedFileIoHeader header;
      uint64_t count = 0;
      if (!CwwValueAt(socketContext, 0, header) || !CwwCount(header.Io, count)) return 0;
      const uint64_t rebuilt = header.Io.Reserved != 0  // HasDedupeMap
                                   ? CwwRebuilt<QorDataStructs::QorRecordMetadata>(socketContext, sizeof(header), count,
                                                                                   header.Io.DedupedDataSize)
                                   : 0;
      return count * CwwErrorCode + rebuilt;
    }
    case Wire::ReadRawDataInDedupedFile: {
      Wire::DedupedFileIoHeader header;
      uint64_t count = 0;
      if (!CwwValueAt(socketContext, 0, header) || !CwwCount(header.Io, count)) return 0;
      return CwwRead(count, header.Io.RecordSize, sizeof(QorDataStructs::QorRecordMetadata) + CwwErrorCode);
    }
    case Wire::GetCustomMetadata: {
      // The whole block, whatever the entry holds: the reply carries all of
      // it. Only for a request the handler takes: exactly one path request,
      // whose path ends inside its field and fits an entry's name.
      Wire::PathRequest request;
      if (socketContext.Payload.size() != sizeof(request) || !CwwValueAt(socketContext, 0, request)) return 0;
      const auto path = Wire::ReadFixedTextField(request.Path);
      if (!path || path->size() >= QorDataStructs::DedupedFileSystemEntry::NameCapacity) return 0;
      return QorCore::DedupedFileIo::CustomMetadataBlock::Size;
    }
    case Wire::GetDedupedFilesInfo: {
      Wire::DedupedFileNamesRequest header;
      if (!CwwValueAt(socketContext, 0, header) || header.FilesCount > MaxFileNamesCount) return 0;
      return header.FilesCount * (sizeof(QorDataStructs::DedupedFileInfo) + CwwErrorCode);
    }
    case Wire::ListDedupeFiles: {
      // The page the handler asks the storage for: the raw names the walk
      // appends one at a time, each a path below the directory (no longer
      // than the longest path a request carries), and the entries built
      // from them, which the reply sends without a copy.
      Wire::ListDedupeFilesRequest request;
      if (socketContext.Payload.size() != sizeof(request) || !CwwValueAt(socketContext, 0, request)) return 0;
      if (!Wire::ReadFixedTextField(request.Path)) return 0;
      const uint64_t count = std::min(request.MaxFiles, MaxListedEntries);
      return CwwAppended(count) * sizeof(std::string) +
             count * (Wire::ListDedupeFilesRequest::PathCapacity + sizeof(QorDataStructs::DedupedFileSystemEntry));
    }
    case Wire::ListEvents: {
      // The array the event log appends its records to, one at a time: at most
      // what the peer asks for and never more than a page, however much it
      // asks for. The reply sends that array without a copy.
      Wire::ListEventsRequest request;
      if (socketContext.Payload.size() != sizeof(request) || !CwwValueAt(socketContext, 0, request)) return 0;
      const uint64_t count = std::min<uint64_t>(request.MaxEvents, QorCore::EventsDatabase::MaxPage);
      return CwwAppended(count) * sizeof(QorDataStructs::EventRecord);
    }
    default:
      return 0;
  }
}

}  // namespace QorRemoteServer::CallsWrapper
