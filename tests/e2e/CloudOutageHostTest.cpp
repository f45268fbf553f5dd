// The qor_server host on cloud storage (the storage emulator) through an
// outage: every connection of the host to the storage passes a proxy that the
// test cuts and restores (requests sent whole before the cut get their
// answers, nothing after it reaches the storage). Sessions write duplicates
// of stored records, whose references go to ref-count logs on page blobs, and
// finalize while the storage cannot be reached:
//   - the calls that fail answer the cloud storage's code, 58;
//   - a finalizing flush whose logs could not be applied answers non-zero,
//     and its references are applied once the storage is back, within a
//     background pass, or by the next start when the host is restarted in the
//     middle of the outage;
//   - releasing the first writer's references right away erases nothing
//     still referenced, every count then equals the references acknowledged
//     and not released, and releasing the rest leaves no datastore behind.

#include "plugins/common/DatastoreName.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/CloudTableFixture.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TcpOutageProxy.h"

#include <csignal>
#include <set>
#include <thread>

namespace CloudOutageHostTestNames {

using QorAzureStorage::TableProperty;
using QorDataStructs::QorRecordId;
using QorEndToEnd::HostProcess;
using QorServerTest::ProcessedBatch;

constexpr auto kOutageHostStartTimeout = std::chrono::seconds(120);
constexpr const char* kOutageHostStarted = "Storage server started";
const std::filesystem::path kOutageHostExecutable = QOR_SERVER_EXECUTABLE;

constexpr uint32_t kOutageRecordSize = 32 * 1024;
constexpr uint32_t kOutageRecords = 64;
// A few datastores for the records.
constexpr int64_t kOutageDatastoreMaxSize = 1 << 20;
// The background pass comes every 20 seconds; the counts must be right well
// within this.
constexpr auto kOutageApplyDeadline = std::chrono::seconds(180);

QorRemoteCommon::WriteSession OutageSession(uint8_t number) {
  return QorRemoteCommon::WriteSession::Local(
      QorDataStructs::Uuid{{0x0D, 0x7A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, number}});
}

std::vector<uint32_t> OutageVariants(uint32_t first, uint32_t count) {
  std::vector<uint32_t> variants(count);
  for (uint32_t i = 0; i < count; ++i) variants[i] = first + i;
  return variants;
}

// The connection string with the ports of its blob and table endpoints
// replaced.
std::string ThroughProxies(std::string connection, uint16_t blobPort, uint16_t tablePort) {
  for (const auto& [key, port] :
       {std::pair<std::string, uint16_t>{"BlobEndpoint=", blobPort}, {"TableEndpoint=", tablePort}}) {
    const size_t at = connection.find(key);
    if (at == std::string::npos) continue;
    const size_t colon = connection.find(':', connection.find("//", at) + 2);
    const size_t end = connection.find_first_not_of("0123456789", colon + 1);
    connection.replace(colon + 1, end - colon - 1, std::to_string(port));
  }
  return connection;
}

uint16_t EndpointPort(const std::string& connection, const std::string& key) {
  const size_t at = connection.find(key);
  if (at == std::string::npos) return 0;
  const size_t colon = connection.find(':', connection.find("//", at) + 2);
  return static_cast<uint16_t>(std::stoul(connection.substr(colon + 1)));
}

struct CallResult {
  uint64_t Code = 0;
  std::vector<uint64_t> Errors;
};

class CloudOutageHostTest : public QorEndToEnd::CloudTableFixture {
 protected:
  void SetUp() override {
    CloudTableFixture::SetUp();
    if (HasFatalFailure()) return;
    blobs_proxy_ = std::make_unique<QorTest::TcpOutageProxy>("127.0.0.1", EndpointPort(connection_, "BlobEndpoint="));
    tables_proxy_ = std::make_unique<QorTest::TcpOutageProxy>("127.0.0.1", EndpointPort(connection_, "TableEndpoint="));
    proxied_ = ThroughProxies(connection_, blobs_proxy_->Port(), tables_proxy_->Port());
    ASSERT_NE(proxied_, connection_);
    // The host reaches the storage through the proxies only; the test's own
    // clients go straight to it.
    { std::ofstream(accountFile_, std::ios::binary | std::ios::trunc) << proxied_ << "\n"; }
    const auto at = [this](const char* name) { return TableProperty::String((directory_ / name).string()); };
    const std::string direct = connection_;
    connection_ = proxied_;
    SeedCloudStorage(kOutageDatastoreMaxSize);
    AccountRow(0);
    connection_ = direct;
    Setting("RunningInSingleInstanceMode", TableProperty::Boolean(true));
    Setting("UseBuiltInDedupeCache", TableProperty::Boolean(true));
    Setting("BuiltInDedupeCacheSize", TableProperty::Int64(int64_t{100} << 20));
    Setting("PersistBuiltInDedupeCachePath", at("dedupe-cache"));
    Setting("InstanceInfoDbPath", at("instance.db"));
    SeedLocalPaths(at);
  }

  void TearDown() override {
    if (client_ != nullptr) Disconnect(client_);
    client_ = nullptr;
    host_.reset();
    CloudTableFixture::TearDown();
  }

