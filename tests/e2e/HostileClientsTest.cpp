// Hostile and slow clients against a qor_server process: peers that stall or
// drip their requests lock nobody out and lose their sockets at their
// deadline; a validation of one 1 GiB record is refused at once; sixteen
// large writes at once stay within the memory budget; huge simple-file sizes
// create nothing; write sessions left unfinished hold a bounded number of
// descriptors.
//
// The sixteen writes are 48 MiB each against a 256 MiB budget in the suite;
// QOR_HOSTILE_FULL_SIZE=1 makes them 200 MiB each against 1 GiB.

#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/tests/StalledPeers.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/e2e/ConfiguredHost.h"
#include "tests/e2e/ResidentMemory.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace HostileClientsTestNames {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using Clock = std::chrono::steady_clock;
using QorEndToEnd::ConfiguredHost;
using QorEndToEnd::ResidentBytes;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

// A connection of the remote client, disconnected with the object.
class Client {
 public:
  explicit Client(int port, int32_t connections = 1) { EXPECT_EQ(Connect("127.0.0.1", port, connections, &api_), 0u); }
  ~Client() {
    if (api_ != nullptr) Disconnect(api_);
  }
  QorApi::IStorageApi* operator->() const { return api_; }
  QorApi::IStorageApi* Get() const { return api_; }

 private:
  QorApi::IStorageApi* api_ = nullptr;
};

const QorDataStructs::Uuid kHostileCaller{{0x44, 0x44, 1}};

// The sanitizer's quarantine would count freed memory as resident: the
// host gets a small one while the object lives.
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) saved_ = options;
    ::setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
  }
  ~SmallQuarantine() { ::setenv("ASAN_OPTIONS", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(HostileClientsTest, StalledAndDrippingPeersLockNobodyOutOfTheStoragePort) {
  constexpr auto kDeadline = 4s;
  ConfiguredHost host(",\"requestDeadlineBaseMs\": 4000");
  ASSERT_TRUE(host.Started());
  // 128 sockets stalled half-way through a write's payload, 128 dripping it
  // a byte every second.
  RemotingTest::StalledPeers peers(host.Port(), 128, Wire::WriteRawRecords, 100, 250, 1s);
  int probes = 0;
  const auto longest = peers.ProbeUntilAllClosed(
      [&] { return RemotingTest::FreshClientIsAnswered(host.Port(), Wire::GetServiceVersion, 250); },
      kDeadline + RemotingTest::Patience, &probes);
  std::cout << "fresh clients: " << probes << ", the slowest answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms" << std::endl;
  // Milliseconds when the machine is quiet; the bound leaves room for a loaded one.
  EXPECT_LT(longest, 3s);
  EXPECT_EQ(peers.Look(), peers.Count());
  EXPECT_GE(peers.FirstClose(), kDeadline - 500ms);
  EXPECT_LT(peers.LastClose(), kDeadline + RemotingTest::Patience / 2);
}

TEST(HostileClientsTest, AValidationOfOneGibibyteRecordIsRefusedAtOnceWithoutMemory) {
  ConfiguredHost host("");
  ASSERT_TRUE(host.Started());
  RemotingTest::RawSocket socket(host.Port());
  const auto session = RemotingTest::SessionOf(9);
  ASSERT_EQ(socket.Handshake(session, 250), std::optional<uint64_t>(0));
  const uint64_t before = ResidentBytes(host.Pid());
  Wire::IoRequestHeader header;
  header.RecordsCount = 1;
  header.RecordSize = 1u << 30;
  std::vector<uint8_t> payload(sizeof(header) + sizeof(QorDataStructs::QorRecordId));
  std::memcpy(payload.data(), &header, sizeof(header));
  const QorDataStructs::QorRecordId id = QorDataStructs::QorRecordId::Make(0, 0, 1, 1, 1);
  std::memcpy(payload.data() + sizeof(header), &id, sizeof(id));
  const auto started = Clock::now();
  ASSERT_TRUE(socket.SendRequest(session, Wire::ValidateRecords, payload));
  const auto reply = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(int64_t{reply->Result}, QorDataStructs::QorRemotingInvalidRequest);
  // At once: filling a gibibyte took seconds.
  EXPECT_LT(Clock::now() - started, 3s);
  const uint64_t after = ResidentBytes(host.Pid());
  EXPECT_LT(after, before + 20 * kMiB) << before << " -> " << after;
}

TEST(HostileClientsTest, SixteenLargeWritesAtOnceStayWithinTheBudgetAndAreStoredOrRefusedBusy) {
  const bool full = std::getenv("QOR_HOSTILE_FULL_SIZE") != nullptr;
  const uint64_t budget = full ? 1024 * kMiB : 256 * kMiB;
  const uint32_t recordSize = 64 * 1024;
  const uint32_t records = static_cast<uint32_t>((full ? 200 : 48) * kMiB / recordSize);
  SmallQuarantine quarantine;
  ConfiguredHost host(",\"remotingMemoryBudget\": " + std::to_string(budget));
  ASSERT_TRUE(host.Started());
  std::vector<uint32_t> variants(records);
  for (uint32_t i = 0; i < records; ++i) variants[i] = i;
  const ProcessedBatch batch = MakeProcessedRecords(variants, recordSize);

  const uint64_t baseline = ResidentBytes(host.Pid());
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{baseline};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ResidentBytes(host.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });

  constexpr int kWriters = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kWriters; ++i) clients.push_back(std::make_unique<Client>(host.Port()));
  std::vector<uint64_t> results(kWriters, 99);
  std::vector<std::vector<QorDataStructs::QorRecordId>> ids(kWriters,
                                                            std::vector<QorDataStructs::QorRecordId>(records));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::vector<uint64_t> errors(records, 99);
      // Without dedupe: every write stores its records.
      results[i] = WriteRawRecords(clients[i]->Get(), &kHostileCaller, static_cast<int32_t>(records), batch.Data.data(),
                                   static_cast<int32_t>(batch.Data.size()), 0, batch.Metadata.data(), nullptr,
                                   ids[i].data(), errors.data(), recordSize);
    });
  }
  for (auto& writer : writers) writer.join();
  sampling = false;
  sampler.join();
  std::cout << "resident: " << baseline / kMiB << " MiB before, " << peak / kMiB << " MiB at the peak, budget "
            << budget / kMiB << " MiB" << std::endl;
  EXPECT_LT(peak.load(), baseline + budget + 300 * kMiB);

  int stored = 0;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(results[i] == QorDataStructs::QorNoError || results[i] == QorDataStructs::QorNoResources) << results[i];
    if (results[i] != QorDataStructs::QorNoError) continue;
    ++stored;
    // The stored ones read back, a few records of each.
    for (const uint32_t r : {0u, records / 2, records - 1}) {
      std::vector<uint8_t> data(recordSize + 1024);
      QorDataStructs::QorRecordMetadata metadata{};
      int32_t bytes = 0;
      uint64_t error = 99;
      ASSERT_EQ(ReadRawRecords(clients[i]->Get(), &kHostileCaller, recordSize + 1024, 1, &ids[i][r], data.data(),
                               &metadata, &bytes, &error),
                0u);
      ASSERT_EQ(error, 0u);
      const auto expected = batch.StoredRecord(r);
      ASSERT_EQ(static_cast<size_t>(bytes), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin())) << i << " " << r;
    }
  }
  std::cout << stored << " of " << kWriters << " writes stored, the others answered busy" << std::endl;
  EXPECT_GT(stored, 0);
}

