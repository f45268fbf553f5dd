// The record operations of QorConnection: codes 2 to 13.

#include "clients/remote/QorConnection.h"

#include "clients/remote/ConnectionSlot.h"
#include "clients/remote/RemoteExchange.h"
#include "clients/remote/ReplyShapes.h"
#include "clients/remote/RequestFields.h"
#include "clients/remote/SaturatingArithmetic.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <cstring>

namespace QorRemoteClientCommon {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

namespace {

// Carries out a connection's batched record calls, each as one request and one reply. A public
// method runs its body through RunConnectionSlot under its own name; the body starts the request
// with an IoRequestHeader and adds the caller's arrays in a fixed order. A helper then makes the
// exchange, picked by the shape of the reply: codes alone, one array and codes, or record data
// with metadata and codes. The helpers size the caller's vectors before the exchange, so that a
// reply can be received straight into them and a failure of the whole call can be noted against
// each record.
constexpr uint64_t RecordsHeaderSize = sizeof(Wire::IoRequestHeader);

// A reply of one array of `T` per record and the per-record codes, received
// into the caller's vectors (resized to the request's count first).
template <typename T>
uint64_t RecordsArrayAndCodes(const RequestBuilder& request, uint64_t count, std::vector<T>& values,
                              std::vector<QorErrorCodes>& errors) {
  // Both vectors need their full length before the exchange: the reader writes through data(),
  // which does not grow a vector, and the failure paths address count codes.
  values.resize(static_cast<size_t>(count));
  errors.resize(static_cast<size_t>(count));
  // The exact length of a full reply, not an upper limit. With count 0 it comes down to the header
  // alone.
  const uint64_t size = RecordsHeaderSize + count * (sizeof(T) + sizeof(QorErrorCodes));
  return ExchangeFailingEveryRecord(errors, count, [&] {
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      // A reply without the fixed payload carries no array to unpack, so its one status is spread
      // over the count codes and values gets nothing from the reply.
      if (!HasFixedPayload(reader, size)) return FillCodes(errors, count, reader.Status());
      ReceiveRecordsHeader(reader, count);
      // The reads follow the order of the payload: header, the whole array, then all the codes.
      // The values and codes are not interleaved per record, so swapping two reads would put bytes
      // of one array into the other.
      reader.Receive(values.data(), count * sizeof(T));
      reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
    });
  });
}

// A reply of the per-record codes alone.
uint64_t RecordsCodes(const RequestBuilder& request, uint64_t count, std::vector<QorErrorCodes>& errors) {
  // Sized ahead of the exchange because both the reply and a failure write count codes into it.
  errors.resize(static_cast<size_t>(count));
  const uint64_t size = RecordsHeaderSize + count * sizeof(QorErrorCodes);
  return ExchangeFailingEveryRecord(errors, count, [&] {
    return RemoteExchange(request, size, [&](ReplyReader& reader) {
      // The status stands for the whole batch here: with count 3, the same status goes to three
      // records.
      if (!HasFixedPayload(reader, size)) return FillCodes(errors, count, reader.Status());
      ReceiveRecordsHeader(reader, count);
      reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
    });
  });
}

// Builds the request for both write operations, which differ in the operation code and the
// metadata type. The payload is header, metadata, layout, data; the reply gives a record id and a
// code per record. Metadata must hold count entries with a DataSize member, and a layout, if
// given, must hold count entries too. The number of data bytes sent comes from dataSize, not from
// adding up the entries.
template <typename Metadata>
uint64_t RecordsWrite(const QorConnection::SessionId& sessionId, int32_t operation,
                      const QorRemoteCommon::WriteSession& session, const uint8_t* data, const Metadata* metadata,
                      const QorDataStructs::RecordDataDescriptor* layout, std::vector<QorRecordId>& recordIds,
                      uint64_t count, uint32_t dataSize, uint8_t dedupe, std::vector<QorErrorCodes>& errors,
                      uint32_t recordSize) {
  RequestBuilder request(sessionId, operation);
  // The record size goes before the data size here, the reverse of this function's own parameters.
  // Both are uint32_t, so the compiler would not notice a swap.
  request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, recordSize, dataSize, session.Id, dedupe);
  request.AddArray(metadata, count);
  // Without a layout the data lies back to back in record order, and the map
  // that travels says just that.
  std::vector<Wire::DedupeMapEntry> contiguous;
  if (layout == nullptr && count != 0) {
    contiguous.resize(static_cast<size_t>(count));
    // Running sum of the sizes so far. Sizes 100, 50 and 200 give the entries (0, 0, 100), (100,
    // 100, 50) and (150, 150, 200).
    uint32_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
      contiguous[i] = Wire::DedupeMapEntry{offset, offset, metadata[i].DataSize};
      offset += metadata[i].DataSize;
    }
    // The vector is declared outside this block because layout points into it from here on; it has
    // to outlive the AddArray call below.
    layout = contiguous.data();
  }
  request.AddArray(layout, count);
  request.AddArray(data, dataSize);
  return RecordsArrayAndCodes(request, count, recordIds, errors);
}