  void StartHost() {
    host_ = std::make_unique<HostProcess>(
        kOutageHostExecutable,
        std::vector<std::string>{"--azure-table", table_, "--listen", "127.0.0.1:" + std::to_string(port_)},
        directory_.Path());
    ASSERT_TRUE(host_->WaitForOutput(kOutageHostStarted, kOutageHostStartTimeout))
        << host_->Output() << host_->Errors();
    ASSERT_EQ(Connect("127.0.0.1", port_, 2, &client_), 0u);
  }

  void StopHost(int signal) {
    if (client_ != nullptr) Disconnect(client_);
    client_ = nullptr;
    host_->Signal(signal);
    host_->Wait();
    host_.reset();
  }

  void Cut() {
    blobs_proxy_->Cut();
    tables_proxy_->Cut();
  }
  void Restore() {
    blobs_proxy_->Restore();
    tables_proxy_->Restore();
  }

  CallResult Write(const QorRemoteCommon::WriteSession& session, const ProcessedBatch& batch,
                   std::vector<QorRecordId>& ids) {
    CallResult result;
    ids.assign(batch.Count(), QorRecordId{});
    result.Errors.assign(batch.Count(), 99);
    result.Code = WriteRawRecords(client_, &session.Id, static_cast<int32_t>(batch.Count()), batch.Data.data(),
                                  static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr,
                                  ids.data(), result.Errors.data(), kOutageRecordSize);
    return result;
  }

  uint64_t FlushSession(const QorRemoteCommon::WriteSession& session) {
    QorDataStructs::WriteSessionStats statistics;
    return Flush(client_, &session.Id, 1, &statistics);
  }

  // The counts of the records; -1 for a record whose metadata did not read.
  std::vector<int32_t> Counts(const std::vector<QorRecordId>& ids) {
    std::vector<QorDataStructs::QorRecordRawMetadata> metadata(ids.size());
    std::vector<uint64_t> errors(ids.size(), 99);
    const auto session = OutageSession(0xEE);
    if (ReadMetadata(client_, &session.Id, static_cast<int32_t>(ids.size()), ids.data(), metadata.data(),
                     errors.data()) != 0) {
      return std::vector<int32_t>(ids.size(), -1);
    }
    std::vector<int32_t> counts;
    for (size_t i = 0; i < ids.size(); ++i) counts.push_back(errors[i] == 0 ? int32_t{metadata[i].RefCount} : -1);
    return counts;
  }

  bool CountsBecome(const std::vector<QorRecordId>& ids, const std::vector<int32_t>& expected) {
    const auto limit = std::chrono::steady_clock::now() + kOutageApplyDeadline;
    while (Counts(ids) != expected) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  }

  std::string ReadBackFailure(const std::vector<QorRecordId>& ids, const ProcessedBatch& batch) {
    return QorEndToEnd::CloudReadBackFailure(client_, OutageSession(0xEE), ids, batch, kOutageRecordSize);
  }

  void Release(const QorRemoteCommon::WriteSession& session, const std::vector<QorRecordId>& ids) {
    std::vector<uint64_t> errors(ids.size(), 99);
    ASSERT_EQ(DeleteRecords(client_, &session.Id, static_cast<int32_t>(ids.size()), ids.data(), errors.data()), 0u);
    EXPECT_EQ(errors, std::vector<uint64_t>(ids.size(), 0));
  }

  std::set<uint32_t> DatastoreBlobs() const {
    std::set<uint32_t> numbers;
    for (const auto& name : blobs_->ListBlobs(container_)) {
      const uint64_t value = QorCore::ParseDatastoreNameNumber(name);
      if (value != 0) numbers.insert(static_cast<uint32_t>((value >> 16) & 0xFFFFFFu));
    }
    return numbers;
  }

  void RunOutage(int restartSignal);

