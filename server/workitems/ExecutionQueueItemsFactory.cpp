/*
 * Builds the server's work items from the raw pointers, counts and containers that callers hand
 * in. The helpers at the top do the shared conversions: they copy encryption keys by value, derive
 * Md5Keys from record keys and turn pointer-and-count arrays into vectors. Arguments that need no
 * conversion go straight to the item's constructor, often in another order than the factory method
 * takes them, so the two parameter lists have to be compared when either changes. Nothing is kept
 * between calls and nothing is queued, so the caller still has to post the item it gets back.
 */
#include "server/workitems/ExecutionQueueItemsFactory.h"

#include "server/datastores/records/Md5Key.h"
#include "server/foundation/util/BoostUuid.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace QorCore {

namespace ExecutionQueueItemsFactoryDetail {

using namespace QorCore::ExecutionQueueItems;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordKey;

// A null key reads as no key (all zero) rather than as a crash.
EncryptionKey CopyKey(const void* key) {
  // The braces zero every byte, so the null case below returns a defined value instead of leftover
  // stack contents.
  EncryptionKey copy{};
  // The length comes from the destination, so a non-null key must have at least copy.size()
  // readable bytes behind it. The null test has to come first because memcpy does not accept a
  // null source.
  if (key != nullptr) std::memcpy(copy.data(), key, copy.size());
  return copy;
}

// Result i is derived from keys[i], and duplicates are kept, so the output can be matched by index
// with the record keys or with a list of ids in the same order. A count of 0 gives an empty vector
// without reading keys.
std::vector<Md5Key> Md5Keys(const QorRecordKey* keys, uint64_t count) {
  std::vector<Md5Key> md5Keys;
  md5Keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) md5Keys.push_back(Md5Key::FromRecordKey(keys[i]));
  return md5Keys;
}

// An empty vector may return null from data(), which is harmless here because the loop it feeds
// then runs zero times.
std::vector<Md5Key> Md5Keys(const std::vector<QorRecordKey>& keys) { return Md5Keys(keys.data(), keys.size()); }

// Gives the item its own copy of a caller's array, so the caller may reuse or free the array once
// the factory method returns. With a count of 0 the pointer is not used at all and may be null;
// otherwise it must point to count readable elements.
template <typename T>
std::vector<T> CopyArray(const T* values, uint64_t count) {
  return count == 0 ? std::vector<T>() : std::vector<T>(values, values + count);
}

}  // namespace ExecutionQueueItemsFactoryDetail

using namespace ExecutionQueueItemsFactoryDetail;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorUglyRecordMetadata;
using QorRemoteCommon::WriteSession;

// Only the key is copied here. The records stay in the caller's buffer, which the item refers to
// by pointer.
std::shared_ptr<CalculateDedupeKeys> ExecutionQueueItemsFactory::CreateCalculateDedupeKeys(
    const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) {
  return std::make_shared<CalculateDedupeKeys>(records, count, recordSize, processingFlags, CopyKey(key));
}

std::shared_ptr<CompressEncryptData> ExecutionQueueItemsFactory::CreateCompressEncryptData(
    const uint8_t* records, uint64_t count, uint32_t recordSize, uint32_t processingFlags, const void* key) {
  return std::make_shared<CompressEncryptData>(records, count, recordSize, processingFlags, CopyKey(key));
}

// The metadata parameter has a name and is therefore an lvalue inside the function; without
// std::move the whole vector would be copied. The count travels separately and is not compared
// with metadata.size().
std::shared_ptr<DecompressDecryptData> ExecutionQueueItemsFactory::CreateDecompressDecryptData(
    const uint8_t* processedData, std::vector<QorRecordMetadata>&& metadata, uint64_t count, uint32_t recordSize,
    const void* key) {
  return std::make_shared<DecompressDecryptData>(processedData, std::move(metadata), count, recordSize, CopyKey(key));
}

std::shared_ptr<ValidateChecksums> ExecutionQueueItemsFactory::CreateValidateChecksums(
    const uint8_t* processedData, std::vector<QorRecordMetadata>&& metadata, uint64_t count, uint32_t recordSize,
    const void* key) {
  return std::make_shared<ValidateChecksums>(processedData, std::move(metadata), count, recordSize, CopyKey(key));
}

// Two lists are built from the same array, the Md5Keys and the full record keys, so entry i of
// both describes the same record. For 3 keys the item gets a count of 3 and two vectors of 3.
std::shared_ptr<AskRecordIds> ExecutionQueueItemsFactory::CreateAskRecordIds(const QorRecordKey* recordKeys,
                                                                           uint64_t count,
                                                                           const WriteSession& session) {
  return std::make_shared<AskRecordIds>(count, Md5Keys(recordKeys, count), CopyArray(recordKeys, count), session);
}

