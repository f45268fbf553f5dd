// The in-memory fakes other areas test against: they must keep the datastore
// contracts, or those tests prove nothing.

#include "server/datastores/DatastoreException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/stats/WriteSessionStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "tests/fakes/FakeDatastoreCompactionQueue.h"
#include "tests/fakes/FakeDatastoreFactory.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

using namespace QorDataStructs;
using QorCore::DatastoreException;
using QorTest::FakeDatastoreCompactionQueue;
using QorTest::FakeDatastoreFactory;

namespace {

// Packed fields are copied before gtest binds them to references.
template <typename T>
T FakeValue(T value) {
  return value;
}

// Only the last byte of the id varies, so equal arguments give the same session and different ones
// give different sessions.
QorRemoteCommon::WriteSession Session(uint8_t last) {
  boost::uuids::uuid id{};
  id.data[15] = last;
  return QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(id));
}

// Data holds the records back to back in the order of Records; each DataSize says where the next
// one begins.
struct Batch {
  std::vector<uint8_t> Data;
  std::vector<QorRecordMetadata> Records;
};

// Record n, counted from 1, gets n both as its first key byte and as the fill of its data, so
// stored bytes reveal which record they came from. Sizes {30, 30, 50} give thirty 1s, thirty 2s
// and fifty 3s.
Batch MakeBatch(const std::vector<uint32_t>& sizes) {
  Batch batch;
  for (uint32_t size : sizes) {
    QorRecordMetadata record;
    record.DataSize = size;
    record.Key.Bytes[0] = static_cast<uint8_t>(batch.Records.size() + 1);
    batch.Records.push_back(record);
    batch.Data.insert(batch.Data.end(), size, static_cast<uint8_t>(batch.Records.size()));
  }
  return batch;
}

// The reference cast throws std::bad_cast when the datastore does not take normal records.
QorCore::IActiveDatastoreNormalRecords& Normal(QorCore::IActiveDatastore& datastore) {
  return dynamic_cast<QorCore::IActiveDatastoreNormalRecords&>(datastore);
}

// Returns 0 when the body throws nothing, so a missing refusal shows up as a wrong code.
// Exceptions of other types pass through and fail the test.
uint64_t ErrorCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const QorMisc::QorException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

}  // namespace

TEST(DatastoreFakesTest, WritesUntilFullThenCommitsForReaders) {
  FakeDatastoreFactory factory(/*maxDatastoreSize=*/100, /*storageLocation=*/3, /*instanceId=*/1);
  auto active = factory.CreateActiveDatastore(NormalRecordType, Session(1));
  // With a maximum of 100, the first two records reach 60 and the third takes the total to 110.
  // Writing stops there, so the last record of 10 bytes is left for another datastore.
  const Batch batch = MakeBatch({30, 30, 50, 10});
  std::vector<QorRecordId> ids(batch.Records.size());
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  Normal(*active).WriteRecords(batch.Data.data(), batch.Records.data(), batch.Records.size(), ids.data(), position,
                               written, full);

  // The third record crosses the maximum: it is written, and the datastore is full.
  EXPECT_TRUE(full);
  // The position is the index of the first record not written, from which a caller would continue
  // with the next datastore.
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(written, 110u);
  // Free space stops at zero although 110 bytes exceed the maximum by 10; an unsigned subtraction
  // would wrap to a huge number.
  EXPECT_EQ(active->GetFreeSpace(), 0u);
  const QorDatastoreId id = active->GetDatastoreId();
  EXPECT_EQ(FakeValue(id.DatastoreNumber), 1u);
  // Record ids count from 1 within a datastore, while the batch counts from 0.
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(ids[i], QorRecordId::ForDatastore(id, i + 1)) << i;

  active->Commit();
  EXPECT_TRUE(active->IsCommitted());
  EXPECT_EQ(ErrorCodeOf([&] { active->Commit(); }), QorDatastoreCommitted);
  // After the commit, adding references is turned down by a false result, whereas a second commit
  // throws.
  EXPECT_FALSE(active->AddRecordReferences({ids[0]}));

  auto protectedDatastore = factory.OpenProtectedDatastore(id.ToUInt64(), Session(1));
  const auto metadata = protectedDatastore->ReadFullMetadata();
  EXPECT_EQ(metadata->RecordsStored.GetCount(), 3u);
  // The index is one-based too. The third record begins after 30 + 30 = 60 bytes.
  const auto& third = metadata->RecordsStored.At(3).Get<QorRecordRawMetadata>();
  EXPECT_EQ(FakeValue(third.DataOffset), 60u);
  EXPECT_EQ(FakeValue(third.DataSize), 50u);
  EXPECT_EQ(FakeValue(protectedDatastore->GetHeader().EntryCount), 3);
  std::vector<uint8_t> data(50);
  protectedDatastore->ReadData(60, 50, data.data());
  EXPECT_EQ(data, std::vector<uint8_t>(50, 3));
  EXPECT_FALSE(protectedDatastore->IsActive());
}