  std::unique_ptr<QorTest::TcpOutageProxy> blobs_proxy_;
  std::unique_ptr<QorTest::TcpOutageProxy> tables_proxy_;
  std::string proxied_;
  int port_ = RemotingTest::FreePort();
  std::unique_ptr<HostProcess> host_;
  QorApi::IStorageApi* client_ = nullptr;
};

// The records of one run.
struct OutageWorkload {
  ProcessedBatch Records = QorServerTest::MakeProcessedRecords(OutageVariants(0, kOutageRecords), kOutageRecordSize);
  // The first half again, as one more session's duplicates.
  ProcessedBatch FirstHalf =
      QorServerTest::MakeProcessedRecords(OutageVariants(0, kOutageRecords / 2), kOutageRecordSize);
  ProcessedBatch Fresh = QorServerTest::MakeProcessedRecords(OutageVariants(500, 8), kOutageRecordSize);
  std::vector<QorRecordId> Ids;
};

// One run: references before the outage, writes and finalizing flushes
// during it, the host stopped with `restartSignal` in the middle of it (0:
// not restarted), the counts once the storage is back, then every reference
// released.
void CloudOutageHostTest::RunOutage(int restartSignal) {
  OutageWorkload work;
  const auto writer = OutageSession(1);
  const auto duplicates = OutageSession(2);
  const auto finished = OutageSession(3);
  const auto meanwhile = OutageSession(4);
  StartHost();
  ASSERT_FALSE(HasFatalFailure());

  // The first writer stores every record: one reference each.
  const CallResult stored = Write(writer, work.Records, work.Ids);
  ASSERT_EQ(stored.Code, 0u);
  ASSERT_EQ(stored.Errors, std::vector<uint64_t>(kOutageRecords, 0));
  ASSERT_EQ(FlushSession(writer), 0u);
  // Two sessions add references by duplicates, into ref-count logs: one
  // finalizes now, the other only once the storage is away.
  std::vector<QorRecordId> ids;
  CallResult logged = Write(finished, work.FirstHalf, ids);
  ASSERT_EQ(logged.Code, 0u);
  ASSERT_EQ(logged.Errors, std::vector<uint64_t>(kOutageRecords / 2, 0));
  ASSERT_EQ(FlushSession(finished), 0u);
  logged = Write(duplicates, work.Records, ids);
  ASSERT_EQ(logged.Code, 0u);
  ASSERT_EQ(logged.Errors, std::vector<uint64_t>(kOutageRecords, 0));
  ASSERT_EQ(ids, work.Ids);

  Cut();
  // Its logs cannot be applied: the flush says so, with the storage's code.
  EXPECT_EQ(FlushSession(duplicates), uint64_t{QorDataStructs::QorAzureStorageError});
  // Sessions go on writing duplicates and new records, and finalize.
  std::vector<QorRecordId> meanwhileIds;
  const CallResult again = Write(meanwhile, work.FirstHalf, meanwhileIds);
  const CallResult fresh = Write(meanwhile, work.Fresh, ids);
  for (const CallResult* result : {&again, &fresh}) {
    EXPECT_EQ(result->Code, uint64_t{QorDataStructs::QorAzureStorageError});
    for (const uint64_t code : result->Errors) EXPECT_EQ(code, uint64_t{QorDataStructs::QorAzureStorageError});
  }
  const uint64_t meanwhileFlush = FlushSession(meanwhile);
  EXPECT_TRUE(meanwhileFlush == 0 || meanwhileFlush == QorDataStructs::QorAzureStorageError) << meanwhileFlush;
  // Reads of the stored data fail as the storage does.
  std::vector<uint8_t> data(kOutageRecords * (kOutageRecordSize + 1024));
  std::vector<QorDataStructs::QorRecordMetadata> metadata(kOutageRecords);
  std::vector<uint64_t> errors(kOutageRecords, 99);
  int32_t bytes = 0;
  const uint64_t read = ReadRawRecords(client_, &writer.Id, static_cast<int32_t>(kOutageRecordSize + 1024),
                                       static_cast<int32_t>(kOutageRecords), work.Ids.data(), data.data(),
                                       metadata.data(), &bytes, errors.data());
  EXPECT_TRUE(read == 0 || read == QorDataStructs::QorAzureStorageError) << read;
  for (const uint64_t code : errors) EXPECT_EQ(code, uint64_t{QorDataStructs::QorAzureStorageError});
  if (restartSignal != 0) StopHost(restartSignal);

  Restore();
  if (restartSignal != 0) {
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
  }
  // The first writer lets go at once, before a background pass need have
  // applied the pending logs: a datastore is compacted only once its logs
  // are applied, so nothing the others hold is erased.
  Release(writer, work.Ids);
  ASSERT_EQ(ForceCompaction(client_), 0u);
  // Every acknowledged reference counts, once: the finished session's and
  // those of the session whose final flush failed.
  std::vector<int32_t> expected(kOutageRecords, 1);
  for (uint32_t i = 0; i < kOutageRecords / 2; ++i) expected[i] = 2;
  EXPECT_TRUE(CountsBecome(work.Ids, expected)) << testing::PrintToString(Counts(work.Ids));
  EXPECT_EQ(FlushSession(duplicates), 0u);
  ASSERT_EQ(ForceCompaction(client_), 0u);
  EXPECT_EQ(Counts(work.Ids), expected);
  EXPECT_EQ(ReadBackFailure(work.Ids, work.Records), "");
  // The others let go as well: nothing is left behind.
  Release(duplicates, work.Ids);
  Release(finished, std::vector<QorRecordId>(work.Ids.begin(), work.Ids.begin() + kOutageRecords / 2));
  ASSERT_EQ(ForceCompaction(client_), 0u);
  EXPECT_EQ(DatastoreBlobs(), std::set<uint32_t>{});
  StopHost(SIGTERM);
}

TEST_F(CloudOutageHostTest, NoAcknowledgedReferenceIsLostToAnOutage) { RunOutage(0); }

TEST_F(CloudOutageHostTest, NoAcknowledgedReferenceIsLostToAStopDuringAnOutage) { RunOutage(SIGTERM); }

TEST_F(CloudOutageHostTest, NoAcknowledgedReferenceIsLostToACrashDuringAnOutage) { RunOutage(SIGKILL); }

}  // namespace CloudOutageHostTestNames
