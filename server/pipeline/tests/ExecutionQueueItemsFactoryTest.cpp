/*
 * Checks the work items that a pipeline's services queue: what they report about themselves, which
 * service they belong to, and what they copy, borrow or take over from the caller. Items are built
 * through the factory or directly and then inspected; none is executed, so null buffers and
 * made-up sizes are enough for many of them. A fixture builds one table with the expected type,
 * weight and element count of each item. The later tests stand alone and change or release the
 * caller's arguments after construction to see which ones an item still depends on. The last test
 * fixes the byte layout of the packed request types.
 */
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/pipeline/reading/ReadRecordsDataInternal.h"
#include "server/workitems/ChangeRefCountInDatastore.h"
#include "server/workitems/DedupedFileListItems.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/workitems/WriteDatastoreRefCountLogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <typeinfo>
#include <vector>

namespace QorPipelineItemsFactoryTest {

using namespace QorCore;
using namespace QorCore::ExecutionQueueItems;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorUglyRecordMetadata;

namespace {

// Builds a key whose bytes 32-47 depend on fill alone, while first changes only byte 0. Two keys
// with the same fill and a different first are therefore unequal but share their last sixteen
// bytes. With fill 0x40 those bytes run from 0x60 to 0x6F.
QorRecordKey KeyWithBytes(uint8_t first, uint8_t fill) {
  QorRecordKey key;
  key.Bytes.fill(fill);
  key.Bytes[0] = first;
  // The tail ascends instead of repeating fill, so a slice taken at a shifted offset gives
  // different bytes and fails a comparison. The cast wraps modulo 256 if fill + i passes 255.
  for (size_t i = 32; i < 48; ++i) key.Bytes[i] = static_cast<uint8_t>(fill + i);
  return key;
}

// Makes a local session with a repeatable id: byte 0 is the argument, byte 15 is 0x5A and the rest
// are zero. Marking both ends makes a truncated or reversed id compare unequal.
QorRemoteCommon::WriteSession Session(uint8_t firstIdByte) {
  boost::uuids::uuid id{};
  id.data[0] = firstIdByte;
  id.data[15] = 0x5A;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// One expected row of the item table. The item is held through the common interface so that
// unrelated item classes fit in one vector and are queried by virtual calls.
struct ItemRow {
  std::string name;
  std::shared_ptr<QorMisc::ExecutionQueueItem> item;
  uint32_t type;
  uint32_t weight;
  uint64_t elements;
};

// Every class's ItemType, ElementWeight and ElementsCount as the item table
// gives them, for the factory's items and the ones services build directly.
class ItemTableTest : public ::testing::Test {
 protected:
  ExecutionQueueItemsFactory factory;
  // Three keys against two ids: the lengths differ so that an element count tells which argument
  // it came from. DedupeRecords receives both and must report 2, the number of ids.
  std::vector<QorRecordKey> keys{KeyWithBytes(1, 0x10), KeyWithBytes(2, 0x20), KeyWithBytes(3, 0x30)};
  std::vector<QorRecordId> ids{QorRecordId{11}, QorRecordId{12}};
  std::array<uint8_t, 32> key{};
  // Room for four records of 512 bytes, 2048 in total, matching the count and size most of the
  // data processing rows pass.
  std::vector<uint8_t> records = std::vector<uint8_t>(4 * 512);
  std::vector<QorRecordMetadata> metadata = std::vector<QorRecordMetadata>(4);
  // The lengths 5, 6 and 7 of this vector and the next two are distinct on purpose: a row that
  // counted the wrong container would report a wrong number.
  std::vector<RefCountRecordContext> contexts = std::vector<RefCountRecordContext>(5);
  std::vector<RefCountLogEntry> logEntries = std::vector<RefCountLogEntry>(6);
  std::vector<RefCountLogRecordEntry> logRecordEntries = std::vector<RefCountLogRecordEntry>(7);
  // Filled by Rows() and kept in the fixture because the log-service item is given its address,
  // and that item is still in use after Rows() has returned.
  RefCountLogEntriesByDatastore entriesByDatastore;
  SimpleFilePath path{};
  QorDataStructs::DedupedFileHandle file{77, 1};
  std::vector<QorDataStructs::ChunkDescriptor> chunkDescriptors = std::vector<QorDataStructs::ChunkDescriptor>(2);

  // Builds one item per row beside its literal expected values. The items outlive this call, so
  // the ids, keys, contexts and log entries they point to are fixture members and not locals.
  std::vector<ItemRow> Rows() {
    auto session = Session(1);
    // Gives each caller its own vector. The factory empties the metadata vector it is handed, so
    // passing the fixture's member directly would leave nothing for the next row.
    auto metadataCopy = [&] { return metadata; };
    // The sizes add up to 128 for the first two records and to 129 for all three. The plain
    // deduped write is given two records and expects 128; the owning one is given all three and
    // expects 129.
    std::vector<QorRecordMetadata> deduped(3);
    deduped[0].DataSize = 100;
    deduped[1].DataSize = 28;
    deduped[2].DataSize = 1;
    // Two datastores with empty entry lists: the log-service increment expects 2 elements, so it
    // counts datastores and not the entries inside them.
    entriesByDatastore[QorDataStructs::QorDatastoreId::FromUInt64(1)] = {};
    entriesByDatastore[QorDataStructs::QorDatastoreId::FromUInt64(2)] = {};
    const auto datastore = QorDataStructs::QorDatastoreId::FromUInt64(9);

    // These shared pointers are locals, yet the batches survive the return because a write item
    // holds its own reference to the data.
    auto normalData = std::make_shared<DedupedData<QorRecordMetadata>>();
    auto uglyData = std::make_shared<DedupedData<QorUglyRecordMetadata>>();
    // The second value is what the write item reports: 300 here and 40 below, with a weight of 1,
    // and not the leading 2 or 1.
    DedupedDataChunk<QorRecordMetadata> normalChunk{2, 300, nullptr, nullptr, normalData};
    DedupedDataChunk<QorUglyRecordMetadata> uglyChunk{1, 40, nullptr, nullptr, uglyData};
    std::vector<QorDataStructs::DedupedFileName> names(2);
    // Each row reads name, item, type, weight, elements. For the processing items the weight is
    // the record size passed in, so the row given 1024 expects 1024 where its neighbours expect
    // 512. Several classes share a type number: both internal metadata reads are type 6, though
    // their weights are 75 and 313 depending on the template argument. The migration counts both
    // instance lists, 2 + 1 = 3. A chunked simple-file item reports 0 elements: chunks of 5 and 6
    // bytes are not added up to 11.
    return {
        {"AskRecordIds", factory.CreateAskRecordIds(keys.data(), keys.size(), session), 0, 48, 3},
        {"DedupeRecords", factory.CreateDedupeRecords(&ids, keys), 1, 56, 2},
        {"WriteData normal", factory.CreateWriteData(normalChunk, session), 2, 1, 300},
        {"WriteData ugly", factory.CreateWriteData(uglyChunk, session), 2, 1, 40},
        {"ReadRecordsData", factory.CreateReadRecordsData(ids.data(), ids.size(), records.data(), 512, session), 3, 8, 2},
        {"ReadRecordsMetadata", factory.CreateReadRecordsMetadata(ids.data(), ids.size(), session), 4, 8, 2},
        {"ReadRecordsDataInternal normal",
         std::make_shared<ReadRecordsDataInternal<QorDataStructs::QorRecordRawMetadata>>(
             ids.data(), nullptr, ReadRecordsMetadataResultInternal<QorDataStructs::QorRecordRawMetadata>{}, nullptr,
             records.data(), nullptr, ids.size(), session),
         5, 1, 0},
        {"ReadRecordsDataInternal ugly",
         std::make_shared<ReadRecordsDataInternal<QorDataStructs::QorUglyRecordRawMetadata>>(
             ids.data(), nullptr, ReadRecordsMetadataResultInternal<QorDataStructs::QorUglyRecordRawMetadata>{},
             nullptr, records.data(), nullptr, ids.size(), session),
         5, 1, 0},
        {"ReadRecordsMetadataInternal normal",
         std::make_shared<ReadRecordsMetadataInternal<QorDataStructs::QorRecordRawMetadata>>(
             ids.data(), nullptr, nullptr, nullptr, ids.size(), false, session),
         6, 75, 2},
        {"ReadRecordsMetadataInternal ugly",
         std::make_shared<ReadRecordsMetadataInternal<QorDataStructs::QorUglyRecordRawMetadata>>(
             ids.data(), nullptr, nullptr, nullptr, ids.size(), true, session),
         6, 313, 2},
        {"CalculateDedupeKeys", factory.CreateCalculateDedupeKeys(records.data(), 4, 512, 0x2, key.data()), 7, 512, 4},
        {"CompressEncryptData", factory.CreateCompressEncryptData(records.data(), 4, 512, 0x8, key.data()), 8, 512, 4},
        {"DecompressDecryptData",
         factory.CreateDecompressDecryptData(records.data(), metadataCopy(), 4, 1024, key.data()), 9, 1024, 4},
        {"IncrementRefCountInline",
         factory.CreateIncrementRefCountInline(ids.data(), ids.size(), keys.data(), session, false), 10, 8, 2},
        {"IncrementRefCountInlineFromLogService",
         factory.CreateIncrementRefCountInlineFromLogService(&entriesByDatastore, session.Id.Bytes.data(), nullptr), 10,
         32, 2},
        {"DecrementRefCountInline", factory.CreateDecrementRefCountInline(ids.data(), ids.size(), session), 11, 8, 2},
        {"IncrementRefCountInDatastore",
         std::make_shared<IncrementRefCountInDatastore>(datastore, &contexts, QorMisc::ToBoostUuid(session.Id),
                                                        nullptr),
         12, 8, 5},
        {"IncrementRefCountInDatastoreFromLogService",
         std::make_shared<IncrementRefCountInDatastoreFromLogService>(datastore, &logEntries,
                                                                      QorMisc::ToBoostUuid(session.Id), nullptr),
         12, 13, 6},
        {"DecrementRefCountInDatastore",
         std::make_shared<DecrementRefCountInDatastore>(datastore, &contexts, QorMisc::ToBoostUuid(session.Id),
                                                        nullptr),
         13, 8, 5},
        {"CompactDatastore",
         std::make_shared<CompactDatastore>(datastore, &contexts, QorMisc::ToBoostUuid(session.Id), nullptr), 14, 8, 5},
        {"DeleteKeys",
         factory.CreateDeleteKeys({{keys[0], QorRecordId{1}}, {keys[1], QorRecordId{2}}, {keys[2], QorRecordId{3}}}), 15,
         16, 3},
        {"MakeRefCountLogs", factory.CreateMakeRefCountLogs(ids, {1, 1}, {}, session), 16, 8, 2},
        {"WriteDatastoreRefCountLogs",
         std::make_shared<WriteDatastoreRefCountLogs>(datastore, &logRecordEntries, session), 17, 40, 7},
        {"ValidateChecksums", factory.CreateValidateChecksums(records.data(), metadataCopy(), 4, 512, key.data()), 18,
         512, 4},
        {"MigrateRedisCache",
         factory.CreateMigrateRedisCache(DedupeCacheMigrationWorkDescriptor({{"a", "", 1}, {"b", "", 2}}, {{"c", "", 3}})),
         19, 1, 3},
        {"SimpleFileRead plain", factory.CreateSimpleFileRead(records.data(), path, 10, 700, 0), 20, 1, 700},
        {"SimpleFileRead chunked", factory.CreateSimpleFileRead(records.data(), path, {{0, 5}, {9, 6}}), 20, 1, 0},
        {"SimpleFileWrite plain", factory.CreateSimpleFileWrite(records.data(), path, 10, 600, 0), 21, 1, 600},
        {"SimpleFileWrite chunked", factory.CreateSimpleFileWrite(records.data(), path, {{0, 5}}), 21, 1, 0},
        {"DedupedFileRead",
         factory.CreateDedupedFileRead(session, 2048, 5, records.data(), file, 2, chunkDescriptors.data()), 22, 61, 5},
        {"DedupedFileWrite",
         factory.CreateDedupedFileWrite(session, records.data(), deduped.data(), 1, 2, 7, file, 2,
                                        chunkDescriptors.data(), true, 2048, 128, {}),
         23, 1, 128},
        {"DedupedFileWriteOwnsDataChunks",
         std::make_shared<DedupedFileWriteOwnsDataChunks>(session, std::vector<uint8_t>(129), deduped, 2, 129, 7, file,
                                                          chunkDescriptors, false, 2048),
         23, 1, 129},
        {"DedupedFileAskKeysIncrementRefs",
         factory.CreateDedupedFileAskKeysIncrementRefs(session, keys.data(), 2, keys.size(), 7, file, 2,
                                                       chunkDescriptors.data()),
         24, 48, 3},
        {"DedupedFileGetFilesInfo", std::make_shared<DedupedFileGetFilesInfo>(names, session), 25, 255, 2},
        {"DedupedFileDeleteFiles", std::make_shared<DedupedFileDeleteFiles>(names, session), 26, 255, 2},
    };
  }
};

// Uses non-fatal expectations, so one wrong row does not hide the others. The trace adds the row's
// name to a failure, which would otherwise show only two numbers.
TEST_F(ItemTableTest, EveryItemReportsItsTypeWeightAndElements) {
  for (const ItemRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.item->ItemType(), row.type);
    EXPECT_EQ(row.item->ElementWeight(), row.weight);
    EXPECT_EQ(row.item->ElementsCount(), row.elements);
  }
}

}  // namespace

namespace {

// Each item belongs to the queue of its marker, and results to the same one.
TEST(ItemMarkersTest, ItemsCarryTheMarkerOfTheirService) {
  ExecutionQueueItemsFactory factory;
  std::vector<QorRecordKey> keys(1);
  std::vector<QorRecordId> ids(1);
  std::array<uint8_t, 32> key{};
  SimpleFilePath path{};
  auto session = Session(1);

  // The factory's result is first converted to the common item interface. From there the marker
  // can be found only by a run-time cast, which yields null if the item's class does not derive
  // from it.
  std::shared_ptr<QorMisc::ExecutionQueueItem> ask = factory.CreateAskRecordIds(keys.data(), 1, session);
  EXPECT_NE(dynamic_cast<DedupeCacheServiceItem*>(ask.get()), nullptr);
  // Null data with zero records is enough here, because only the class of the item is examined.
  std::shared_ptr<QorMisc::ExecutionQueueItem> validate =
      factory.CreateValidateChecksums(nullptr, std::vector<QorRecordMetadata>(), 0, 512, key.data());
  EXPECT_NE(dynamic_cast<DataProcessingServiceItem*>(validate.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> read = factory.CreateReadRecordsData(ids.data(), 1, nullptr, 0, session);
  EXPECT_NE(dynamic_cast<DataReadingServiceItem*>(read.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> decrement = factory.CreateDecrementRefCountInline(ids.data(), 1, session);
  EXPECT_NE(dynamic_cast<RefCountInlineProcessingServiceItem*>(decrement.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> logs = factory.CreateMakeRefCountLogs(ids, {1}, keys, session);
  EXPECT_NE(dynamic_cast<RefCountLogServiceItem*>(logs.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> migrate = factory.CreateMigrateRedisCache({});
  EXPECT_NE(dynamic_cast<DedupeCacheMigrationServiceItem*>(migrate.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> simple = factory.CreateSimpleFileRead(nullptr, path, 0, 1, 0);
  EXPECT_NE(dynamic_cast<SimpleFileIo*>(simple.get()), nullptr);
  std::shared_ptr<QorMisc::ExecutionQueueItem> dedupedRead =
      factory.CreateDedupedFileRead(session, 2048, 1, nullptr, {}, 0, nullptr);
  EXPECT_NE(dynamic_cast<DedupedFileServiceItem*>(dedupedRead.get()), nullptr);

  // A queue holds items as its marker and reaches the item interface by a
  // dynamic cast, whichever base comes first.
  std::shared_ptr<DedupedFileServiceItem> asMarker = std::dynamic_pointer_cast<DedupedFileServiceItem>(dedupedRead);
  // Here the cast goes the other way, from the marker to the item interface. The 22 is the type
  // the table gives for a deduped file read, so the call reaches the real item.
  EXPECT_EQ(dynamic_cast<QorMisc::ExecutionQueueItem*>(asMarker.get())->ItemType(), 22u);

  // A result travels under the same marker as its item, and the two casts below find its other
  // bases. The pointer deletes through the marker type, which needs a virtual destructor for that.
  std::unique_ptr<RefCountInlineProcessingServiceItem> result = std::make_unique<DecrementRefCountInlineResult>();
  EXPECT_NE(dynamic_cast<ChangeRefCountResult*>(result.get()), nullptr);
  EXPECT_NE(dynamic_cast<ExecutionQueueEntryWithFailedRecords*>(result.get()), nullptr);
}

// Three factory methods must derive the same short keys from the same record keys, in the same
// order. Otherwise a key that was asked for or written under one value would be deleted under
// another.
TEST(ExecutionQueueItemsFactoryTest, DedupeCacheKeysAreTheLastSixteenBytesOfEachRecordKey) {
  ExecutionQueueItemsFactory factory;
  // The first two differ only in bytes 0-31: different record keys, one
  // dedupe-cache key.
  std::vector<QorRecordKey> keys{KeyWithBytes(1, 0x40), KeyWithBytes(2, 0x40), KeyWithBytes(3, 0x70)};
  // Byte 31 is the last one before the part that is used. A slice starting one byte early would
  // pick up 0xEE and tell the first two keys apart.
  keys[1].Bytes[31] = 0xEE;
  std::vector<QorRecordId> ids(3);
  auto session = Session(7);

  auto ask = factory.CreateAskRecordIds(keys.data(), keys.size(), session);
  auto dedupe = factory.CreateDedupeRecords(&ids, keys);
  auto remove = factory.CreateDeleteKeys({{keys[0], QorRecordId{5}}, {keys[1], QorRecordId{6}}, {keys[2], QorRecordId{7}}});

  // The expected keys are cut out here with a plain copy from offset 32, independently of the
  // factory's own code.
  std::vector<Md5Key> expected;
  for (const QorRecordKey& key : keys) {
    Md5Key md5;
    std::memcpy(md5.Bytes.data(), key.Bytes.data() + 32, 16);
    expected.push_back(md5);
  }
  EXPECT_EQ(ask->Md5Keys, expected);
  EXPECT_EQ(dedupe->Md5Keys, expected);
  EXPECT_EQ(remove->Md5Keys, expected);
  // Each key keeps the id it may still name.
  EXPECT_EQ(remove->RecordIds, (std::vector<QorRecordId>{QorRecordId{5}, QorRecordId{6}, QorRecordId{7}}));
  // Equal short keys are kept twice and not merged. Entry i of the short keys must stay in step
  // with entry i of the record keys or ids; merging the first two would shift the third.
  EXPECT_EQ(ask->Md5Keys[0], ask->Md5Keys[1]);
  EXPECT_FALSE(keys[0] == keys[1]);
  // The full keys are kept beside the short ones, so records whose short keys collide can still be
  // told apart.
  EXPECT_EQ(ask->RecordKeys, keys);
  EXPECT_EQ(ask->KeysCount, 3u);
  EXPECT_TRUE(ask->Session.Id == session.Id);

  // A null pointer is accepted when the count is zero, and gives an item with no elements.
  auto empty = factory.CreateAskRecordIds(nullptr, 0, session);
  EXPECT_TRUE(empty->Md5Keys.empty());
  EXPECT_TRUE(empty->RecordKeys.empty());
  EXPECT_EQ(empty->ElementsCount(), 0u);
}

// Covers the ownership of arguments one kind at a time: a borrowed vector, moved metadata, a
// copied key, shared batch data and a moved callback.
TEST(ExecutionQueueItemsFactoryTest, BorrowedAndMovedArguments) {
  ExecutionQueueItemsFactory factory;
  auto session = Session(3);

  // DedupeRecords keeps the caller's vector: its count follows the vector.
  std::vector<QorRecordId> ids(2);
  auto dedupe = factory.CreateDedupeRecords(&ids, std::vector<QorRecordKey>(2));
  // The item holds the address of the vector object, not of its elements, so a reallocation here
  // does no harm and the count goes from 2 to 5. The vector itself must outlive the item.
  ids.resize(5);
  EXPECT_EQ(dedupe->ElementsCount(), 5u);

  // Metadata is moved into the processing items.
  std::vector<QorRecordMetadata> metadata(3);
  metadata[1].DataSize = 99;
  std::array<uint8_t, 32> key{};
  key[5] = 1;
  auto validate = factory.CreateValidateChecksums(nullptr, std::move(metadata), 3, 512, key.data());
  EXPECT_TRUE(metadata.empty());  // NOLINT(bugprone-use-after-move): the factory empties it.
  ASSERT_EQ(validate->Metadata.size(), 3u);
  // The braces copy the field into a plain integer before the macro binds a reference to it, and
  // would refuse to compile if the field were a wider integer type.
  EXPECT_EQ(uint32_t{validate->Metadata[1].DataSize}, 99u);
  EXPECT_EQ(validate->Key, key);
  key[5] = 2;
  EXPECT_EQ(validate->Key[5], 1) << "the key is copied";

  // The write item holds one more reference to the batch's data.
  auto data = std::make_shared<DedupedData<QorRecordMetadata>>();
  DedupedDataChunk<QorRecordMetadata> chunk{1, 10, nullptr, nullptr, data};
  // Measured after the chunk is built, so that a reference held by the chunk is part of the
  // baseline and the difference belongs to the write item alone.
  const long before = data.use_count();
  auto write = factory.CreateWriteData(chunk, session);
  EXPECT_EQ(data.use_count(), before + 1);
  // Destroying the item must give its reference back; a count that stayed higher would mean the
  // batch is kept alive elsewhere.
  write.reset();
  EXPECT_EQ(data.use_count(), before);

  // The log-service item takes the caller's callback.
  int calls = 0;
  // Generic parameters let the lambda fit the callback type without naming its four argument
  // types. It only counts calls, by reference, so calls must stay in scope.
  DatastoreProcessedCallback callback = [&](const auto&, const auto&, const auto&, const auto&) { ++calls; };
  RefCountLogEntriesByDatastore entries;
  auto fromLogs =
      factory.CreateIncrementRefCountInlineFromLogService(&entries, session.Id.Bytes.data(), std::move(callback));
  EXPECT_FALSE(callback);  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(fromLogs->DatastoreProcessedCallback);
  // Calling through the item shows that it holds this very callable and not merely some non-empty
  // one: the counter goes from 0 to 1.
  fromLogs->DatastoreProcessedCallback({}, {}, {}, {});
  EXPECT_EQ(calls, 1);
  // The session is passed as raw id bytes, and the item must hold the same id in UUID form.
  EXPECT_TRUE(fromLogs->SessionId == QorMisc::ToBoostUuid(session.Id));
}

// Ids are copied into these items while keys are only pointed to, so the caller must keep the key
// array alive but may reuse its id array.
TEST(ExecutionQueueItemsFactoryTest, InlineReferenceItemsKeepCopiesAndTheSessionIdOnly) {
  ExecutionQueueItemsFactory factory;
  auto session = Session(9);
  std::vector<QorRecordId> ids{QorRecordId{1}, QorRecordId{2}};
  std::vector<QorRecordKey> keys(2);

  auto increment = factory.CreateIncrementRefCountInline(ids.data(), ids.size(), keys.data(), session, false);
  auto decrement = factory.CreateDecrementRefCountInline(ids.data(), ids.size(), session);
  // Changing the source after both items exist separates a copy from a borrowed pointer: the
  // increment must still list 1 and 2.
  ids[0] = QorRecordId{100};
  EXPECT_EQ(increment->RecordIds, (std::vector<QorRecordId>{QorRecordId{1}, QorRecordId{2}}));
  EXPECT_EQ(increment->RecordKeys, keys.data());
  EXPECT_FALSE(increment->NoKeys);
  EXPECT_TRUE(increment->SessionId == QorMisc::ToBoostUuid(session.Id));
  // Only the log-service variant is given a callback. Here it stays empty, so code shared by both
  // has to test it before calling.
  EXPECT_FALSE(increment->DatastoreProcessedCallback);
  // A decrement is created without keys, and the null pointer goes together with NoKeys being
  // true. The increment above shows the opposite pair.
  EXPECT_EQ(decrement->RecordKeys, nullptr);
  EXPECT_TRUE(decrement->NoKeys);
  EXPECT_EQ(decrement->ItemType(), 11u);
}

TEST(ExecutionQueueItemsFactoryTest, SimpleFileItemsCopyThePathAndTheChunks) {
  ExecutionQueueItemsFactory factory;
  SimpleFilePath path{};
  std::strcpy(path.data(), "simple/file");
  // The text ends at index 11, so a copy that stopped at the terminator would lose this last byte
  // and fail the path comparison below.
  path[4095] = 'z';  // all 4096 bytes are copied
  std::vector<SimpleFileChunk> chunks{{10, 5}, {40, 7}};
  std::vector<uint8_t> buffer(16);

  auto chunked = factory.CreateSimpleFileWrite(buffer.data(), path, chunks);
  EXPECT_EQ(chunked->Path, path);
  EXPECT_EQ(chunked->Chunks, chunks);
  EXPECT_TRUE(chunked->IsChunked());
  // In the chunked form the single-range fields stay zero. The two chunks cover 5 + 7 = 12 bytes,
  // but ByteCount does not carry that sum, so code needing the size must go through Chunks.
  EXPECT_EQ(chunked->Offset, 0u);
  EXPECT_EQ(chunked->ByteCount, 0u);
  EXPECT_EQ(chunked->SeekOrigin, 0u);
  // Unlike the path and the chunks, the data buffer is borrowed and has to stay valid for as long
  // as the item uses it.
  EXPECT_EQ(chunked->Buffer, buffer.data());

  auto plain = factory.CreateSimpleFileRead(buffer.data(), path, 123, 16, 0);
  EXPECT_FALSE(plain->IsChunked());
  EXPECT_EQ(plain->Offset, 123u);
  EXPECT_EQ(plain->ByteCount, 16u);
}

TEST(ExecutionQueueItemsFactoryTest, MigrationKeepsOnlyTheTwoInstanceLists) {
  // A derived descriptor with one extra field. It inherits the constructors, so it is built from
  // the same two lists as its base.
  struct PluginDescriptor : DedupeCacheMigrationWorkDescriptor {
    using DedupeCacheMigrationWorkDescriptor::DedupeCacheMigrationWorkDescriptor;
    std::string BlobName = "blob";
  };
  PluginDescriptor descriptor({{"old", "secret", 6379}}, {{"new1", "", 1}, {"new2", "", 2}});
  ExecutionQueueItemsFactory factory;
  auto item = factory.CreateMigrateRedisCache(descriptor);
  EXPECT_EQ(item->Descriptor.ExistingInstances, descriptor.ExistingInstances);
  EXPECT_EQ(item->Descriptor.NewInstances, descriptor.NewInstances);
  // The item's descriptor is of the base type, so copying a derived one into it keeps the two
  // lists and cuts off BlobName.
  EXPECT_EQ(typeid(item->Descriptor), typeid(DedupeCacheMigrationWorkDescriptor));
}

TEST(ExecutionQueueItemsFactoryTest, DedupedFileItemsKeepTheRequest) {
  ExecutionQueueItemsFactory factory;
  auto session = Session(4);
  std::vector<QorRecordMetadata> metadata(2);
  metadata[0].DataSize = 100;
  metadata[1].DataSize = 28;
  std::vector<uint8_t> data(128);
  std::vector<QorDataStructs::ChunkDescriptor> chunks{{0, 2, 0, 8192}};
  const QorDataStructs::DedupedFileHandle file{0xABCDEF, 2};

  std::array<uint8_t, 32> key{};
  key[31] = 0x5C;
  // Both the metadata and the chunks are passed as bare pointers with a count beside them, and the
  // item keeps the caller's chunk pointer as it is, so the arrays must outlive it.
  auto write = factory.CreateDedupedFileWrite(session, data.data(), metadata.data(), 2, 2, 42, file, 1, chunks.data(),
                                              true, 4096, 140, key);
  // This total is not an argument: it is the sum of the record sizes, 100 + 28. DataLength is
  // passed separately as 140 and may be larger, so the two must not be swapped.
  EXPECT_EQ(write->TotalDataBytes, 128u);
  EXPECT_EQ(write->RecordCount, 2u);
  EXPECT_EQ(write->WriteId, 42u);
  EXPECT_EQ(write->File, file);
  EXPECT_EQ(write->Chunks, chunks.data());
  EXPECT_EQ(write->RefCountMode, 2);
  EXPECT_TRUE(write->Dedupe);
  EXPECT_EQ(write->RecordSizeBeforeProcessing, 4096u);
  // Plain bytes of partial blocks travel beside the records.
  EXPECT_EQ(write->DataLength, 140u);
  EXPECT_EQ(write->EncryptionKey, key);

  // The owning variant takes vectors and points the inherited raw pointers at its own members. If
  // they still pointed at the caller's vectors, they would dangle once those were destroyed.
  DedupedFileWriteOwnsDataChunks owning(session, data, metadata, 1, 128, 42, file, chunks, false, 4096);
  EXPECT_EQ(owning.Data, owning.OwnedData.data());
  EXPECT_EQ(owning.Metadata, owning.OwnedMetadata.data());
  EXPECT_EQ(owning.Chunks, owning.OwnedChunks.data());
  // No record or chunk count is passed to this constructor; 2 and 1 follow from the sizes of the
  // vectors.
  EXPECT_EQ(owning.RecordCount, 2u);
  EXPECT_EQ(owning.ChunksCount, 1u);
  EXPECT_EQ(owning.DataLength, data.size());
}

// Returns the object representation of a value. N comes first so that a caller states the expected
// size and lets T be deduced; T must be trivially copyable for the copy to be meaningful.
template <size_t N, typename T>
std::array<uint8_t, N> ByteImage(const T& value) {
  // Padding or a changed field makes the build fail here, before any byte is compared.
  static_assert(sizeof(T) == N);
  std::array<uint8_t, N> bytes{};
  std::memcpy(bytes.data(), &value, N);
  return bytes;
}

// The packed request types as they are stored and travel: little-endian, no
// padding.
TEST(ItemWireTypesTest, ByteLayouts) {
  // Eight bytes of id, four of count and one more make 13; natural alignment would pad this to 16.
  // The count -2 is 0xFFFFFFFE in two's complement, so its low byte 0xFE comes first.
  EXPECT_EQ(ByteImage<13>(RefCountLogEntry{QorRecordId{0x0102030405060708ull}, -2, 0}),
            (std::array<uint8_t, 13>{8, 7, 6, 5, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0}));
  // An eight-byte id and a four-byte number give 12 bytes, again without the four bytes of tail
  // padding that eight-byte alignment would add.
  EXPECT_EQ(ByteImage<12>(QorDataStructs::DedupedFileHandle{0x1122334455667788ull, 2}),
            (std::array<uint8_t, 12>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0}));
  EXPECT_EQ(ByteImage<16>(SimpleFileChunk{0x0102, 0x0304}),
            (std::array<uint8_t, 16>{2, 1, 0, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0}));
  // Each field gets a different small value, so exchanged fields show up as well as a wrong width
  // or byte order.
  const auto chunk = ByteImage<32>(QorDataStructs::ChunkDescriptor{1, 2, 3, 4});
  for (size_t field = 0; field < 4; ++field) {
    // Field i starts at byte 8 * i and holds i + 1 in its low byte, followed by seven zeros. For
    // the third field, byte 16 is 3 and bytes 17-23 are zero.
    EXPECT_EQ(chunk[field * 8], field + 1);
    EXPECT_TRUE(std::all_of(chunk.begin() + field * 8 + 1, chunk.begin() + field * 8 + 8, [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace

}  // namespace QorPipelineItemsFactoryTest
