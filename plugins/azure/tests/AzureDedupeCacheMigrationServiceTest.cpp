// The dedupe-cache migration through a block blob, on redis-server processes
// of the test's own and the storage emulator: what the blob holds, how the
// keys come back, and how a missing or damaged blob ends a restore before
// anything is written.

#include "plugins/azure/AzureDedupeCacheMigrationService.h"
#include "plugins/azure/AzureDedupeCacheMigrationWorkDescriptor.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/PersistedDedupeCacheBlock.h"
#include "plugins/azure/PersistedDedupeCacheHeader.h"
#include "plugins/azure/tests/CloudPluginTestSupport.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "tests/support/LogCapture.h"
#include "server/redis/RedisCluster.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/RedisProbe.h"
#include "tests/support/RedisServerProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <regex>

namespace AzureDedupeCacheMigrationServiceTests {

using QorAzure::AzureDedupeCacheMigrationService;
using QorAzure::AzureDedupeCacheMigrationWorkDescriptor;
using QorAzure::PersistedDedupeCacheBlock;
using QorAzure::PersistedDedupeCacheHeader;
using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorMisc::RedisInstanceList;
using QorTest::LogCapture;
using QorTest::RedisProbe;
using QorTest::RedisServerProcess;

constexpr const char* kContainer = AzureDedupeCacheMigrationService::ContainerName;

// Opens the blob steps to the tests and shortens the pause between Redis retries; everything else
// is the service as it stands.
class TestableCloudMigration : public AzureDedupeCacheMigrationService {
 public:
  explicit TestableCloudMigration(QorCore::IStorageAccountProvider& accounts)
      : AzureDedupeCacheMigrationService({1, QorMisc::MigrateDedupeCacheMain}, accounts, FastSettings()) {}
  // The queue keeps only the base lists of a request, so the blob steps are
  // reached here directly.
  using AzureDedupeCacheMigrationService::MigrateInternal;

  static Redis::ClientSettings FastSettings() {
    // No test here takes a Redis server away: the give-up time stays the
    // default, which a loaded machine needs; only the pause between tries is short.
    Redis::ClientSettings settings;
    settings.RetryDelay = std::chrono::milliseconds(1);
    return settings;
  }
};

// The formula alone repeats after 256 seeds, because only the low byte is kept: seeds 0 and 256
// would give equal keys. Writing the seed over the first four bytes keeps all keys distinct, while
// the rest still varies with the seed; byte 4 of seed 1 is 11 + 116 + 1 = 128.
Md5Key CloudMigrationKey(uint32_t seed) {
  Md5Key key;
  for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<uint8_t>(seed * 11 + i * 29 + 1);
  std::memcpy(key.Bytes.data(), &seed, sizeof(seed));
  return key;
}

// Each seed gets an id of its own, 977 apart: seed 0 ends in 1, seed 1 in 978. An id read back
// under the wrong key is therefore noticed.
QorRecordId CloudMigrationId(uint32_t seed) { return QorRecordId{0x0102000000000000ull + seed * 977ull + 1}; }

QorMisc::RedisCache::RedisInstanceDescriptor CloudInstanceOf(const RedisServerProcess& server) {
  return {"127.0.0.1", server.Password(), server.Port()};
}

RedisInstanceList CloudInstancesOf(const std::list<RedisServerProcess>& servers) {
  RedisInstanceList list;
  for (const auto& server : servers) list.push_back(CloudInstanceOf(server));
  return list;
}

// Adds up the keys server by server, so a key present on two servers counts twice. A total equal
// to the number of distinct keys thus excludes duplicates across servers as well as losses.
uint64_t TotalKeys(std::list<RedisServerProcess>& servers) {
  uint64_t total = 0;
  for (auto& server : servers) total += RedisProbe(server).DbSize();
  return total;
}

class AzureDedupeCacheMigrationServiceTest : public QorCloudPluginTest::CloudFactoryTest {
 protected:
  // The pool is taken in the constructor and given back in the destructor, outside SetUp and
  // TearDown, so it exists for as long as the migration service does.
  AzureDedupeCacheMigrationServiceTest() { QorMisc::Concurrency::AcquireGlobalThreadPool(8); }
  ~AzureDedupeCacheMigrationServiceTest() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }
  void SetUp() override {
    CloudFactoryTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check, the
    // next line would go on to use services that may not have been made.
    if (HasFatalFailure()) return;
    migration_ = std::make_unique<TestableCloudMigration>(*services_.StorageAccountProvider);
  }
  void TearDown() override {
    // Goes before the base TearDown, because the service was built over the account provider that
    // belongs to the base fixture.
    migration_.reset();
    CloudFactoryTest::TearDown();
  }

