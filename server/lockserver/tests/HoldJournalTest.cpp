// The lock server's stored holds: the record format, the journal that keeps a
// lock table's holds in a store (group commit, waits for the store, restore),
// and the cloud table store over the storage emulator.

#include "server/lockserver/CloudHoldTable.h"
#include "server/lockserver/HoldJournal.h"
#include "server/lockserver/HoldRecord.h"
#include "server/lockserver/tests/MemoryHoldStore.h"
#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/TableClient.h"
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace HoldJournalTestNames {

using namespace std::chrono_literals;
using LockServerTestSupport::MemoryHoldStore;
using QorLockServer::HoldJournal;
using QorLockServer::HoldRecord;
using QorLockServer::StoredHold;
using QorResourceLock::OperationId;
using QorResourceLock::ResourceKey;
using QorResourceLock::ResourceLockContainer;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// The 4 given here comes back as the second value of what the journal stores, which is why the
// tests below expect StoredHold(1, 4, ...) for a lock taken by Client(1).
Wire::ClientId Client(uint8_t serviceId) { return Wire::ClientId(serviceId, {}, 4); }

// A key is the resource's number, a dash, then four lower-case hex digits for each UTF-16 unit of
// the name. "7" is U+0037, so {"7", 2} becomes "2-0037".
TEST(HoldRecordTest, KeysNameTheResourceOnceAndOtherTextsNameNone) {
  struct Case {
    ResourceKey resource;
    const char* key;
  };
  // The edges are a 20-digit name (80 hex digits), an empty name, which leaves nothing after the
  // dash, and a negative number, whose own sign comes before the separating dash. U+1F600 lies
  // outside the 16-bit range and takes two units, d83d and de00, so that name has twelve digits.
  const Case cases[] = {
      {{u"7", 2}, "2-0037"},
      {{u"18446744073709551615", 2}, "2-00310038003400340036003700340034003000370033003700300039003500350031003600310035"},
      {{u"InstanceInfo", 5}, "5-0049006e007300740061006e006300650049006e0066006f"},
      {{u"", 3}, "3-"},
      {{u"\u00e9\U0001F600", -4}, "-4-00e9d83dde00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldRecord::KeyOf(c.resource), std::optional<std::string>(c.key)) << c.key;
    const auto back = HoldRecord::ResourceOf(c.key);
    ASSERT_TRUE(back.has_value()) << c.key;
    EXPECT_EQ(*back, c.resource) << c.key;
  }
  // The limit is 31 UTF-16 units: 32 give no key at all rather than a shortened one, which could
  // stand for another resource.
  EXPECT_FALSE(HoldRecord::KeyOf({std::u16string(32, u'1'), 2}).has_value()) << "longer than the wire carries";
  EXPECT_TRUE(HoldRecord::KeyOf({std::u16string(31, u'1'), 2}).has_value());
  // Near misses of a valid key: a missing number or dash, three digits instead of four, a digit
  // that is not hex, and a number too large for 32 bits. Upper-case "003A", "02", "+2" and "-0"
  // could be read as a number or name, but accepting them would give one resource two keys.
  for (const char* key : {"", "2", "-", "-0037", "2-003", "2-00G7", "2-003A", "02-0037", "+2-0037", "2 -0037",
                          "99999999999-0037", "-0-0037"}) {
    EXPECT_FALSE(HoldRecord::ResourceOf(key).has_value()) << key;
  }
  // Well formed, but its 128 digits spell 32 units, one more than KeyOf would ever write.
  EXPECT_FALSE(HoldRecord::ResourceOf("2-" + std::string(32 * 4, '1')).has_value());
}

// A hold is the service id (2 digits), the kind (8) and the operation id (32), which makes 42. The
// kind goes lowest byte first: 0x04030201 is written 01020304.
TEST(HoldRecordTest, HoldsTravelAsFortyTwoHexDigitsEachAndOtherTextsAreRefused) {
  OperationId operation{};
  for (uint8_t i = 0; i < 16; ++i) operation.data[i] = static_cast<uint8_t>(0xA0 + i);
  const std::vector<StoredHold> holds = {StoredHold(3, 0x04030201, operation), StoredHold(255, 12, OperationId{})};
  const std::string text = HoldRecord::EncodeHolds(holds);
  EXPECT_EQ(text.substr(0, 42), "0301020304a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(text.size(), 84u);
  EXPECT_EQ(HoldRecord::DecodeHolds(text), holds);
  EXPECT_EQ(holds[0].KindValue(), 0x04030201u);
  EXPECT_EQ(holds[0].OperationValue(), operation);
  // Refused are an empty text (not read as "no holds"), one digit too few, one too many, a last
  // byte that is not hex, and the first hold's own last byte in upper case.
  for (const std::string& wrong : {std::string(), text.substr(0, 41), text + "0", text.substr(0, 40) + "zz",
                                   text.substr(0, 40) + "AF"}) {
    EXPECT_FALSE(HoldRecord::DecodeHolds(wrong).has_value()) << wrong;
  }
}

TEST(HoldRecordTest, AWriteLockHasOneHoldAndAReadLockNoneTwice) {
  const OperationId first = QorResourceLock::NewOperationId();
  const OperationId second = QorResourceLock::NewOperationId();
  struct Case {
    int32_t lockType;
    std::vector<StoredHold> holds;
    bool consistent;
  };
  // A read hold is identified by client and operation together: one client may hold with two
  // operations, and two clients with the same one. The kind does not tell holds apart, so the same
  // client and operation with kinds 5 and 6 count as a duplicate. A record without holds is
  // inconsistent for either lock type, since a free resource has no record.
  const Case cases[] = {
      {2, {StoredHold(1, 4, first)}, true},
      {2, {StoredHold(1, 4, first), StoredHold(2, 4, second)}, false},
      {2, {}, false},
      {1, {StoredHold(1, 5, first), StoredHold(1, 5, second), StoredHold(2, 5, first)}, true},
      {1, {StoredHold(1, 5, first), StoredHold(1, 6, first)}, false},
      {1, {}, false},
      {0, {StoredHold(1, 4, first)}, false},
      {3, {StoredHold(1, 4, first)}, false},
      // Holds of instances only: ids 250 and above take no lock.
      {2, {StoredHold(249, 4, first)}, true},
      {2, {StoredHold(255, 4, first)}, false},
      {1, {StoredHold(1, 5, first), StoredHold(250, 5, second)}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const HoldRecord record{{u"7", 2}, cases[i].lockType, cases[i].holds};
    EXPECT_EQ(record.IsConsistent(), cases[i].consistent) << i;
  }
}

class HoldJournalTest : public ::testing::Test {
 protected:
  // The order of these members matters: the journal is built on the store and the table on the
  // journal, and they are destroyed in reverse.
  MemoryHoldStore store_;
  HoldJournal journal_{store_, 1ms, 5ms};
  ResourceLockContainer table_{journal_, 100};
};

TEST_F(HoldJournalTest, TheStoreFollowsGrantsReleasesAndRemovedClients) {
  const OperationId write = QorResourceLock::NewOperationId();
  const OperationId readOne = QorResourceLock::NewOperationId();
  const OperationId readTwo = QorResourceLock::NewOperationId();
  ASSERT_TRUE(table_.LockResource(2, u"7", 2, Client(1), 1, write, false));
  ASSERT_TRUE(table_.LockResource(2, u"9", 1, Client(1), 1, readOne, false));
  ASSERT_TRUE(table_.LockResource(2, u"9", 1, Client(2), 1, readTwo, false));
  // The table grants before the store has the change, so the store may be inspected only after
  // this wait.
  ASSERT_TRUE(journal_.WaitDurable());
  EXPECT_EQ(store_.HoldsOf(2, u"7"), std::vector<StoredHold>{StoredHold(1, 4, write)});
  EXPECT_EQ(store_.HoldsOf(2, u"9").size(), 2u);

  table_.UnlockTheResource(2, u"7", 2, Client(1), write, false);
  ASSERT_TRUE(journal_.WaitDurable());
  EXPECT_TRUE(store_.HoldsOf(2, u"7").empty());

  // A client that goes leaves the other reader's hold stored alone.
  table_.RemoveClientLocks(Client(1));
  ASSERT_TRUE(journal_.WaitDurable());
  EXPECT_EQ(store_.HoldsOf(2, u"9"), std::vector<StoredHold>{StoredHold(2, 4, readTwo)});
  table_.RemoveClientLocks(Client(2));
  ASSERT_TRUE(journal_.WaitDurable());
  // Releasing the last hold removes the record itself; no record with an empty list stays behind.
  EXPECT_EQ(store_.Count(), 0u);
}

TEST_F(HoldJournalTest, ManyResourcesAreWrittenInBatchesOfTheStoresSize) {
  std::vector<OperationId> operations;
  for (int i = 0; i < 10; ++i) {
    operations.push_back(QorResourceLock::NewOperationId());
    ASSERT_TRUE(table_.LockResource(2, QorResourceLock::DecimalResourceName(100 + i), 2, Client(1), 1,
                                    operations.back(), false));
  }
  // One wait after the last grant covers all ten changes.
  ASSERT_TRUE(journal_.WaitDurable());
  EXPECT_EQ(store_.Count(), 10u);
  // Only an upper bound can be checked: how many grants share a write depends on how many have
  // gathered when the journal gets to write.
  EXPECT_LE(store_.Writes(), 10u) << "never more writes than changes";
}

TEST_F(HoldJournalTest, AWaitLastsWhileTheStoreRefusesAndAStopEndsItUnstored) {
  store_.Refuse(true);
  const OperationId held = QorResourceLock::NewOperationId();
  ASSERT_TRUE(table_.LockResource(2, u"7", 2, Client(1), 1, held, false));
  // WaitDurable blocks while the store refuses, so it runs on another thread and leaves this one
  // free to watch the store and let it accept again.
  auto durable = std::async(std::launch::async, [this] { return journal_.WaitDurable(); });
  // The store refused the write and two retries: a wait that did not last
  // until a write was stored had its chance to return at each of them.
  ASSERT_TRUE(QorTest::Eventually([&] { return store_.Writes() >= 3; })) << "never tried again";
  EXPECT_EQ(durable.wait_for(0ms), std::future_status::timeout);
  // No new change is made here: the journal's own retry has to store the grant and wake the
  // waiter.
  store_.Refuse(false);
  EXPECT_TRUE(durable.get());
  EXPECT_EQ(store_.HoldsOf(2, u"7").size(), 1u);

  store_.Refuse(true);
  // The write count runs on from the first half of the test, so the retries of the release are
  // counted from here.
  const uint64_t writesBefore = store_.Writes();
  table_.UnlockTheResource(2, u"7", 2, Client(1), held, false);
  auto stopped = std::async(std::launch::async, [this] { return journal_.WaitDurable(); });
  ASSERT_TRUE(QorTest::Eventually([&] { return store_.Writes() >= writesBefore + 2; })) << "never tried again";
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
  // A stop has to wake the waiter with false, so that a caller knows not to confirm the release.
  journal_.Stop();
  EXPECT_FALSE(stopped.get());
  // Table and store now differ: the table has released the lock, while the store still has the
  // hold, and a restore from it would bring the hold back.
  EXPECT_EQ(store_.HoldsOf(2, u"7").size(), 1u) << "the release was never stored";
}

TEST(HoldJournalRestoreTest, ARestoredTableHoldsWhatWasStoredForItsClients) {
  MemoryHoldStore store;
  const OperationId write = QorResourceLock::NewOperationId();
  const OperationId readOne = QorResourceLock::NewOperationId();
  const OperationId readTwo = QorResourceLock::NewOperationId();
  {
    // The first journal and table live only in this block. The store alone outlasts them, as it
    // would a restart of the lock server.
    HoldJournal journal(store);
    ResourceLockContainer table(journal, 100);
    ASSERT_TRUE(table.LockResource(4, u"1", 2, Client(1), 1, write, false));
    ASSERT_TRUE(table.LockResource(2, u"9", 1, Client(1), 1, readOne, false));
    ASSERT_TRUE(table.LockResource(2, u"9", 1, Client(3), 1, readTwo, false));
    ASSERT_TRUE(journal.WaitDurable());
  }
  HoldJournal journal(store);
  ResourceLockContainer table(journal, 100);
  std::set<uint8_t> clients;
  // Restore returns the locks for the table and also fills `clients` with the service ids that
  // hold them, so the set is meaningful only after this call.
  table.SetAllLocks(journal.Restore(clients));
  EXPECT_EQ(clients, (std::set<uint8_t>{1, 3}));

  EXPECT_FALSE(table.TryLockResource(4, u"1", 2, Client(2), QorResourceLock::NewOperationId(), false));
  // Resource 9 is only read-locked, by clients 1 and 3, but that is enough to refuse a writer.
  EXPECT_FALSE(table.TryLockResource(2, u"9", 2, Client(2), QorResourceLock::NewOperationId(), false));
  // The holder asking again is granted unchanged; its release frees the logs.
  EXPECT_TRUE(table.LockResource(4, u"1", 2, Client(1), 1, write, true));
  table.UnlockTheResource(4, u"1", 2, Client(1), write, false);
  EXPECT_TRUE(table.TryLockResource(4, u"1", 2, Client(2), QorResourceLock::NewOperationId(), false));
  // Both readers have to release before the write lock below can be granted.
  table.UnlockTheResource(2, u"9", 1, Client(1), readOne, false);
  table.UnlockTheResource(2, u"9", 1, Client(3), readTwo, false);
  EXPECT_TRUE(table.TryLockResource(2, u"9", 2, Client(2), QorResourceLock::NewOperationId(), false));
}

// The emulator's table: what the lock server writes comes back, rows of
// other writers that do not decode stop the load.
TEST(CloudHoldTableTest, RecordsComeBackFromTheTableAndARowThatDoesNotDecodeStopsTheLoad) {
  const std::string connection = QorTest::AzureConnectionString();
  // Without a storage connection the test ends here and counts as passed.
  if (connection.empty()) return;
  const std::string tableName = QorTest::UniqueStorageName("holds");
  QorLockServer::CloudHoldTable store(QorAzure::AzureTableHandle::OpenCloudTable(connection, tableName));
  // A second way into the same table, past the store: it plants the broken row below and drops the
  // table at the end.
  QorAzureStorage::TableClient tables(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  // A failed ASSERT returns from the test at once; the destructor drops the table on that path
  // too. It uses `tables`, so it must be declared after it.
  struct DropTable {
    QorAzureStorage::TableClient& tables;
    std::string name;
    ~DropTable() { tables.DeleteTable(name); }
  } drop{tables, tableName};

  // Enough holds of one read lock to need several "Holds" properties.
  HoldRecord shared{{u"9", 2}, 1, {}};
  // 2000 holds of 42 digits are 84,000 characters, while a string property takes at most 32,768,
  // so at least three are needed. The rising kind would reveal parts put together in the wrong
  // order.
  for (uint32_t i = 0; i < 2000; ++i) shared.Holds.emplace_back(1, i, QorResourceLock::NewOperationId());
  const HoldRecord single{{u"7", 2}, 2, {StoredHold(2, 4, QorResourceLock::NewOperationId())}};
  // An empty optional removes the record of that key. Resource 8 was never stored, so this also
  // checks that removing an absent row does not fail the batch.
  store.Write({{*HoldRecord::KeyOf(shared.Resource), shared},
               {*HoldRecord::KeyOf(single.Resource), single},
               {*HoldRecord::KeyOf({u"8", 2}), std::nullopt}});
  auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), 2u);
  // Sorted by name so that the checks do not depend on the order in which Load returns the
  // records.
  std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.Resource.Name < b.Resource.Name; });
  EXPECT_EQ(loaded[0].Resource, single.Resource);
  EXPECT_EQ(loaded[0].Holds, single.Holds);
  EXPECT_EQ(loaded[1].LockType, 1);
  EXPECT_EQ(loaded[1].Holds, shared.Holds);

  store.Write({{*HoldRecord::KeyOf(single.Resource), std::nullopt}, {*HoldRecord::KeyOf({u"8", 2}), std::nullopt}});
  EXPECT_EQ(store.Load().size(), 1u);

  // Key and lock type are valid, but "00" is 2 digits where a hold takes 42. Load must throw
  // instead of skipping the row, as a skipped hold would leave its resource free for another
  // client.
  tables.Upsert(tableName, QorAzureStorage::TableEntity{QorLockServer::CloudHoldTable::Partition, "2-0037",
                                                        {{"LockType", QorAzureStorage::TableProperty::Int32(2)},
                                                         {"Holds", QorAzureStorage::TableProperty::String("00")}}});
  EXPECT_THROW(store.Load(), QorMisc::QorException);
}

// A full batch of read locks held by many operations passes the 4 MiB the
// table service takes in one request: the journal would send it again and
// again, and every grant and release would wait for good.
TEST(CloudHoldTableTest, AFullBatchOfLargeRecordsIsStored) {
  const std::string connection = QorTest::AzureConnectionString();
  if (connection.empty()) return;
  const std::string tableName = QorTest::UniqueStorageName("holds");
  QorLockServer::CloudHoldTable store(QorAzure::AzureTableHandle::OpenCloudTable(connection, tableName));
  QorAzureStorage::TableClient tables(
      std::make_shared<const QorAzureStorage::StorageAccount>(QorAzureStorage::StorageAccount::Parse(connection)),
      std::make_shared<QorAzureStorage::CurlHttpTransport>());
  struct DropTable {
    QorAzureStorage::TableClient& tables;
    std::string name;
    ~DropTable() { tables.DeleteTable(name); }
  } drop{tables, tableName};

  std::vector<QorLockServer::HoldWrite> writes;
  // The names must differ or records would share a key: r = 0 gives "ax", 25 gives "zx", and 26
  // starts again with "axx".
  for (size_t r = 0; r < store.MaxBatch(); ++r) {
    HoldRecord record{
        {std::u16string(1, static_cast<char16_t>(u'a' + r % 26)) + std::u16string(r / 26 + 1, u'x'), 2}, 1, {}};
    // 1100 holds of 42 digits are 46,200 characters a record, so from 91 records on the hold texts
    // alone exceed 4 MiB (4,194,304 bytes).
    for (uint32_t i = 0; i < 1100; ++i) record.Holds.emplace_back(1, i, QorResourceLock::NewOperationId());
    writes.push_back({*HoldRecord::KeyOf(record.Resource), record});
  }
  ASSERT_NO_THROW(store.Write(writes));
  const auto loaded = store.Load();
  ASSERT_EQ(loaded.size(), writes.size());
  // Every record must come back with all its holds, so a write that stored only part of a large
  // record would show here.
  for (const HoldRecord& record : loaded) EXPECT_EQ(record.Holds.size(), 1100u);
}

}  // namespace HoldJournalTestNames