TEST(HostileClientsTest, HugeSimpleFileSizesAreRefusedWith8AndCreateNothing) {
  ConfiguredHost host("");
  ASSERT_TRUE(host.Started());
  Client client(host.Port());
  const auto simpleFiles = QorHost::MakeDefaultConfiguration(host.Directory() / "qor-data").GetSimpleFilesLocation();
  const auto filesBelow = [&] {
    size_t count = 0;
    if (!std::filesystem::exists(simpleFiles)) return count;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(simpleFiles)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  };
  const size_t before = filesBelow();
  uint64_t fileId = 77;
  EXPECT_EQ(CreateSimpleFile(client.Get(), &kHostileCaller, uint64_t{1} << 50, &fileId),
            QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(fileId, 0u);
  EXPECT_EQ(filesBelow(), before);
  ASSERT_EQ(CreateSimpleFile(client.Get(), &kHostileCaller, 0, &fileId), 0u);
  const std::vector<uint8_t> bytes(16, 1);
  EXPECT_EQ(WriteSimpleFile(client.Get(), nullptr, &fileId, uint64_t{1} << 50, 16, bytes.data()),
            QorDataStructs::QorInvalidParameter);
  uint64_t size = 99;
  ASSERT_EQ(GetSimpleFileSize(client.Get(), nullptr, &fileId, &size), 0u);
  EXPECT_EQ(size, 0u);
}

// The open descriptors of a process.
size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

QorDataStructs::Uuid SessionNumbered(uint32_t number) {
  QorDataStructs::Uuid id{};
  id.Bytes[0] = 0x5e;
  std::memcpy(id.Bytes.data() + 4, &number, sizeof(number));
  return id;
}

// Clients write under many write-session ids and finalize none: without a
// bound every session's datastore held two files until the server stopped,
// and with a descriptor limit of 128 these 100 sessions would have needed 200.
// The server keeps its active datastores' files within half of its limit:
// every session writes again (its files opened anew), then finalizes, and
// every record reads back.
TEST(HostileClientsTest, UnfinishedWriteSessionsHoldABoundedNumberOfDescriptors) {
  constexpr rlim_t kServerLimit = 128;
  constexpr uint32_t kSessions = 100;
  constexpr uint32_t kClients = 4;
  constexpr uint32_t kRecordSize = 4096;
  const auto host = std::make_unique<ConfiguredHost>("", QorEndToEnd::ConfiguredHostOptions{kServerLimit});
  ASSERT_TRUE(host->Started());
  EXPECT_NE(host->Output().find("qor_server: open-file limit 128 (the hard limit)"), std::string::npos)
      << host->Output();
  std::vector<std::unique_ptr<Client>> clients;
  for (uint32_t c = 0; c < kClients; ++c) clients.push_back(std::make_unique<Client>(host->Port()));
  const size_t baseline = OpenDescriptors(host->Pid());
  // Records s and kSessions + s go to session s.
  std::vector<uint32_t> variants(2 * kSessions);
  for (uint32_t i = 0; i < variants.size(); ++i) variants[i] = i;
  const ProcessedBatch batch = MakeProcessedRecords(variants, kRecordSize);
  std::vector<size_t> offsets(variants.size() + 1, 0);
  for (size_t i = 0; i < variants.size(); ++i) offsets[i + 1] = offsets[i] + batch.Metadata[i].DataSize;
  std::vector<QorDataStructs::QorRecordId> ids(variants.size());

  // Client c serves the sessions s with s % kClients == c.
  const auto eachSession = [&](const std::function<void(QorApi::IStorageApi*, uint32_t)>& step) {
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (uint32_t s = c; s < kSessions; s += kClients) step(clients[c]->Get(), s);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const auto write = [&](QorApi::IStorageApi* api, uint32_t r) {
    const QorDataStructs::Uuid session = SessionNumbered(r % kSessions);
    uint64_t error = 99;
    EXPECT_EQ(WriteRawRecords(api, &session, 1, batch.Data.data() + offsets[r],
                              static_cast<int32_t>(batch.Metadata[r].DataSize), 0, &batch.Metadata[r], nullptr, &ids[r],
                              &error, kRecordSize),
              0u)
        << "record " << r;
    EXPECT_EQ(error, 0u) << "record " << r;
  };
  eachSession([&](QorApi::IStorageApi* api, uint32_t s) { write(api, s); });
  size_t peak = OpenDescriptors(host->Pid());
  eachSession([&](QorApi::IStorageApi* api, uint32_t s) { write(api, kSessions + s); });
  peak = std::max(peak, OpenDescriptors(host->Pid()));
  std::cout << "descriptors: " << baseline << " before, " << peak << " with " << kSessions << " unfinished sessions"
            << std::endl;
  // Half of the limit for the datastores' files, room for the rest.
  EXPECT_LT(peak, baseline + kServerLimit / 2 + 16);

  eachSession([&](QorApi::IStorageApi* api, uint32_t s) {
    const QorDataStructs::Uuid session = SessionNumbered(s);
    QorDataStructs::WriteSessionStats statistics{};
    ASSERT_EQ(Flush(api, &session, 1, &statistics), 0u) << "session " << s;
    const QorDataStructs::QorRecordId both[2] = {ids[s], ids[kSessions + s]};
    std::vector<uint8_t> data(2 * (kRecordSize + 1024));
    QorDataStructs::QorRecordMetadata metadata[2]{};
    int32_t bytes = 0;
    uint64_t errors[2] = {99, 99};
    ASSERT_EQ(ReadRawRecords(api, &session, kRecordSize + 1024, 2, both, data.data(), metadata, &bytes, errors), 0u);
    ASSERT_EQ(errors[0], 0u) << "session " << s;
    ASSERT_EQ(errors[1], 0u) << "session " << s;
    std::vector<uint8_t> expected = batch.StoredRecord(s);
    const auto second = batch.StoredRecord(kSessions + s);
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(static_cast<size_t>(bytes), expected.size()) << "session " << s;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin())) << "session " << s;
  });
  const size_t after = OpenDescriptors(host->Pid());
  std::cout << "descriptors: " << after << " once every session was finalized" << std::endl;
  EXPECT_LT(after, baseline + 16);
}

}  // namespace HostileClientsTestNames