  // Takes the flags in the order restore, persist and returns the outcome code, which is how the
  // migration reports its failures. The name is widened character by character, which is right for
  // ASCII names only.
  uint64_t Run(RedisInstanceList existing, RedisInstanceList newInstances, bool skipRestore, bool skipPersist,
               const std::string& name) {
    const AzureDedupeCacheMigrationWorkDescriptor descriptor(std::move(existing), std::move(newInstances),
                                                             skipRestore, skipPersist,
                                                             std::u16string(name.begin(), name.end()));
    return migration_->MigrateInternal(descriptor)->Outcome;
  }
  // Skips the restore, so the list of new instances may stay empty. An empty name makes the
  // service choose one.
  uint64_t Persist(const RedisInstanceList& existing, const std::string& name) {
    return Run(existing, {}, true, false, name);
  }
  // The reverse of Persist: the keys come from the blob, so no existing instances are given.
  uint64_t Restore(const RedisInstanceList& newInstances, const std::string& name) {
    return Run({}, newInstances, false, true, name);
  }

  // A blob of the migration's container made of `blocks`, committed in order.
  void CommitBlob(const std::string& name, const std::vector<std::vector<uint8_t>>& blocks) {
    // Needed because a test may restore without having persisted before, and called again for each
    // damaged blob, so an existing container must do no harm.
    client_->CreateContainer(kContainer);
    std::vector<QorAzureStorage::BlockListItem> items;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The ids count up from 0, which gives the header the smallest one, while a persisted blob
      // gives it the largest. A restore accepts both, since the order of the committed list
      // decides and not the ids.
      items.push_back({QorAzure::BlockIdFromNumber(i), QorAzureStorage::BlockMode::Latest});
      client_->PutBlock(kContainer, name, items.back().Id, blocks[i]);
    }
    // Until this call the blocks are merely uploaded; the blob comes into being with the list.
    client_->PutBlockList(kContainer, name, items);
  }

  std::string BlobName(const std::string& prefix) { return QorTest::UniqueStorageName(prefix); }

  // Over the emulator's accounts, which SetUp makes.
  std::unique_ptr<TestableCloudMigration> migration_;
};

// The total is not checked against anything here, so a test can build a header that contradicts
// the blocks after it.
std::vector<uint8_t> HeaderBlock(uint64_t total) {
  const auto bytes = PersistedDedupeCacheHeader{total}.Encode();
  return {bytes.begin(), bytes.end()};
}

// Holds the pairs of `count` seeds in a row from firstSeed. A pair takes 24 bytes, 16 for the key
// and 8 for the record id, so two seeds make a block of 48.
std::vector<uint8_t> DataBlock(uint32_t firstSeed, uint32_t count) {
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> ids;
  for (uint32_t seed = firstSeed; seed < firstSeed + count; ++seed) {
    keys.push_back(CloudMigrationKey(seed));
    ids.push_back(CloudMigrationId(seed));
  }
  return PersistedDedupeCacheBlock::Encode(keys, ids);
}

TEST_F(AzureDedupeCacheMigrationServiceTest, BothStepsSkippedOnlyMakeTheContainer) {
  EXPECT_EQ(Run({}, {}, true, true, ""), QorDataStructs::QorNoError);
  // Listing a missing container throws, so this shows that it was made. The empty instance lists
  // are accepted because neither step that needs them runs.
  EXPECT_NO_THROW(client_->ListBlobs(kContainer));
}