TEST(DatastoreFakesTest, RefusesWhatThePlugInsRefuse) {
  FakeDatastoreFactory factory(100);
  const auto session = Session(1);
  EXPECT_EQ(ErrorCodeOf([&] { factory.CreateActiveDatastore(0, session); }), QorInvalidRecordType);
  // The same unknown id is refused with different codes: the mutable open objects to its record
  // type, the protected open to its absence.
  EXPECT_EQ(ErrorCodeOf([&] { factory.OpenMutableDatastore(12345, session); }), QorInvalidRecordType);
  EXPECT_EQ(ErrorCodeOf([&] { factory.OpenProtectedDatastore(12345, session); }), QorDatastoreDoesNotExist);
  EXPECT_EQ(ErrorCodeOf([&] { factory.OpenMutableDatastore(uint64_t{1} << 48, session); }), QorDatastoreDoesNotExist);

  auto active = factory.CreateActiveDatastore(NormalRecordType, session);
  // A record as large as the whole maximum is refused even in an empty datastore. Crossing the
  // limit is allowed only by a record that is itself smaller than it.
  const Batch tooLarge = MakeBatch({100});
  std::vector<QorRecordId> ids(1);
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  EXPECT_EQ(ErrorCodeOf([&] {
              Normal(*active).WriteRecords(tooLarge.Data.data(), tooLarge.Records.data(), 1, ids.data(), position,
                                           written, full);
            }),
            QorInvalidOperation);
  EXPECT_EQ(ErrorCodeOf([&] {
              Normal(*active).WriteRecords(nullptr, tooLarge.Records.data(), 1, ids.data(), position, written, full);
            }),
            QorInvalidParameter);
  // Nothing has been stored successfully yet, so record 1 does not exist, and referring to it is
  // treated as a programming error.
  EXPECT_THROW(active->AddRecordReferences({QorRecordId::ForDatastore(active->GetDatastoreId(), 1)}),
               AssertionFailedException);

  auto ugly = factory.CreateActiveDatastore(UglyRecordType, session);
  std::vector<QorUglyRecordMetadata> uglyRecords(1);
  uglyRecords[0].DataSize = 1;
  uint8_t byte = 0;
  EXPECT_THROW(dynamic_cast<QorCore::IActiveDatastoreUglyRecords&>(*ugly).WriteRecords(
                   &byte, uglyRecords.data(), 1, ids.data(), position, written, full),
               std::logic_error);
  // The failed write does not block the commit, and the stored metadata still carries the record
  // type.
  ugly->Commit();
  EXPECT_EQ(factory.ReadStoredMetadata(ugly->GetDatastoreId().ToUInt64())->RecordType, 2u);
}

TEST(DatastoreFakesTest, EraseKeepsReferencedRecordsAndPacksTheData) {
  FakeDatastoreFactory factory;
  auto active = factory.CreateActiveDatastore(NormalRecordType, Session(1));
  const Batch batch = MakeBatch({10, 10, 10, 10, 10});
  std::vector<QorRecordId> ids(5);
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  Normal(*active).WriteRecords(batch.Data.data(), batch.Records.data(), 5, ids.data(), position, written, full);
  // Records 1-5 with count 0, except record 4 with count 1.
  auto live = active->Lock();
  // The counts are changed directly in the live metadata, so the datastore's lock is held for the
  // loop and released before the commit.
  auto metadata = dynamic_cast<QorCore::IMutableDatastoreBase&>(*active).GetMetadata();
  for (auto [index, holder] : metadata->RecordsStored) {
    holder.Get<QorRecordRawMetadata>().RefCount = index == 4 ? 1 : 0;
  }
  live.unlock();
  active->Commit();

  auto mutableDatastore = factory.OpenMutableDatastore(active->GetDatastoreId().ToUInt64(), Session(0));
  // Asks for records 2 and 4. Only record 2 goes, because record 4 still has a reference.
  const auto erased = mutableDatastore->EraseRecords({ids[1], ids[3]});
  std::vector<uint16_t> indexes;
  for (const auto& [index, holder] : erased->RecordsStored) {
    const auto& entry = holder.Get<QorRecordRawMetadata>();
    indexes.push_back(index);
    // Surviving records keep their index but move in the data: record 3 goes from offset 20 to 10,
    // since it is now second in line and its ZeroBasedIndex is 1.
    EXPECT_EQ(FakeValue(entry.DataOffset), 10u * entry.ZeroBasedIndex) << index;
  }
  EXPECT_EQ(indexes, (std::vector<uint16_t>{1, 3, 4, 5}));
  EXPECT_EQ(factory.ReadStoredData(active->GetDatastoreId().ToUInt64()),
            (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                  4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));

  mutableDatastore->Delete();
  EXPECT_FALSE(factory.Exists(active->GetDatastoreId().ToUInt64()));
  EXPECT_EQ(ErrorCodeOf([&] { factory.OpenMutableDatastore(active->GetDatastoreId().ToUInt64(), Session(0)); }),
            QorDatastoreDoesNotExist);
}

