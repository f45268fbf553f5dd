// The qor_server host on cloud storage (the storage emulator): its whole
// configuration from a table this test seeds, datastores as block blobs and
// ref-count logs on page blobs, the storage API over TCP through the client
// libraries. Records written with half duplicates read back byte-exact, a
// released half is compacted away, and after SIGTERM and a restart the rest
// reads back and new datastores take numbers never handed out before. A start
// without the configuration account file fails naming the file, and one whose
// --listen cannot be served fails naming the address before any service ran.

#include "plugins/common/DatastoreName.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/CloudTableFixture.h"
#include "tests/e2e/HostProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

namespace CloudTableHostTestNames {

using QorAzureStorage::TableEntity;
using QorAzureStorage::TableProperty;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorEndToEnd::HostProcess;
using QorServerTest::ProcessedBatch;

constexpr auto kCloudHostStartTimeout = std::chrono::seconds(120);
constexpr const char* kCloudHostStarted = "Storage server started";
const std::filesystem::path kCloudHostExecutable = QOR_SERVER_EXECUTABLE;

constexpr uint32_t kCloudRecordSize = 64 * 1024;
// A thousand records per workload, half of them duplicates.
constexpr uint32_t kCloudRecords = 1000;
constexpr uint32_t kCloudDistinct = 500;
// Small datastores, so that each workload fills several and the released one
// owns datastores of its own for the compaction to remove.
constexpr int64_t kCloudDatastoreMaxSize = 1 << 20;

const QorRemoteCommon::WriteSession kCloudSession = QorRemoteCommon::WriteSession::Local(
    QorDataStructs::Uuid{{0xC1, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}});

// The first half distinct, each of the second half repeating one of them in
// another order.
std::vector<uint32_t> CloudHalfDuplicates(uint32_t firstVariant) {
  std::vector<uint32_t> variants(kCloudRecords);
  for (uint32_t i = 0; i < kCloudRecords; ++i) {
    variants[i] = firstVariant + (i < kCloudDistinct ? i : (i * 17) % kCloudDistinct);
  }
  return variants;
}

std::vector<uint32_t> Distinct(uint32_t firstVariant, uint32_t count) {
  std::vector<uint32_t> variants(count);
  for (uint32_t i = 0; i < count; ++i) variants[i] = firstVariant + i;
  return variants;
}

std::vector<QorRecordId> WriteAndFinalize(QorApi::IStorageApi* client, const ProcessedBatch& batch) {
  return QorEndToEnd::CloudWriteAndFlush(client, kCloudSession, batch, kCloudRecordSize);
}

void ExpectReadsBack(QorApi::IStorageApi* client, const std::vector<QorRecordId>& ids, const ProcessedBatch& batch) {
  EXPECT_EQ(QorEndToEnd::CloudReadBackFailure(client, kCloudSession, ids, batch, kCloudRecordSize), "");
}

void ExpectDuplicatesShareTheirRecords(const std::vector<QorRecordId>& ids, const std::vector<uint32_t>& variants) {
  std::map<uint32_t, QorRecordId> firstIds;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_FALSE(ids[i].IsEmpty());
    const auto [at, inserted] = firstIds.emplace(variants[i], ids[i]);
    if (!inserted) {
      EXPECT_EQ(ids[i], at->second) << i;
    }
  }
  EXPECT_EQ(firstIds.size(), kCloudDistinct);
}

std::set<uint32_t> DatastoreNumbers(const std::vector<QorRecordId>& ids) {
  std::set<uint32_t> numbers;
  for (const auto& id : ids) numbers.insert(id.GetDatastoreNumber());
  return numbers;
}

class CloudTableHostTest : public QorEndToEnd::CloudTableFixture {
 protected:
  void SetUp() override {
    CloudTableFixture::SetUp();
    if (HasFatalFailure()) return;
    SeedTable();
  }

  // Cloud storage with the built-in dedupe cache; the local state of a
  // single instance in the test's directory.
  void SeedTable() {
    const auto at = [this](const char* name) { return TableProperty::String((directory_ / name).string()); };
    SeedCloudStorage(kCloudDatastoreMaxSize);
    Setting("RunningInSingleInstanceMode", TableProperty::Boolean(true));
    Setting("UseBuiltInDedupeCache", TableProperty::Boolean(true));
    Setting("BuiltInDedupeCacheSize", TableProperty::Int64(int64_t{100} << 20));  // the smallest taken as meant
    Setting("PersistBuiltInDedupeCachePath", at("dedupe-cache"));
    Setting("InstanceInfoDbPath", at("instance.db"));
    SeedLocalPaths(at);
    AccountRow(0);
  }

  std::unique_ptr<HostProcess> StartHost() {
    auto host = std::make_unique<HostProcess>(
        kCloudHostExecutable,
        std::vector<std::string>{"--azure-table", table_, "--listen", "127.0.0.1:" + std::to_string(port_)},
        directory_.Path());
    EXPECT_TRUE(host->WaitForOutput(kCloudHostStarted, kCloudHostStartTimeout)) << host->Output() << host->Errors();
    return host;
  }

  // The numbers of this instance's datastore blobs in the container.
  std::set<uint32_t> BlobNumbers() const {
    std::set<uint32_t> numbers;
    for (const auto& name : blobs_->ListBlobs(container_)) {
      const uint64_t value = QorCore::ParseDatastoreNameNumber(name);
      if (value != 0) numbers.insert(static_cast<uint32_t>((value >> 16) & 0xFFFFFFu));
    }
    return numbers;
  }