TEST_F(AzureDedupeCacheMigrationServiceTest, ARequiredEmptyListIsRefusedWith37) {
  RedisServerProcess server;
  struct Case {
    const char* name;
    RedisInstanceList existing;
    RedisInstanceList newInstances;
    bool skipRestore;
    bool skipPersist;
  };
  // A list is required exactly when a step that uses it runs. With both flags false the keys go
  // from one list to the other, so both must be filled, and each of the last two cases leaves one
  // out.
  const Case cases[] = {{"persist without existing instances", {}, {}, true, false},
                        {"restore without new instances", {}, {}, false, true},
                        {"both steps without existing instances", {}, {CloudInstanceOf(server)}, false, false},
                        {"both steps without new instances", {CloudInstanceOf(server)}, {}, false, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh capture for each case, so the single message expected below cannot come from the
    // case before.
    LogCapture log;
    EXPECT_EQ(Run(test.existing, test.newInstances, test.skipRestore, test.skipPersist, BlobName("e")),
              QorDataStructs::QorNoRedisInstances);
    EXPECT_EQ(LogCapture::Find(log.Records(), "MigrateInternal failed").size(), 1u);
  }
}

// Without either skip flag the keys move directly: the storage account is
// unreachable here, so any blob call would fail the migration.
TEST_F(AzureDedupeCacheMigrationServiceTest, NeitherStepSkippedMovesKeysWithoutTheBlob) {
  QorTest::ClosedPort closed;
  // Only the host and port of the blob endpoint are replaced; the account and the rest of the
  // connection string stay valid, so a blob call would fail at the connection and nowhere else.
  const std::string unreachable = std::regex_replace(
      connection_, std::regex("BlobEndpoint=http://127\\.0\\.0\\.1:[0-9]+"),
      "BlobEndpoint=http://127.0.0.1:" + std::to_string(closed.Port()));
  // If the connection string had another form, the pattern would match nothing and the test would
  // run against the working emulator without proving anything.
  ASSERT_NE(unreachable, connection_);
  QorCloudPluginTest::EmulatorAccounts offline(unreachable, std::set<uint8_t>{1}, 1);
  TestableCloudMigration migration(offline);

  RedisServerProcess source;
  RedisServerProcess target;
  RedisProbe sourceProbe(source);
  // A key of 16 bytes and a value of 8 are the sizes of an MD5 key and a record id, as the cache
  // stores them.
  sourceProbe.Set(std::string(16, 'k'), std::string(8, '\x01'));
  const AzureDedupeCacheMigrationWorkDescriptor descriptor({CloudInstanceOf(source)}, {CloudInstanceOf(target)},
                                                           false, false, u"");
  EXPECT_EQ(migration.MigrateInternal(descriptor)->Outcome, QorDataStructs::QorNoError);
  RedisProbe targetProbe(target);
  EXPECT_EQ(targetProbe.Get(std::string(16, 'k')), std::string(8, '\x01'));
  // The source server counts its commands, so this shows that Redis itself sent the key to the
  // target with MIGRATE.
  EXPECT_GE(sourceProbe.Calls("migrate"), 1u);
}

// The server's request carries only the two lists; it migrates directly.
TEST_F(AzureDedupeCacheMigrationServiceTest, ThePlainRequestMigratesDirectly) {
  RedisServerProcess source;
  RedisServerProcess target;
  RedisProbe sourceProbe(source);
  sourceProbe.Set(std::string(16, 'p'), std::string(8, '\x02'));
  // Goes through the public Migrate with the base descriptor, which has neither skip flags nor a
  // blob name. The result is checked for null before its outcome is read.
  const auto result = migration_->Migrate(std::make_shared<QorCore::ExecutionQueueItems::MigrateRedisCache>(
      QorCore::DedupeCacheMigrationWorkDescriptor({CloudInstanceOf(source)}, {CloudInstanceOf(target)})));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Outcome, QorDataStructs::QorNoError);
  EXPECT_EQ(RedisProbe(target).Get(std::string(16, 'p')), std::string(8, '\x02'));
}