std::shared_ptr<DedupeRecords> ExecutionQueueItemsFactory::CreateDedupeRecords(
    const std::vector<QorRecordId>* recordIds, const std::vector<QorRecordKey>& recordKeys) {
  return std::make_shared<DedupeRecords>(recordIds, Md5Keys(recordKeys));
}

// The chunk's metadata type selects between the two CreateWriteData overloads, and the same type
// is the template argument of the resulting item.
std::shared_ptr<WriteData<QorUglyRecordMetadata>> ExecutionQueueItemsFactory::CreateWriteData(
    const DedupedDataChunk<QorUglyRecordMetadata>& chunk, const WriteSession& session) {
  return std::make_shared<WriteData<QorUglyRecordMetadata>>(chunk, session);
}

std::shared_ptr<WriteData<QorRecordMetadata>> ExecutionQueueItemsFactory::CreateWriteData(
    const DedupedDataChunk<QorRecordMetadata>& chunk, const WriteSession& session) {
  return std::make_shared<WriteData<QorRecordMetadata>>(chunk, session);
}

std::shared_ptr<ReadRecordsMetadata> ExecutionQueueItemsFactory::CreateReadRecordsMetadata(
    const QorRecordId* recordIds, uint64_t count, const WriteSession& session) {
  return std::make_shared<ReadRecordsMetadata>(recordIds, count, session);
}

// The constructor takes the destination buffer before the count, unlike this method's own
// parameter list.
std::shared_ptr<ReadRecordsData> ExecutionQueueItemsFactory::CreateReadRecordsData(const QorRecordId* recordIds,
                                                                                 uint64_t count, uint8_t* dataBuffer,
                                                                                 uint32_t recordSize,
                                                                                 const WriteSession& session) {
  return std::make_shared<ReadRecordsData>(recordIds, dataBuffer, count, recordSize, session);
}

std::shared_ptr<IncrementRefCountInlineFromLogService>
ExecutionQueueItemsFactory::CreateIncrementRefCountInlineFromLogService(
    const RefCountLogEntriesByDatastore* entriesByDatastore, const void* sessionId,
    DatastoreProcessedCallback&& callback) {
  // The id is left uninitialised because the next line overwrites all its bytes. They are copied
  // in the order they stand, and memcpy needs no particular alignment of sessionId.
  boost::uuids::uuid id;
  std::memcpy(id.data, sessionId, sizeof(id.data));
  auto item = std::make_shared<IncrementRefCountInlineFromLogService>(entriesByDatastore, id, std::move(callback));
  // std::move is only a cast, and a moved-from object need not be empty. Assigning null makes sure
  // the caller's callback is empty and no longer holds on to anything it captured.
  callback = nullptr;
  return item;
}

// The ids are copied into a vector of the item's own, but recordKeys is handed on as a bare
// pointer, so the two arrays have different lifetimes to respect.
std::shared_ptr<IncrementRefCountInline> ExecutionQueueItemsFactory::CreateIncrementRefCountInline(
    const QorRecordId* recordIds, uint64_t count, const QorRecordKey* recordKeys, const WriteSession& session,
    bool noKeys) {
  return std::make_shared<IncrementRefCountInline>(QorMisc::ToBoostUuid(session.Id), CopyArray(recordIds, count),
                                                   recordKeys, noKeys);
}

std::shared_ptr<DecrementRefCountInline> ExecutionQueueItemsFactory::CreateDecrementRefCountInline(
    const QorRecordId* recordIds, uint64_t count, const WriteSession& session) {
  return std::make_shared<DecrementRefCountInline>(QorMisc::ToBoostUuid(session.Id), CopyArray(recordIds, count));
}

// Splits the records into two parallel lists, pushing one key and one id per pass so that they
// stay equally long and index i means the same record in both. Two records give two keys and two
// ids, and the item's ElementsCount is then 2. An empty input gives an item with no elements.
std::shared_ptr<DeleteKeys> ExecutionQueueItemsFactory::CreateDeleteKeys(const std::vector<ErasedRecord>& records) {
  std::vector<QorDataStructs::Md5Key> keys;
  std::vector<QorRecordId> ids;
  keys.reserve(records.size());
  ids.reserve(records.size());
  for (const ErasedRecord& record : records) {
    keys.push_back(QorDataStructs::Md5Key::FromRecordKey(record.Key));
    ids.push_back(record.Id);
  }
  // Allocated apart from its control block, unlike every other item.
  return std::shared_ptr<DeleteKeys>(new DeleteKeys(std::move(keys), std::move(ids)));
}

std::shared_ptr<MakeRefCountLogs> ExecutionQueueItemsFactory::CreateMakeRefCountLogs(
    const std::vector<QorRecordId>& recordIds, const std::vector<int32_t>& refDeltas,
    const std::vector<QorRecordKey>& recordKeys, const WriteSession& session) {
  return std::make_shared<MakeRefCountLogs>(recordIds, refDeltas, recordKeys, session);
}

