// The record exports of qor_api_client: writes, reads, keys, metadata,
// matches, references, validation and flush.

#include "clients/api/ExecuteWithErrorHandling.h"
#include "clients/api/OutArray.h"
#include "clients/api/RequestContext.h"
#include "qor/ApiClientExports.h"

#include <cstring>
#include <vector>

using QorApiClient::CopyToOutArray;
using QorApiClient::ExecuteWithErrorHandling;
using QorApiClient::MakeRequestContext;
using QorApiClient::OutArraysPresent;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::Uuid;

namespace {

// A handle and client id to call with, and counts and sizes that are not
// negative.
bool RecordArgumentsValid(const QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count,
                          int32_t size = 0) {
  // The counts and sizes arrive signed and the code below casts them to unsigned types, so a
  // negative one has to stop here: -1 cast to 64 bits would become 2^64 - 1, both as a count and
  // as a copy capacity. Zero passes, which makes an empty batch a valid call. Helpers without a
  // byte size leave `size` at 0.
  return handle != nullptr && clientId != nullptr && count >= 0 && size >= 0;
}

// `data` holds the `dataSize` bytes the records are read from.
template <typename Metadata, typename Call>
uint64_t RecordWrite(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const uint8_t* data,
                     int32_t dataSize, int32_t option, const Metadata* metadata, QorRecordId* recordIds,
                     uint64_t* errors, Call&& call) {
  // Two lengths are checked independently: `count` governs the metadata, ids and codes, `dataSize`
  // governs the data. Three records with a `dataSize` of 0 may come with null data, yet still need
  // their three arrays. `option` is checked for its sign because the exports cast it to 32
  // unsigned bits.
  if (!RecordArgumentsValid(handle, clientId, count, dataSize) || option < 0 ||
      !OutArraysPresent(static_cast<uint64_t>(count), metadata, recordIds, errors) ||
      !OutArraysPresent(static_cast<uint64_t>(dataSize), data)) {
    return QorDataStructs::QorInvalidParameter;
  }
  // The outer frame covers the steps around the operation, the inner one the operation alone. Both
  // are needed: the inner one lets the copies run after a failure, the outer one keeps an
  // exception from those other steps inside the export.
  return ExecuteWithErrorHandling([&] {
    const auto context = MakeRequestContext(*clientId);
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> codes;
    // A throw becomes a code here, so control goes on to the copies below. If the operation leaves
    // two ids in `ids` and then throws std::bad_alloc, the caller gets 122 together with those two
    // ids; with the outer frame alone they would be lost.
    const uint64_t result = ExecuteWithErrorHandling([&] { return call(context, ids, codes); });
    // The shorter of the vector and `count` decides. For a count of 4 and 3 ids, elements 0 to 2
    // are written and element 3 keeps what the caller had in it. The number copied is dropped, as
    // these exports have no parameter for it.
    CopyToOutArray(ids, recordIds, static_cast<uint64_t>(count));
    // The caller's codes are plain u64 values. The static_assert in CopyToOutArray holds
    // QorErrorCodes to the same 8 bytes, so a change of its width stops the build instead of
    // shifting the codes.
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

// `data` has room for `count` records of `option` bytes each.
template <typename Metadata, typename Call>
uint64_t RecordRead(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t option, int32_t count,
                    const QorRecordId* recordIds, uint8_t* data, Metadata* metadata, int32_t* dataLength,
                    uint64_t* errors, Call&& call) {
  // `dataLength` must exist even for an empty batch, because it is written whatever the count. The
  // data check multiplies after widening both factors: 100000 records of 65536 bytes are
  // 6553600000 bytes, too many for 32 bits, while two non-negative 32-bit factors always fit in
  // 64. A product of 0 allows null data.
  if (!RecordArgumentsValid(handle, clientId, count, option) || dataLength == nullptr ||
      !OutArraysPresent(static_cast<uint64_t>(count), recordIds, metadata, errors) ||
      !OutArraysPresent(static_cast<uint64_t>(count) * static_cast<uint64_t>(option), data)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return ExecuteWithErrorHandling([&] {
    const auto context = MakeRequestContext(*clientId);
    // `Metadata` is deduced from the caller's out-array, so the vector the operation fills and the
    // array it is copied to have the same element type.
    std::vector<Metadata> records;
    std::vector<QorErrorCodes> codes;
    // Starts at 0 so that an operation that throws before reporting a length gives the caller 0
    // and not an undefined value.
    uint64_t bytes = 0;
    // The operation writes the record bytes straight into the caller's `data`, which the lambda
    // captured; the metadata and codes take the way through the vectors. After a failure `data`
    // can therefore already hold part of the records.
    const uint64_t result = ExecuteWithErrorHandling([&] { return call(context, records, bytes, codes); });
    // The length travels in 32 bits; a read never fills more than the
    // caller's count times option bytes anyway.
    *dataLength = static_cast<int32_t>(static_cast<uint32_t>(bytes));
    CopyToOutArray(records, metadata, static_cast<uint64_t>(count));
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

// An operation that fills one array of `T` and the per-record codes.
template <typename T, typename In, typename Out, typename Call>
uint64_t RecordQuery(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const In* inputs, Out* values,
                     uint64_t* errors, Call&& call) {
  // `inputs` is what the operation reads, ids or keys depending on the export, and follows the
  // same rule as the two arrays it fills: null passes for a count of 0 alone.
  if (!RecordArgumentsValid(handle, clientId, count) ||
      !OutArraysPresent(static_cast<uint64_t>(count), inputs, values, errors)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return ExecuteWithErrorHandling([&] {
    const auto context = MakeRequestContext(*clientId);
    // `T` cannot be deduced from the arguments, so the exports name it in RecordQuery<T>; the
    // other template parameters follow from the call. A `T` whose size differs from the caller's
    // element fails the static_assert in CopyToOutArray.
    std::vector<T> results;
    std::vector<QorErrorCodes> codes;
    // As in RecordWrite, a failing operation still hands over the values and codes it produced
    // before it stopped.
    const uint64_t result = ExecuteWithErrorHandling([&] { return call(context, results, codes); });
    CopyToOutArray(results, values, static_cast<uint64_t>(count));
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

// An operation that fills only the per-record codes.
template <typename Call>
uint64_t RecordCodes(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordId* recordIds,
                     uint64_t* errors, Call&& call) {
  // Here `recordIds` is input and `errors` the one array filled.
  if (!RecordArgumentsValid(handle, clientId, count) ||
      !OutArraysPresent(static_cast<uint64_t>(count), recordIds, errors)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return ExecuteWithErrorHandling([&] {
    const auto context = MakeRequestContext(*clientId);
    std::vector<QorErrorCodes> codes;
    // The result for the whole call and the codes per record are separate: the call can return 0
    // while a single record's code in `errors` reports something else.
    const uint64_t result = ExecuteWithErrorHandling([&] { return call(context, codes); });
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

}  // namespace

uint64_t WriteRawRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const uint8_t* data,
                         int32_t dataSize, uint8_t dedupe, const QorDataStructs::QorRecordMetadata* metadata,
                         const QorDataStructs::RecordDataDescriptor* layout, QorRecordId* recordIds, uint64_t* errors,
                         int32_t option) {
  // The lambda captures the export's parameters by reference. That holds because RecordWrite runs
  // it before returning; it must not be stored for later.
  return RecordWrite(
      handle, clientId, count, data, dataSize, option, metadata, recordIds, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& codes) {
        // The casts keep their values because RecordWrite has rejected negative ones before it
        // runs the lambda. Note the order: the ids come before the count, the codes before the
        // option.
        return handle->WriteRawRecords(context, data, metadata, layout, ids, static_cast<uint64_t>(count),
                                       static_cast<uint32_t>(dataSize), dedupe, codes, static_cast<uint32_t>(option));
      });
}

uint64_t WriteUglyRawRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const uint8_t* data,
                             int32_t dataSize, uint8_t dedupe, const QorDataStructs::QorUglyRecordMetadata* metadata,
                             const QorDataStructs::RecordDataDescriptor* layout, QorRecordId* recordIds,
                             uint64_t* errors, int32_t option) {
  // The metadata type is the difference from WriteRawRecords. RecordWrite uses it for the null
  // check alone; the records reach the operation through the pointer the lambda captured.
  return RecordWrite(
      handle, clientId, count, data, dataSize, option, metadata, recordIds, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& codes) {
        return handle->WriteUglyRawRecords(context, data, metadata, layout, ids, static_cast<uint64_t>(count),
                                           static_cast<uint32_t>(dataSize), dedupe, codes,
                                           static_cast<uint32_t>(option));
      });
}

// `option`, the room per record, comes before `count` here, while the operation takes the count
// first. Both are int32_t, so swapping them compiles without a warning and gives the wrong sizes.
uint64_t ReadRawRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t option, int32_t count,
                        const QorRecordId* recordIds, uint8_t* data, QorDataStructs::QorRecordMetadata* metadata,
                        int32_t* dataLength, uint64_t* errors) {
  return RecordRead(handle, clientId, option, count, recordIds, data, metadata, dataLength, errors,
                    [&](const QorApi::RequestContext& context, std::vector<QorDataStructs::QorRecordMetadata>& records,
                        uint64_t& bytes, std::vector<QorErrorCodes>& codes) {
                      // For a count of 2 and an option of 32, RecordRead has asked for `data`
                      // because 64 bytes may be written to it; the operation gets the same two
                      // numbers and reports the bytes read in `bytes`.
                      return handle->ReadRawRecords(context, recordIds, data, records, bytes,
                                                    static_cast<uint64_t>(count), static_cast<uint32_t>(option), codes);
                    });
}

uint64_t ReadUglyRawRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t option, int32_t count,
                            const QorRecordId* recordIds, uint8_t* data,
                            QorDataStructs::QorUglyRecordMetadata* metadata, int32_t* dataLength, uint64_t* errors) {
  // The vector type in the lambda must match the `Metadata` that RecordRead deduces from
  // `metadata`; with the other record type the call would not compile.
  return RecordRead(
      handle, clientId, option, count, recordIds, data, metadata, dataLength, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorDataStructs::QorUglyRecordMetadata>& records,
          uint64_t& bytes, std::vector<QorErrorCodes>& codes) {
        return handle->ReadUglyRawRecords(context, recordIds, data, records, bytes, static_cast<uint64_t>(count),
                                          static_cast<uint32_t>(option), codes);
      });
}

uint64_t DeleteRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordId* recordIds,
                       uint64_t* errors) {
  return RecordCodes(handle, clientId, count, recordIds, errors,
                     [&](const QorApi::RequestContext& context, std::vector<QorErrorCodes>& codes) {
                       // This operation takes the ids and count ahead of the context, unlike the
                       // raw reads and writes, which take the context first.
                       return handle->DeleteRecords(recordIds, static_cast<uint64_t>(count), context, codes);
                     });
}

uint64_t ReadKeys(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordId* recordIds,
                  QorRecordKey* keys, uint64_t* errors) {
  // The ids are the input and the keys the output; the match exports below use the same helper the
  // other way round.
  return RecordQuery<QorRecordKey>(handle, clientId, count, recordIds, keys, errors,
                                   [&](const QorApi::RequestContext& context, std::vector<QorRecordKey>& results,
                                       std::vector<QorErrorCodes>& codes) {
                                     return handle->ReadKeys(recordIds, results, static_cast<uint64_t>(count), context,
                                                             codes);
                                   });
}

uint64_t ReadMetadata(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordId* recordIds,
                      QorDataStructs::QorRecordRawMetadata* metadata, uint64_t* errors) {
  return RecordQuery<QorDataStructs::QorRecordRawMetadata>(
      handle, clientId, count, recordIds, metadata, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorDataStructs::QorRecordRawMetadata>& results,
          std::vector<QorErrorCodes>& codes) {
        return handle->ReadMetadata(recordIds, results, static_cast<uint64_t>(count), context, codes);
      });
}

uint64_t MatchKeys(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordKey* keys,
                   QorRecordId* recordIds, uint64_t* errors) {
  // Keys go in and ids come out, so the explicit `T` is the id type and `In` is deduced as
  // QorRecordKey.
  return RecordQuery<QorRecordId>(
      handle, clientId, count, keys, recordIds, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& codes) {
        return handle->MatchKeys(keys, ids, static_cast<uint64_t>(count), context, codes);
      });
}

uint64_t MatchKeysIncrementRefs(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count,
                                const QorRecordKey* keys, QorRecordId* recordIds, uint64_t* errors) {
  // Arguments, checks and copies equal those of MatchKeys; the operation called is the sole
  // difference.
  return RecordQuery<QorRecordId>(
      handle, clientId, count, keys, recordIds, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& codes) {
        return handle->MatchKeysIncrementRefs(keys, ids, static_cast<uint64_t>(count), context, codes);
      });
}

uint64_t MatchKeysNoDedupe(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, int32_t option,
                           const QorRecordKey* keys, QorRecordId* recordIds, uint64_t* errors) {
  // RecordQuery has no option parameter, so the sign is checked before it is entered. A negative
  // option gives the same code as the helper's own checks, so the order between them does not
  // show.
  if (option < 0) return QorDataStructs::QorInvalidParameter;
  return RecordQuery<QorRecordId>(
      handle, clientId, count, keys, recordIds, errors,
      [&](const QorApi::RequestContext& context, std::vector<QorRecordId>& ids, std::vector<QorErrorCodes>& codes) {
        // The option is both the copies' record size and the value written
        // with them, as the remote dispatcher passes it.
        const auto value = static_cast<uint32_t>(option);
        return handle->MatchKeysNoDedupe(keys, ids, static_cast<uint64_t>(count), value, context, codes, value);
      });
}

uint64_t IncrementRefs(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, const QorRecordId* recordIds,
                       const QorRecordKey* keys, uint64_t* errors) {
  return RecordCodes(handle, clientId, count, recordIds, errors,
                     [&](const QorApi::RequestContext& context, std::vector<QorErrorCodes>& codes) {
                       return handle->IncrementRefs(recordIds, keys, static_cast<uint64_t>(count), context, codes);
                     });
}

uint64_t ValidateRecords(QorApi::IStorageApi* handle, const Uuid* clientId, int32_t count, int32_t option,
                         const uint8_t* parameters, const QorRecordId* recordIds, uint64_t* errors) {
  // Checked here because RecordCodes knows no option; the cast to uint32_t in the lambda relies on
  // it.
  if (option < 0) return QorDataStructs::QorInvalidParameter;
  return RecordCodes(handle, clientId, count, recordIds, errors,
                     [&](const QorApi::RequestContext& context, std::vector<QorErrorCodes>& codes) {
                       // The operation gets a copy of the optional record,
                       // or null when there is none.
                       uint8_t copy[32];
                       // Null stands for "no record" and is a valid argument, not an error.
                       const uint8_t* optional = nullptr;
                       if (parameters != nullptr) {
                         // Reads 32 bytes from `parameters`, so a caller that passes a record must
                         // supply that many. The copy lives in the lambda's frame: the pointer is
                         // good until ValidateRecords returns and must not be kept by the
                         // operation.
                         std::memcpy(copy, parameters, sizeof(copy));
                         optional = copy;
                       }
                       return handle->ValidateRecords(recordIds, static_cast<uint64_t>(count),
                                                      static_cast<uint32_t>(option), context, optional, codes);
                     });
}

uint64_t Flush(QorApi::IStorageApi* handle, const Uuid* clientId, uint8_t finalize,
               QorDataStructs::WriteSessionStats* statistics) {
  // `statistics` is required because the lambda dereferences it.
  if (handle == nullptr || clientId == nullptr || statistics == nullptr) return QorDataStructs::QorInvalidParameter;
  return ExecuteWithErrorHandling([&] {
    const auto context = MakeRequestContext(*clientId);
    // One frame is enough: the operation fills the caller's record directly, so nothing is left to
    // copy after a failure.
    return handle->Flush(context, *statistics, finalize);
  });
}