  std::string Logs() const { return QorEndToEnd::CloudHostLogs(directory_.Path()); }

  int port_ = RemotingTest::FreePort();
};

TEST_F(CloudTableHostTest, RecordsLiveAndDieOnCloudStorageAndSurviveARestart) {
  const ProcessedBatch released = QorServerTest::MakeProcessedRecords(CloudHalfDuplicates(0), kCloudRecordSize);
  const ProcessedBatch kept = QorServerTest::MakeProcessedRecords(CloudHalfDuplicates(1000), kCloudRecordSize);
  std::vector<QorRecordId> keptIds;
  std::set<uint32_t> numbersBefore;
  {
    auto host = StartHost();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(Logs().find("Next datastore number is 1"), std::string::npos);
    QorApi::IStorageApi* client = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", port_, 2, &client), 0u);

    const auto releasedIds = WriteAndFinalize(client, released);
    ExpectDuplicatesShareTheirRecords(releasedIds, CloudHalfDuplicates(0));
    keptIds = WriteAndFinalize(client, kept);
    ExpectDuplicatesShareTheirRecords(keptIds, CloudHalfDuplicates(1000));
    ExpectReadsBack(client, releasedIds, released);
    ExpectReadsBack(client, keptIds, kept);

    // The datastores only the released records live in.
    const auto keptNumbers = DatastoreNumbers(keptIds);
    std::set<uint32_t> releasedOnly;
    for (const auto number : DatastoreNumbers(releasedIds)) {
      if (keptNumbers.count(number) == 0) releasedOnly.insert(number);
    }
    ASSERT_FALSE(releasedOnly.empty());
    numbersBefore = BlobNumbers();
    for (const auto number : releasedOnly) EXPECT_EQ(numbersBefore.count(number), 1u) << number;

    // Every reference of the released half goes; its datastores are
    // compacted away, the kept half's stay.
    std::vector<uint64_t> errors(releasedIds.size(), 99);
    ASSERT_EQ(DeleteRecords(client, &kCloudSession.Id, static_cast<int32_t>(releasedIds.size()), releasedIds.data(),
                            errors.data()),
              0u);
    EXPECT_EQ(errors, std::vector<uint64_t>(releasedIds.size(), QorDataStructs::QorNoError));
    ASSERT_EQ(ForceCompaction(client), 0u);
    const auto numbersAfter = BlobNumbers();
    for (const auto number : releasedOnly) EXPECT_EQ(numbersAfter.count(number), 0u) << number;
    for (const auto number : keptNumbers) EXPECT_EQ(numbersAfter.count(number), 1u) << number;
    ExpectReadsBack(client, keptIds, kept);

    EXPECT_EQ(Disconnect(client), 0u);
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 0) << host->Errors();
  }

  auto host = StartHost();
  ASSERT_FALSE(HasFatalFailure());
  QorApi::IStorageApi* client = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", port_, 2, &client), 0u);
  ExpectReadsBack(client, keptIds, kept);

  // New datastores continue the numbering: none reuses a number handed out
  // before the restart, not even one whose datastore was compacted away.
  const ProcessedBatch later = QorServerTest::MakeProcessedRecords(Distinct(5000, 20), kCloudRecordSize);
  const auto laterIds = WriteAndFinalize(client, later);
  ExpectReadsBack(client, laterIds, later);
  const uint32_t largestBefore = *numbersBefore.rbegin();
  for (const auto number : DatastoreNumbers(laterIds)) EXPECT_GT(number, largestBefore);

  EXPECT_EQ(Disconnect(client), 0u);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(), 0) << host->Errors();
}

TEST_F(CloudTableHostTest, WithoutTheAccountFileTheStartFailsNamingIt) {
  const auto missing = (directory_ / "no-such-account-file").string();
  setenv(kAccountFileVariable, missing.c_str(), 1);
  HostProcess host(kCloudHostExecutable, {"--azure-table", table_, "--listen", "127.0.0.1:" + std::to_string(port_)},
                   directory_.Path());
  EXPECT_NE(host.Wait(), 0);
  EXPECT_NE(host.Errors().find("QorInvalidOperation(7)"), std::string::npos) << host.Errors();
  EXPECT_NE(host.Errors().find(missing), std::string::npos) << host.Errors();
  EXPECT_EQ(host.Output().find(kCloudHostStarted), std::string::npos) << host.Output();
}

// A --listen the host cannot serve fails the start before the server starts
// on the cloud table: no service ran (nothing was logged), and the cause names
// the address.
TEST_F(CloudTableHostTest, AListenTargetThatCannotBeServedFailsBeforeAnyServiceStarts) {
  // Taken for the first case, for as long as that host runs.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:" + std::to_string(port_), ": Address already in use"},
      // No interface of this machine has it.
      {"192.0.2.1:" + std::to_string(port_), ": Cannot assign requested address"},
  };
  for (const auto& [target, reason] : cases) {
    SCOPED_TRACE(target);
    HostProcess host(kCloudHostExecutable, {"--azure-table", table_, "--listen", target}, directory_.Path());
    EXPECT_EQ(host.Wait(), 1) << host.Output() << host.Errors();
    EXPECT_NE(host.Errors().find("Cannot listen on " + target + reason), std::string::npos) << host.Errors();
    EXPECT_EQ(host.Output().find(kCloudHostStarted), std::string::npos) << host.Output();
    EXPECT_EQ(Logs(), "");
  }
  ::close(taken);
}

}  // namespace CloudTableHostTestNames
