// Write sessions that their clients never finalize, against a qor_server
// process: past the configured bound the least recently used ones are
// retired (their datastores committed as a flush commits them), so the
// server's memory stays flat however many sessions are opened, every record
// reads back byte-exact, and a retired session still finalizes.

#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/ConfiguredHost.h"
#include "tests/e2e/ResidentMemory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

namespace UnfinishedSessionsTestNames {

using QorEndToEnd::ConfiguredHost;
using QorEndToEnd::ResidentBytes;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

QorDataStructs::Uuid UnfinishedSession(uint32_t number) {
  QorDataStructs::Uuid id{};
  id.Bytes[0] = 0x7a;
  std::memcpy(id.Bytes.data() + 4, &number, sizeof(number));
  return id;
}

struct SessionsRun {
  uint64_t BaselineBytes = 0;
  uint64_t WarmBytes = 0;
  uint64_t FinalBytes = 0;
};

// `kSessions` sessions over four connections, one small record each, none
// finalized (or each at once, with `finalizeEach`); resident memory after the first `kWarm` sessions and at the end.
// Every record then reads back byte-exact, and session 0 finalizes. Sized
// for the test suite on two cores; QOR_UNFINISHED_SESSIONS runs more.
uint32_t SessionsToRun() {
  const char* text = std::getenv("QOR_UNFINISHED_SESSIONS");
  const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
  return value >= 400 ? static_cast<uint32_t>(value) : 1200;
}
const uint32_t kSessions = SessionsToRun();
const uint32_t kWarm = kSessions / 6;
constexpr uint32_t kClients = 4;
constexpr uint32_t kRecordSize = 512;

SessionsRun RunUnfinishedSessions(const std::string& configuration, bool finalizeEach = false) {
  SessionsRun run;
  ConfiguredHost host(configuration, {.DescriptorLimit = std::nullopt, .SmallSanitizerQuarantine = true});
  EXPECT_TRUE(host.Started());
  if (!host.Started()) return run;
  std::vector<QorApi::IStorageApi*> clients(kClients, nullptr);
  for (auto& client : clients) EXPECT_EQ(Connect("127.0.0.1", host.Port(), 1, &client), 0u);
  std::vector<uint32_t> variants(kSessions);
  for (uint32_t i = 0; i < kSessions; ++i) variants[i] = i;
  const ProcessedBatch batch = MakeProcessedRecords(variants, kRecordSize);
  std::vector<size_t> offsets(kSessions + 1, 0);
  for (size_t i = 0; i < kSessions; ++i) offsets[i + 1] = offsets[i] + batch.Metadata[i].DataSize;
  std::vector<QorDataStructs::QorRecordId> ids(kSessions);

  // Client c serves the sessions s in [from, to) with s % kClients == c.
  const auto eachSession = [&](uint32_t from, uint32_t to,
                               const std::function<void(QorApi::IStorageApi*, uint32_t)>& step) {
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (uint32_t s = from + c; s < to; s += kClients) step(clients[c], s);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  const auto write = [&](QorApi::IStorageApi* api, uint32_t s) {
    const QorDataStructs::Uuid session = UnfinishedSession(s);
    uint64_t error = 99;
    EXPECT_EQ(WriteRawRecords(api, &session, 1, batch.Data.data() + offsets[s],
                              static_cast<int32_t>(batch.Metadata[s].DataSize), 0, &batch.Metadata[s], nullptr, &ids[s],
                              &error, kRecordSize),
              0u)
        << "session " << s;
    EXPECT_EQ(error, 0u) << "session " << s;
    if (finalizeEach) {
      QorDataStructs::WriteSessionStats statistics{};
      EXPECT_EQ(Flush(api, &session, 1, &statistics), 0u) << "session " << s;
    }
  };

  run.BaselineBytes = ResidentBytes(host.Pid());
  eachSession(0, kWarm, write);
  run.WarmBytes = ResidentBytes(host.Pid());
  eachSession(kWarm, kSessions, write);
  run.FinalBytes = ResidentBytes(host.Pid());

  eachSession(0, kSessions, [&](QorApi::IStorageApi* api, uint32_t s) {
    const QorDataStructs::Uuid session = UnfinishedSession(s);
    std::vector<uint8_t> data(kRecordSize + 1024);
    QorDataStructs::QorRecordMetadata metadata{};
    int32_t bytes = 0;
    uint64_t error = 99;
    ASSERT_EQ(ReadRawRecords(api, &session, kRecordSize + 1024, 1, &ids[s], data.data(), &metadata, &bytes, &error),
              0u);
    ASSERT_EQ(error, 0u) << "session " << s;
    const std::vector<uint8_t> expected = batch.StoredRecord(s);
    ASSERT_EQ(static_cast<size_t>(bytes), expected.size()) << "session " << s;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin())) << "session " << s;
  });
  const QorDataStructs::Uuid first = UnfinishedSession(0);
  QorDataStructs::WriteSessionStats statistics{};
  EXPECT_EQ(Flush(clients[0], &first, 1, &statistics), 0u);
  for (auto* client : clients) {
    if (client != nullptr) Disconnect(client);
  }
  return run;
}

void Report(const char* label, const SessionsRun& run) {
  const double perSession =
      static_cast<double>(run.FinalBytes > run.WarmBytes ? run.FinalBytes - run.WarmBytes : 0) / (kSessions - kWarm);
  std::cout << label << ": resident " << run.BaselineBytes / kMiB << " MiB before, " << run.WarmBytes / kMiB
            << " MiB after " << kWarm << " sessions, " << run.FinalBytes / kMiB << " MiB after " << kSessions
            << " (" << static_cast<uint64_t>(perSession) << " bytes per further session)" << std::endl;
}

}  // namespace UnfinishedSessionsTestNames

using namespace UnfinishedSessionsTestNames;

// Without a bound every unfinished session stays with its open datastore.
// With a bound of 64 the server's memory grows with the sessions no more
// than when every client finalizes its session at once (what remains is the
// committed datastores' share of the caches, not session state). The
// unbounded run shows the cost the bound removes; comparing runs of the same
// build cancels the sanitizer's overheads.
TEST(UnfinishedSessionsTest, SessionsPastTheBoundAreRetiredAndMemoryStaysFlat) {
  // A small metadata cache: the committed datastores' metadata filling it is
  // not what is measured here.
  const std::string cache = ",\"datastoreMetadataCacheSize\": 16";
  const SessionsRun unbounded =
      RunUnfinishedSessions(cache + ",\"maxWriteSessions\": 0, \"writeSessionIdleSeconds\": 0");
  Report("unfinished, without a bound", unbounded);
  const SessionsRun finalized = RunUnfinishedSessions(cache + ",\"maxWriteSessions\": 0", true);
  Report("each finalized at once", finalized);
  const SessionsRun bounded = RunUnfinishedSessions(cache + ",\"maxWriteSessions\": 64");
  Report("unfinished, with a bound of 64", bounded);
  const auto growth = [](const SessionsRun& run) { return run.FinalBytes - std::min(run.FinalBytes, run.WarmBytes); };
  EXPECT_LT(growth(bounded), growth(finalized) + 8 * kMiB);
  EXPECT_LT(growth(bounded), growth(unbounded));
}