// Makes both read operations: ids go out, and the reply is header, data length, data, metadata,
// codes. The reply's length varies, since the records' data need not fill the caller's buffer, so
// the fixed-size helpers above do not fit and the sizes are checked here step by step.
template <typename Metadata>
uint64_t RecordsRead(const QorConnection::SessionId& sessionId, int32_t operation,
                     const QorRemoteCommon::WriteSession& session, const QorRecordId* recordIds, uint8_t* data,
                     std::vector<Metadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t recordSize,
                     std::vector<QorErrorCodes>& errors) {
  RequestBuilder request(sessionId, operation);
  request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, recordSize, 0, session.Id, 0);
  request.AddArray(recordIds, count);
  metadata.resize(static_cast<size_t>(count));
  errors.resize(static_cast<size_t>(count));
  // The caller's buffer holds `recordSize` bytes per record (at most 2^63).
  const uint64_t room = count * recordSize;
  // The part of the reply that depends on count alone; the uint32_t is the length field in front
  // of the data.
  const uint64_t fixed = RecordsHeaderSize + sizeof(uint32_t) + count * (sizeof(Metadata) + sizeof(QorErrorCodes));
  return ExchangeFailingEveryRecord(errors, count, [&] {
    // The size given is the largest reply the checks below accept, a full buffer on top of the
    // fixed part. The saturating sum keeps a huge request from wrapping round to a small size.
    return RemoteExchange(request, SaturatingAdd(fixed, room), [&](ReplyReader& reader) {
      // An empty payload is accepted only together with a failed status. An empty reply that
      // claims success goes on to the next check and fails it, as fixed is never zero there.
      if (reader.PayloadSize() == 0 && !reader.Succeeded()) return FillCodes(errors, count, reader.Status());
      ReplyReader::Require(reader.PayloadSize() >= fixed, "payloadBuffer.size() >= fixedReplySize");
      ReceiveRecordsHeader(reader, count);
      uint32_t length = 0;
      reader.ReceiveValue(length);
      // The buffer is a bare pointer without a size, so this must come before the data is
      // received. For 2 records of 4096 bytes, a length of 8192 passes and 8193 does not.
      ReplyReader::Require(length <= room, "dataLength <= recordsCount * recordSize");
      // Metadata and codes lie behind the data, so a wrong length would shift both. The exact
      // match rules out missing as well as surplus bytes.
      ReplyReader::Require(reader.PayloadSize() == fixed + length,
                           "payloadBuffer.size() == fixedReplySize + dataLength");
      reader.Receive(data, length);
      reader.Receive(metadata.data(), count * sizeof(Metadata));
      reader.Receive(errors.data(), count * sizeof(QorErrorCodes));
      // Set last, once the whole reply has been taken in. When the reply is a bare status, the
      // caller's value stays as it was.
      dataBytes = length;
    });
  });
}

}  // namespace

// Differs from WriteRawRecords in the metadata type and the operation code, which must change
// together, as the metadata goes into the request as it lies in memory. A null layout means the
// data is contiguous.
uint64_t QorConnection::WriteUglyRawRecords(const WriteSession& session, const uint8_t* data,
                                            const UglyRecordMetadata* metadata, const RecordDataLayout* layout,
                                            std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                                            uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
  return RunConnectionSlot("WriteUglyRawRecords", [&] {
    return RecordsWrite(sessionId_, Wire::WriteUglyRawRecords, session, data, metadata, layout, recordIds, count,
                        dataSize, dedupe, errors, recordSize);
  });
}

uint64_t QorConnection::WriteRawRecords(const WriteSession& session, const uint8_t* data,
                                        const RecordMetadata* metadata, const RecordDataLayout* layout,
                                        std::vector<RecordId>& recordIds, uint64_t count, uint32_t dataSize,
                                        uint8_t dedupe, ErrorVector& errors, uint32_t recordSize) {
  return RunConnectionSlot("WriteRawRecords", [&] {
    return RecordsWrite(sessionId_, Wire::WriteRawRecords, session, data, metadata, layout, recordIds, count,
                        dataSize, dedupe, errors, recordSize);
  });
}

// The data buffer must have room for count times recordSize bytes; dataBytes tells how many of
// them the reply filled. Only the id of the session goes into the request.
uint64_t QorConnection::ReadUglyRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                           std::vector<UglyRecordMetadata>& metadata, uint64_t& dataBytes,
                                           uint64_t count, uint32_t recordSize, ErrorVector& errors) {
  return RunConnectionSlot("ReadUglyRawRecords", [&] {
    return RecordsRead(sessionId_, Wire::ReadUglyRawRecords, session, recordIds, data, metadata, dataBytes, count,
                       recordSize, errors);
  });
}

uint64_t QorConnection::ReadRawRecords(const WriteSession& session, const RecordId* recordIds, uint8_t* data,
                                       std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count,
                                       uint32_t recordSize, ErrorVector& errors) {
  return RunConnectionSlot("ReadRawRecords", [&] {
    return RecordsRead(sessionId_, Wire::ReadRawRecords, session, recordIds, data, metadata, dataBytes, count,
                       recordSize, errors);
  });
}