// Builds a fresh descriptor from the two lists, existing instances first and new ones second.
std::shared_ptr<MigrateRedisCache> ExecutionQueueItemsFactory::CreateMigrateRedisCache(
    const DedupeCacheMigrationWorkDescriptor& descriptor) {
  return std::make_shared<MigrateRedisCache>(
      DedupeCacheMigrationWorkDescriptor(descriptor.ExistingInstances, descriptor.NewInstances));
}

// The chunk list describes the transfer here, so the single-range arguments are filled with zeros.
std::shared_ptr<SimpleFileRead> ExecutionQueueItemsFactory::CreateSimpleFileRead(
    void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) {
  return std::make_shared<SimpleFileRead>(buffer, 0, 0, path, 0, chunks);
}

// The counterpart of the chunked form: one range given by offset, byte count and origin, with an
// empty chunk list.
std::shared_ptr<SimpleFileRead> ExecutionQueueItemsFactory::CreateSimpleFileRead(void* buffer,
                                                                               const SimpleFilePath& path,
                                                                               uint64_t offset, uint32_t byteCount,
                                                                               uint32_t seekOrigin) {
  return std::make_shared<SimpleFileRead>(buffer, offset, byteCount, path, seekOrigin, std::vector<SimpleFileChunk>());
}

// A write only reads its buffer; the item's field serves reads and writes.
std::shared_ptr<SimpleFileWrite> ExecutionQueueItemsFactory::CreateSimpleFileWrite(
    const void* buffer, const SimpleFilePath& path, const std::vector<SimpleFileChunk>& chunks) {
  return std::make_shared<SimpleFileWrite>(const_cast<void*>(buffer), 0, 0, path, 0, chunks);
}

std::shared_ptr<SimpleFileWrite> ExecutionQueueItemsFactory::CreateSimpleFileWrite(const void* buffer,
                                                                                 const SimpleFilePath& path,
                                                                                 uint64_t offset, uint32_t byteCount,
                                                                                 uint32_t seekOrigin) {
  return std::make_shared<SimpleFileWrite>(const_cast<void*>(buffer), offset, byteCount, path, seekOrigin,
                                           std::vector<SimpleFileChunk>());
}

std::shared_ptr<DedupedFileWrite> ExecutionQueueItemsFactory::CreateDedupedFileWrite(
    const WriteSession& session, const uint8_t* data, const QorRecordMetadata* metadata, int32_t refCountMode,
    uint64_t count, uint64_t writeId, const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
    const QorDataStructs::ChunkDescriptor* chunks, bool dedupe, uint32_t recordSizeBeforeProcessing, uint64_t dataLength,
    const std::array<uint8_t, 32>& encryptionKey) {
  // The sum is taken now, so metadata must already hold count filled entries when this is called.
  // Sizes of 100, 200 and 50 give 350; a count of 0 gives 0 without touching metadata. The total
  // is passed on separately from dataLength, and the two are not compared.
  uint64_t totalDataBytes = 0;
  for (uint64_t i = 0; i < count; ++i) totalDataBytes += metadata[i].DataSize;
  auto item = std::make_shared<DedupedFileWrite>(session, data, metadata, refCountMode, count, totalDataBytes, writeId,
                                                 file, chunksCount, chunks, dedupe, recordSizeBeforeProcessing);
  // These two values are not constructor arguments but fields set afterwards, so they have to be
  // in place before the item is returned and can be posted.
  item->DataLength = dataLength;
  item->EncryptionKey = encryptionKey;
  return item;
}

// keysCount belongs to recordKeys and chunksCount to chunks; the two are independent numbers, and
// swapping them would still compile because both are uint64_t.
std::shared_ptr<DedupedFileAskKeysIncrementRefs> ExecutionQueueItemsFactory::CreateDedupedFileAskKeysIncrementRefs(
    const WriteSession& session, const QorRecordKey* recordKeys, int32_t refCountMode, uint64_t keysCount,
    uint64_t writeId, const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
    const QorDataStructs::ChunkDescriptor* chunks) {
  return std::make_shared<DedupedFileAskKeysIncrementRefs>(session, recordKeys, refCountMode, keysCount, writeId,
                                                           file, chunksCount, chunks);
}

// All arguments are passed on in the order they arrive, and the buffer for the result remains the
// caller's.
std::shared_ptr<DedupedFileRead> ExecutionQueueItemsFactory::CreateDedupedFileRead(
    const WriteSession& session, uint32_t recordSize, uint64_t recordCount, uint8_t* buffer,
    const QorDataStructs::DedupedFileHandle& file, uint64_t chunksCount,
    const QorDataStructs::ChunkDescriptor* chunks) {
  return std::make_shared<DedupedFileRead>(session, recordSize, recordCount, buffer, file, chunksCount, chunks);
}

}  // namespace QorCore