TEST_F(AzureDedupeCacheMigrationServiceTest, AnEmptyCacheGivesAHeaderOnlyBlobUnderAFreshNameThatRestoresToNothing) {
  RedisServerProcess source;
  RedisServerProcess target;
  LogCapture log;
  EXPECT_EQ(Persist({CloudInstanceOf(source)}, ""), QorDataStructs::QorNoError);
  // The caller gave no name, so the log line is where the chosen one can be found. It is the last
  // word of the message, taken from behind the last space.
  const auto lines = LogCapture::Find(log.Records(), "Entire dedupe cache will be persisted to block blob ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, QorLogger::LogSeverity::Debug);
  const std::string name = lines[0].text.substr(lines[0].text.rfind(' ') + 1);
  // The form of a random UUID: the third group starts with the version digit 4, the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;

  const auto bytes = client_->Download(kContainer, name);
  // The blob is the header and nothing more: 8 bytes of magic followed by the total, 16 bytes in
  // all.
  EXPECT_EQ(bytes, HeaderBlock(0));
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KeysBlck");

  // A total of 0 with no data block is a valid blob and not a damaged one. The restore succeeds
  // without writing a key and then deletes the blob, as any successful restore does.
  EXPECT_EQ(Restore({CloudInstanceOf(target)}, name), QorDataStructs::QorNoError);
  EXPECT_EQ(RedisProbe(target).DbSize(), 0u);
  EXPECT_FALSE(client_->Exists(kContainer, name));
}

TEST_F(AzureDedupeCacheMigrationServiceTest, FreshNamesAreVersion4AndDiffer) {
  const auto first = AzureDedupeCacheMigrationService::NewBlobName();
  const auto second = AzureDedupeCacheMigrationService::NewBlobName();
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    EXPECT_TRUE(
        std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << name;
  }
}

// 2 instances x 50,000 keys, about 3 s in a Debug build (not yet timed
// under the sanitizers: size it down there if it grows slow); a 5-byte key
// among them is skipped, not read past.
TEST_F(AzureDedupeCacheMigrationServiceTest, KeysKeepTheirRecordIdsFromTwoInstancesToThree) {
  constexpr uint32_t kKeyCount = 100000;
  // A std::list builds the servers in place and does not move them afterwards, so each process
  // keeps its one owner.
  std::list<RedisServerProcess> sources(2);
  std::list<RedisServerProcess> targets(3);
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> ids;
  for (uint32_t seed = 0; seed < kKeyCount; ++seed) {
    keys.push_back(CloudMigrationKey(seed));
    ids.push_back(CloudMigrationId(seed));
  }
  {
    // The keys are written through the cluster client, which spreads them over both sources. The
    // count afterwards confirms that the generated keys are all distinct.
    RedisCache::RedisCluster seeding(CloudInstancesOf(sources));
    seeding.Connect();
    seeding.InsertOrReplace(keys, ids);
  }
  ASSERT_EQ(TotalKeys(sources), kKeyCount);
  // Set after the count, so that check still sees exactly the seeded keys, and sent straight to
  // one server, since the cluster client takes MD5 keys.
  RedisProbe(sources.front()).Set("short", std::string(8, '\x03'));

  const std::string name = BlobName("keys");
  LogCapture log;
  ASSERT_EQ(Persist(CloudInstancesOf(sources), name), QorDataStructs::QorNoError);
  // At least one and not exactly one, because a SCAN may return the same key more than once.
  EXPECT_GE(LogCapture::Find(log.Records(), "Skipped a key of 5 bytes").size(), 1u);

  // The header is committed first, with the largest block id.
  const auto blocks = client_->GetBlockList(kContainer, name, QorAzureStorage::BlockListFilter::Committed);
  // A header and at least one data block; the loop below starts at index 1 and depends on that.
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Size, 16u);
  uint64_t pairs = 0;
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].Size % 24, 0u);
    pairs += blocks[i].Size / 24;
    // The header comes first in the blob but has a higher number than all data blocks. Its total
    // includes keys that SCAN repeats, so it cannot be known before the data blocks have been
    // counted.
    EXPECT_LT(*QorAzure::BlockNumberFromId(blocks[i].Id), *QorAzure::BlockNumberFromId(blocks[0].Id));
  }
  std::vector<uint8_t> header(16);
  client_->DownloadRange(kContainer, name, 0, header);
  ASSERT_TRUE(PersistedDedupeCacheHeader::Decode(header));
  // The total must match the pairs really stored, here counted from the block sizes; a restore
  // refuses a blob where the two differ.
  EXPECT_EQ(PersistedDedupeCacheHeader::Decode(header)->TotalPairs, pairs);
  EXPECT_GE(pairs, kKeyCount) << "SCAN may repeat keys, never drop them";

  ASSERT_EQ(Restore(CloudInstancesOf(targets), name), QorDataStructs::QorNoError);
  // Exact even if the blob repeats some pairs, because writing a key again replaces it. The 5-byte
  // key is not among them, as it never reached the blob.
  EXPECT_EQ(TotalKeys(targets), kKeyCount);
  // Looks the keys up through a new cluster over the three targets. They are found only if the
  // restore put each key on the server where the client expects it.
  RedisCache::RedisCluster restored(CloudInstancesOf(targets));
  restored.Connect();
  // Sized beforehand, one slot for each key, so the comparison with `ids` also checks that each
  // key kept its own record id.
  std::vector<QorRecordId> found(keys.size());
  restored.Get(keys, found);
  EXPECT_EQ(found, ids);
  EXPECT_FALSE(client_->Exists(kContainer, name));
}