// The ids are all the server gets besides the header, so record size and data size are sent as 0.
// The outcome is one code per id, in errors.
uint64_t QorConnection::DeleteRecords(const RecordId* recordIds, uint64_t count, const WriteSession& session,
                                      ErrorVector& errors) {
  return RunConnectionSlot("DeleteRecords", [&] {
    RequestBuilder request(sessionId_, Wire::DeleteRecords);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 0);
    request.AddArray(recordIds, count);
    return RecordsCodes(request, count, errors);
  });
}

// Ids go out and keys come back by position: keys[i] and errors[i] belong to recordIds[i]. Check
// the code before using the key.
uint64_t QorConnection::ReadKeys(const RecordId* recordIds, std::vector<RecordKey>& keys, uint64_t count,
                                 const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("ReadKeys", [&] {
    RequestBuilder request(sessionId_, Wire::ReadKeys);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 0);
    request.AddArray(recordIds, count);
    return RecordsArrayAndCodes(request, count, keys, errors);
  });
}

uint64_t QorConnection::ReadMetadata(const RecordId* recordIds, std::vector<RecordRawMetadata>& metadata,
                                     uint64_t count, const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("ReadMetadata", [&] {
    RequestBuilder request(sessionId_, Wire::ReadMetadata);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 0);
    request.AddArray(recordIds, count);
    return RecordsArrayAndCodes(request, count, metadata, errors);
  });
}

// The reverse of ReadKeys: keys go out and ids come back, again matched by position. Its header
// ends in 1, where the calls that read or delete by id send 0.
uint64_t QorConnection::MatchKeys(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                  const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("MatchKeys", [&] {
    RequestBuilder request(sessionId_, Wire::MatchKeys);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 1);
    request.AddArray(keys, count);
    return RecordsArrayAndCodes(request, count, recordIds, errors);
  });
}

uint64_t QorConnection::MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& recordIds,
                                               uint64_t count, const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("MatchKeysIncrementRefs", [&] {
    RequestBuilder request(sessionId_, Wire::MatchKeysIncrementRefs);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 1);
    request.AddArray(keys, count);
    return RecordsArrayAndCodes(request, count, recordIds, errors);
  });
}

// The last parameter has no name because nothing reads it. With recordSize 4096 and 8192 in the
// last place, only 4096 is sent.
uint64_t QorConnection::MatchKeysNoDedupe(const RecordKey* keys, std::vector<RecordId>& recordIds, uint64_t count,
                                          uint32_t recordSize, const WriteSession& session, ErrorVector& errors,
                                          uint32_t) {
  // The server hands the record size on as the value as well: the request
  // has room for one number.
  return RunConnectionSlot("MatchKeysNoDedupe", [&] {
    RequestBuilder request(sessionId_, Wire::MatchKeysNoDedupe);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, recordSize, 0, session.Id, 1);
    request.AddArray(keys, count);
    return RecordsArrayAndCodes(request, count, recordIds, errors);
  });
}

uint64_t QorConnection::IncrementRefs(const RecordId* recordIds, const RecordKey* keys, uint64_t count,
                                      const WriteSession& session, ErrorVector& errors) {
  return RunConnectionSlot("IncrementRefs", [&] {
    RequestBuilder request(sessionId_, Wire::IncrementRefs);
    request.AddRecord<Wire::IoRequestHeader>() = RecordsRequestHeader(count, 0, 0, session.Id, 1);
    request.AddArray(recordIds, count);
    // Keys are optional. Given 3 records, the request holds 3 ids followed by 3 keys, or ends
    // after the ids when keys is null.
    if (keys != nullptr) request.AddArray(keys, count);
    return RecordsCodes(request, count, errors);
  });
}

// Parameters may be null; otherwise it must point to at least as many bytes as PipelineKey holds,
// since that many are copied whatever the caller's buffer really contains.
uint64_t QorConnection::ValidateRecords(const RecordId* recordIds, uint64_t count, uint32_t recordSize,
                                        const WriteSession& session, const uint8_t* parameters,
                                        ErrorVector& errors) {
  return RunConnectionSlot("ValidateRecords", [&] {
    RequestBuilder request(sessionId_, Wire::ValidateRecords);
    auto& header = request.AddRecord<Wire::IoRequestHeader>();
    // This assignment replaces the whole header, so the key has to be copied in afterwards or it
    // would be overwritten. The closing 1 or 0 records whether a key was supplied.
    header = RecordsRequestHeader(count, recordSize, 0, session.Id, parameters != nullptr ? 1 : 0);
    // The server validates with the key it finds in the header, as the
    // in-process call does with the record it is given.
    if (parameters != nullptr) std::memcpy(header.PipelineKey.data(), parameters, header.PipelineKey.size());
    request.AddArray(recordIds, count);
    return RecordsCodes(request, count, errors);
  });
}

}  // namespace QorRemoteClientCommon