TEST(DatastoreFakesTest, ReadableDatastoreIsTheActiveOneWhileASessionHoldsIt) {
  FakeDatastoreFactory factory;
  std::shared_ptr<QorCore::IActiveDatastore> active = factory.CreateActiveDatastore(NormalRecordType, Session(1));
  const uint64_t id = active->GetDatastoreId().ToUInt64();
  // A null result means that no session holds the datastore, and the factory then opens the stored
  // one.
  factory.SetActiveDatastoreLookup([&](uint64_t wanted) -> std::shared_ptr<QorCore::IReadableDatastore> {
    if (!active || wanted != id) return nullptr;
    return std::dynamic_pointer_cast<QorCore::IReadableDatastore>(active);
  });
  EXPECT_TRUE(factory.OpenReadableDatastore(id, Session(2))->IsActive());

  // The commit comes first so that a stored datastore exists to open once the active one is
  // released.
  active->Commit();
  active.reset();
  EXPECT_FALSE(factory.OpenReadableDatastore(id, Session(2))->IsActive());
}

TEST(DatastoreFakesTest, ReportsToTheSessionStatistics) {
  QorMisc::WriteSessionStatService stats;
  FakeDatastoreFactory factory;
  factory.SetWriteSessionStatService(&stats);
  const auto session = Session(5);
  auto active = factory.CreateActiveDatastore(NormalRecordType, session);
  const Batch batch = MakeBatch({8});
  std::vector<QorRecordId> ids(1);
  uint64_t position = 0;
  uint64_t written = 0;
  bool full = false;
  Normal(*active).WriteRecords(batch.Data.data(), batch.Records.data(), 1, ids.data(), position, written, full);
  active->Commit();

  auto datastore = factory.OpenMutableDatastore(active->GetDatastoreId().ToUInt64(), session);
  uint8_t buffer[8];
  datastore->ReadData(0, 8, buffer);
  // Taken before the delete, because the freed bytes are compared with it afterwards.
  const uint64_t size = datastore->GetSize();
  datastore->Delete();
  // Statistics can still be updated through the active object after its commit and the delete.
  active->UpdateWriteSessionStats([](WriteSessionStats& s) { s.DeduplicatedBytes += 3; });

  const WriteSessionStats result = stats.GetWriteSessionStats(QorMisc::ToBoostUuid(session.Id));
  EXPECT_EQ(FakeValue(result.ReadBytes), 8u);
  EXPECT_EQ(FakeValue(result.BytesFreed), size);
  EXPECT_EQ(FakeValue(result.DeduplicatedBytes), 3u);
}

TEST(DatastoreFakesTest, FailuresCanBeInjected) {
  FakeDatastoreFactory factory;
  auto active = factory.CreateActiveDatastore(NormalRecordType, Session(1));
  active->Commit();
  const uint64_t id = active->GetDatastoreId().ToUInt64();
  // The hook runs before the operation and is told its name, so throwing from it stops that
  // operation and lets the others through.
  factory.SetBeforeOperation([](const std::string& operation, uint64_t datastoreId) {
    if (operation == "EraseRecords") throw QorMisc::QorException(QorAzureStorageError, std::to_string(datastoreId));
  });
  auto datastore = factory.OpenMutableDatastore(id, Session(0));
  // Even an empty list of records reaches the hook.
  EXPECT_EQ(ErrorCodeOf([&] { datastore->EraseRecords({}); }), QorAzureStorageError);
  EXPECT_TRUE(factory.Exists(id));
}

TEST(DatastoreFakesTest, CompactionQueueHandsOutOldestFirstAndOnce) {
  FakeDatastoreCompactionQueue queue;
  queue.EnqueueDatastores({10, 20, 30});
  queue.EnqueueDatastores({10});  // renewed, not queued twice
  // Queueing 10 again moves it behind 30, so its age counts from the latest request.
  EXPECT_EQ(queue.GetQueuedIds(), (std::vector<uint64_t>{20, 30, 10}));

  const auto first = queue.DequeDatastores(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->GetDatastoreId(), 20u);
  EXPECT_EQ(first[1]->GetDatastoreId(), 30u);
  queue.EnqueueDatastores({40});
  // What is left is 10 and the new 40. The entries handed out earlier do not come back, and the
  // next call finds the queue empty.
  EXPECT_EQ(queue.DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores).size(), 2u);
  EXPECT_TRUE(queue.DequeDatastores(QorCore::IDatastoreCompactionQueue::AllDatastores).empty());
}