// A block larger than one download is read in pieces; keys and ids of each
// piece must come from the same pairs.
TEST_F(AzureDedupeCacheMigrationServiceTest, ABlockLargerThanOneReadIsRestoredWhole) {
  // Three pairs more than one piece holds, so the first data block is read as a full piece and a
  // short rest of 3 pairs.
  constexpr uint32_t kLarge = AzureDedupeCacheMigrationService::RestorePiecePairs + 3;
  const std::string name = BlobName("big");
  // The total covers both data blocks, kLarge pairs and 2 more; any other number would be refused
  // as damage.
  CommitBlob(name, {HeaderBlock(kLarge + 2), DataBlock(0, kLarge), DataBlock(kLarge, 2)});
  RedisServerProcess target;
  ASSERT_EQ(Restore({CloudInstanceOf(target)}, name), QorDataStructs::QorNoError);
  RedisProbe probe(target);
  EXPECT_EQ(probe.DbSize(), kLarge + 2u);
  RedisCache::RedisCluster restored({CloudInstanceOf(target)});
  restored.Connect();
  std::vector<Md5Key> keys;
  std::vector<QorRecordId> expected;
  // Seeds from the start of the first block, from around 131072 and from both sides of the block
  // border: kLarge - 1 is the last pair of the first block, kLarge the first of the second. A slip
  // between keys and ids at one of these places would give a wrong id.
  for (uint32_t seed : {0u, 1u, 131071u, 131072u, 131073u, kLarge - 1, kLarge, kLarge + 1}) {
    keys.push_back(CloudMigrationKey(seed));
    expected.push_back(CloudMigrationId(seed));
  }
  std::vector<QorRecordId> found(keys.size());
  restored.Get(keys, found);
  EXPECT_EQ(found, expected);
}

// Whatever the blob holds is checked before the first key is written, and a
// failed restore keeps the blob.
TEST_F(AzureDedupeCacheMigrationServiceTest, AMissingOrDamagedBlobFailsTheRestoreWithoutWritingAKey) {
  auto badMagic = HeaderBlock(1);
  // One letter in the other case is enough to make the magic wrong, so it is compared byte by
  // byte.
  badMagic[0] = 'k';
  auto shortHeader = HeaderBlock(1);
  shortHeader.pop_back();
  auto headerWithPair = HeaderBlock(1);
  const auto pair = DataBlock(0, 1);
  // Makes a single block of 16 + 24 = 40 bytes. Header, total and pair are right in themselves,
  // but the header has to be a block of its own.
  headerWithPair.insert(headerWithPair.end(), pair.begin(), pair.end());
  auto cutPair = DataBlock(0, 2);
  // Leaves 47 bytes, no multiple of 24, so the last pair lacks the end of its data.
  cutPair.pop_back();
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> blocks;  // empty: no blob at all
    uint64_t code;
  };
  // A blob that is not there has a code of its own, apart from the one for damage. The totals are
  // tried one too high and one too low for two pairs, and with UINT64_MAX, whose size in bytes at
  // 24 a pair does not fit into 64 bits.
  const Case cases[] = {
      {"no blob", {}, QorDataStructs::QorNoPersistedDedupeCache},
      {"wrong magic", {badMagic, DataBlock(0, 1)}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"header of 15 bytes", {shortHeader}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"header and pair in one block", {headerWithPair}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"only a data block", {DataBlock(0, 1)}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"block cut inside a pair", {HeaderBlock(2), cutPair}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"total above the blocks", {HeaderBlock(3), DataBlock(0, 2)}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"total below the blocks", {HeaderBlock(1), DataBlock(0, 2)}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
      {"total beyond any blob", {HeaderBlock(UINT64_MAX)}, QorDataStructs::QorPersistedDedupeCacheCorrupted},
  };
  // One server serves all cases, as each must leave it empty; a key written by a failed restore
  // shows up in the case that wrote it.
  RedisServerProcess target;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = BlobName("bad");
    if (!test.blocks.empty()) CommitBlob(name, test.blocks);
    EXPECT_EQ(Restore({CloudInstanceOf(target)}, name), test.code);
    EXPECT_EQ(RedisProbe(target).DbSize(), 0u);
    // A failed restore neither deletes a blob that was there nor creates one that was not.
    EXPECT_EQ(client_->Exists(kContainer, name), !test.blocks.empty());
    // Since the failed restore keeps the blob, the test has to remove it itself.
    if (!test.blocks.empty()) client_->DeleteBlob(kContainer, name);
  }
}

}  // namespace AzureDedupeCacheMigrationServiceTests
