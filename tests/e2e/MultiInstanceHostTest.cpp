// Two qor_server hosts on one cloud account in multi-instance mode: the
// storage emulator, one redis-server as the dedupe cache both share, the lock
// server registered in the instance table, and instances 1 and 2 each with
// its own inter-instance port and storage listener, served through the client
// libraries. Both write the same records at once; then one releases
// references and forces compaction while the other reads. Every key ends up
// stored once, what is still referenced reads back byte-exact from both, and
// each reference count equals the references given.

#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/CloudTableFixture.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/RedisServerProcess.h"

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <thread>

namespace MultiInstanceHostTestNames {

using QorAzureStorage::TableEntity;
using QorAzureStorage::TableProperty;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorEndToEnd::HostProcess;
using QorServerTest::ProcessedBatch;

constexpr auto kMultiStartTimeout = std::chrono::seconds(120);
const std::filesystem::path kMultiHostExecutable = QOR_SERVER_EXECUTABLE;
const std::filesystem::path kMultiLockServerExecutable = QOR_LOCK_SERVER_EXECUTABLE;

constexpr uint32_t kMultiRecordSize = 64 * 1024;
// A thousand records of 64 KiB per host, half of them duplicates.
constexpr uint32_t kMultiRecords = 1000;
constexpr uint32_t kMultiDistinct = kMultiRecords / 2;
// The distinct records below this variant are released entirely, the others
// keep the second host's references.
constexpr uint32_t kMultiReleased = kMultiDistinct / 2;
// Small datastores, so that the records spread over several of them and the
// released ones share datastores with kept ones.
constexpr int64_t kMultiDatastoreMaxSize = 1 << 20;

const QorRemoteCommon::WriteSession kFirstSession = QorRemoteCommon::WriteSession::Local(
    QorDataStructs::Uuid{{0x3A, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
const QorRemoteCommon::WriteSession kSecondSession = QorRemoteCommon::WriteSession::Local(
    QorDataStructs::Uuid{{0x3A, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}});

// Every distinct record twice, the two halves of the set with no key in
// common: each half its distinct records, then each of them again in
// another order.
std::vector<uint32_t> MultiHalfDuplicates() {
  constexpr uint32_t perHalf = kMultiDistinct / 2;
  std::vector<uint32_t> variants;
  for (uint32_t from : {0u, perHalf}) {
    for (uint32_t i = 0; i < perHalf; ++i) variants.push_back(from + i);
    for (uint32_t i = 0; i < perHalf; ++i) variants.push_back(from + (i * 7) % perHalf);
  }
  return variants;
}

std::vector<QorRecordId> MultiWrite(QorApi::IStorageApi* client, const QorRemoteCommon::WriteSession& session,
                                    const ProcessedBatch& batch) {
  return QorEndToEnd::CloudWriteAndFlush(client, session, batch, kMultiRecordSize);
}

std::string ReadBackFailure(QorApi::IStorageApi* client, const QorRemoteCommon::WriteSession& session,
                            const std::vector<QorRecordId>& ids, const ProcessedBatch& batch) {
  return QorEndToEnd::CloudReadBackFailure(client, session, ids, batch, kMultiRecordSize);
}

std::vector<int32_t> ReferenceCounts(QorApi::IStorageApi* client, const QorRemoteCommon::WriteSession& session,
                                     const std::vector<QorRecordId>& ids) {
  std::vector<QorDataStructs::QorRecordRawMetadata> raw(ids.size());
  std::vector<uint64_t> errors(ids.size(), 99);
  EXPECT_EQ(ReadMetadata(client, &session.Id, static_cast<int32_t>(ids.size()), ids.data(), raw.data(),
                         errors.data()),
            0u);
  EXPECT_EQ(errors, std::vector<uint64_t>(ids.size(), QorDataStructs::QorNoError));
  std::vector<int32_t> counts;
  for (const auto& entry : raw) counts.push_back(int32_t{entry.RefCount});
  return counts;
}

class MultiInstanceHostTest : public QorEndToEnd::CloudTableFixture {
 protected:
  void SetUp() override {
    CloudTableFixture::SetUp();
    if (HasFatalFailure()) return;
    extraTables_ = {instanceTable_, compactionTable_};
    SeedTable();
    for (const char* name : {"lock", "host1", "host2"}) std::filesystem::create_directories(directory_ / name);
  }

  // One configuration for both instances: the local paths are relative, so
  // that each host keeps its local state in its own working directory (with
  // "./": a file name without a directory part cannot be renamed into place).
  // Each instance stores through an account row of its own.
  void SeedTable() {
    const auto local = [](const char* name) { return TableProperty::String(std::string("./") + name); };
    SeedCloudStorage(kMultiDatastoreMaxSize);
    Setting("RunningInSingleInstanceMode", TableProperty::Boolean(false));
    Setting("StartInterInstanceListener", TableProperty::Boolean(true));
    Setting("InstanceInfoTableName", TableProperty::String(instanceTable_));
    Setting("DatastoreCompactionQueueTableName", TableProperty::String(compactionTable_));
    Setting("UseBuiltInDedupeCache", TableProperty::Boolean(false));
    SeedLocalPaths(local);
    for (const int instance : {1, 2}) AccountRow(instance);
    tables_->Upsert(table_, TableEntity{"DeduplicationCacheInstance",
                                        "0",
                                        {{"Host", TableProperty::String("127.0.0.1")},
                                         {"Port", TableProperty::Int32(redis_.Port())},
                                         {"Password", TableProperty::String(redis_.Password())}}});
  }

  std::unique_ptr<HostProcess> StartLockServer() {
    auto server = std::make_unique<HostProcess>(
        kMultiLockServerExecutable,
        std::vector<std::string>{"--port", std::to_string(lockPort_), "--instance-table", instanceTable_},
        directory_ / "lock");
    EXPECT_TRUE(server->WaitForOutput("Lock server listening", kMultiStartTimeout))
        << server->Output() << server->Errors();
    return server;
  }

  // Instance `instance` (1 or 2) with its own ports and working directory.
  std::unique_ptr<HostProcess> StartHost(int instance) {
    const size_t at = static_cast<size_t>(instance - 1);
    auto host = std::make_unique<HostProcess>(
        kMultiHostExecutable,
        std::vector<std::string>{"--azure-table", table_, "--instance", std::to_string(instance), "--service-port",
                                 std::to_string(interInstancePorts_[at]), "--listen",
                                 "127.0.0.1:" + std::to_string(storagePorts_[at])},
        HostDirectory(instance));
    EXPECT_TRUE(host->WaitForOutput("Storage server started", kMultiStartTimeout))
        << host->Output() << host->Errors();
    return host;
  }

  std::filesystem::path HostDirectory(int instance) const {
    return directory_ / ("host" + std::to_string(instance));
  }

  std::string Logs(int instance) const { return QorEndToEnd::CloudHostLogs(HostDirectory(instance)); }

  // The lock server's rows in the instance registry.
  std::vector<TableEntity> LockServerRows() const {
    return tables_->Query(instanceTable_, "PartitionKey eq 'QorResourceLockInstanceInfo'");
  }

  QorApi::IStorageApi* ConnectTo(int instance) {
    QorApi::IStorageApi* client = nullptr;
    EXPECT_EQ(Connect("127.0.0.1", storagePorts_[static_cast<size_t>(instance - 1)], 2, &client), 0u);
    return client;
  }

  QorTest::RedisServerProcess redis_{"multi-instance-secret"};
  std::string instanceTable_ = QorTest::UniqueStorageName("inst");
  std::string compactionTable_ = QorTest::UniqueStorageName("cq");
  int lockPort_ = RemotingTest::FreePort();
  std::array<int, 2> interInstancePorts_{RemotingTest::FreePort(), RemotingTest::FreePort()};
  std::array<int, 2> storagePorts_{RemotingTest::FreePort(), RemotingTest::FreePort()};
};

TEST_F(MultiInstanceHostTest, TwoHostsShareRecordsReferencesAndCompaction) {
  auto lockServer = StartLockServer();
  ASSERT_FALSE(HasFatalFailure());
  auto first = StartHost(1);
  ASSERT_FALSE(HasFatalFailure());
  auto second = StartHost(2);
  ASSERT_FALSE(HasFatalFailure());
  // The second start was announced to the first; both lock clients went to
  // the lock server at their start.
  EXPECT_NE(Logs(2).find("Broadcasting we id 2 have started"), std::string::npos) << Logs(2);
  EXPECT_NE(Logs(1).find("switching to multi instance mode"), std::string::npos) << Logs(1);

  QorApi::IStorageApi* firstClient = ConnectTo(1);
  QorApi::IStorageApi* secondClient = ConnectTo(2);
  ASSERT_NE(firstClient, nullptr);
  ASSERT_NE(secondClient, nullptr);

  // Both hosts write the same records, in two rounds of simultaneous
  // writes: the first host the first half while the second host writes the
  // second, then the other way round. A key first written on both hosts in
  // the same moment would be stored by each (both miss in the shared dedupe
  // cache, which takes the last id put); the rounds keep every key's first
  // write on one host, and its second write finds it through the cache.
  const auto variants = MultiHalfDuplicates();
  const std::vector<uint32_t> firstHalf(variants.begin(), variants.begin() + kMultiRecords / 2);
  const std::vector<uint32_t> secondHalf(variants.begin() + kMultiRecords / 2, variants.end());
  const ProcessedBatch firstBatch = QorServerTest::MakeProcessedRecords(firstHalf, kMultiRecordSize);
  const ProcessedBatch secondBatch = QorServerTest::MakeProcessedRecords(secondHalf, kMultiRecordSize);
  std::array<std::vector<QorRecordId>, 2> firstHostIds;
  std::array<std::vector<QorRecordId>, 2> secondHostIds;
  for (int round = 0; round < 2; ++round) {
    const ProcessedBatch& mine = round == 0 ? firstBatch : secondBatch;
    const ProcessedBatch& theirs = round == 0 ? secondBatch : firstBatch;
    std::thread writer([&] { secondHostIds[1 - round] = MultiWrite(secondClient, kSecondSession, theirs); });
    firstHostIds[round] = MultiWrite(firstClient, kFirstSession, mine);
    writer.join();
  }
  std::vector<QorRecordId> firstIds = firstHostIds[0];
  firstIds.insert(firstIds.end(), firstHostIds[1].begin(), firstHostIds[1].end());
  std::vector<QorRecordId> secondIds = secondHostIds[0];
  secondIds.insert(secondIds.end(), secondHostIds[1].begin(), secondHostIds[1].end());
  ASSERT_FALSE(HasFailure());

  // One stored record per key: both hosts handed out the same id for it.
  std::map<uint32_t, QorRecordId> idOf;
  for (size_t i = 0; i < variants.size(); ++i) {
    ASSERT_FALSE(firstIds[i].IsEmpty()) << i;
    const auto [at, inserted] = idOf.emplace(variants[i], firstIds[i]);
    EXPECT_EQ(firstIds[i], at->second) << "record " << i;
    EXPECT_EQ(secondIds[i], at->second) << "record " << i;
  }
  ASSERT_EQ(idOf.size(), kMultiDistinct);
  std::vector<QorRecordId> distinctIds;
  for (const auto& [variant, id] : idOf) distinctIds.push_back(id);
  for (size_t i = 0; i < distinctIds.size(); ++i) {
    for (size_t j = i + 1; j < distinctIds.size(); ++j) EXPECT_NE(distinctIds[i], distinctIds[j]) << i << " " << j;
  }

  // Two references from each host.
  for (auto* client : {firstClient, secondClient}) {
    EXPECT_EQ(ReferenceCounts(client, kFirstSession, distinctIds), std::vector<int32_t>(kMultiDistinct, 4));
  }

  // The first host gives back all of its references, and the second host's
  // as well for the released variants; then it forces compaction while the
  // second host reads what is kept.
  std::vector<QorRecordId> releasedIds(distinctIds.begin(), distinctIds.begin() + kMultiReleased);
  std::vector<QorRecordId> keptIds(distinctIds.begin() + kMultiReleased, distinctIds.end());
  std::vector<uint32_t> keptVariants;
  for (uint32_t variant = kMultiReleased; variant < kMultiDistinct; ++variant) keptVariants.push_back(variant);
  const ProcessedBatch kept = QorServerTest::MakeProcessedRecords(keptVariants, kMultiRecordSize);

  std::vector<uint64_t> errors(firstIds.size(), 99);
  ASSERT_EQ(DeleteRecords(firstClient, &kFirstSession.Id, static_cast<int32_t>(firstIds.size()), firstIds.data(),
                          errors.data()),
            0u);
  EXPECT_EQ(errors, std::vector<uint64_t>(firstIds.size(), QorDataStructs::QorNoError));
  for (int round = 0; round < 2; ++round) {
    errors.assign(releasedIds.size(), 99);
    ASSERT_EQ(DeleteRecords(firstClient, &kFirstSession.Id, static_cast<int32_t>(releasedIds.size()),
                            releasedIds.data(), errors.data()),
              0u);
    EXPECT_EQ(errors, std::vector<uint64_t>(releasedIds.size(), QorDataStructs::QorNoError));
  }

  std::atomic<bool> compacting{true};
  std::vector<std::string> readFailures;
  std::thread reader([&] {
    do {
      const auto failure = ReadBackFailure(secondClient, kSecondSession, keptIds, kept);
      if (!failure.empty()) readFailures.push_back(failure);
    } while (compacting.load());
  });
  EXPECT_EQ(ForceCompaction(firstClient), 0u);
  compacting = false;
  reader.join();
  EXPECT_EQ(readFailures, std::vector<std::string>{});

  for (auto* client : {firstClient, secondClient}) {
    EXPECT_EQ(ReadBackFailure(client, kFirstSession, keptIds, kept), "");
    EXPECT_EQ(ReferenceCounts(client, kFirstSession, keptIds), std::vector<int32_t>(keptIds.size(), 2));
  }

  EXPECT_EQ(Disconnect(firstClient), 0u);
  EXPECT_EQ(Disconnect(secondClient), 0u);
  EXPECT_EQ(LockServerRows().size(), 1u);
  for (auto* host : {second.get(), first.get(), lockServer.get()}) {
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 0) << host->Output() << host->Errors();
  }
  // An orderly stop takes the lock server out of the registry.
  EXPECT_TRUE(LockServerRows().empty());
}

}  // namespace MultiInstanceHostTestNames
