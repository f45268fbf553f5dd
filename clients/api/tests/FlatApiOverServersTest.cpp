// The flat exports unchanged over the two kinds of handle: an in-process
// server, and a remote connection to a server listening on 127.0.0.1 in this
// process. A small record workload (writes with duplicates, reads, key
// matches, references, deletes) and the service operations give the same
// answers both ways.

#include "qor/ApiClientExports.h"
#include "qor/LocalServerExports.h"
#include "qor/RemoteClientExports.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/TempDirectory.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace FlatApiOverServersTestNames {

using QorDataStructs::QorRecordId;

constexpr uint32_t kServersRecordSize = 4096;
const QorDataStructs::Uuid kServersClient{{0xF1, 0xA7}};

// A server started through the inline-JSON export on the host's default
// configuration, listening on 127.0.0.1; stopped with the object.
class ListeningServer {
 public:
  explicit ListeningServer(const std::filesystem::path& directory) : port_(RemotingTest::FreePort()) {
    rapidjson::Document document;
    document.Parse(QorHost::FormatDefaultJsonConfiguration(directory, static_cast<uint16_t>(port_)).c_str());
    document.AddMember("listenAddress", "127.0.0.1", document.GetAllocator());
    document.AddMember("ioServiceThreadsCount", 4, document.GetAllocator());
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(text.GetString(), 0, &server_), 0u);
  }
  ~ListeningServer() {
    if (server_ != nullptr) {
      EXPECT_EQ(StopServer(server_), 0u);
    }
  }
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  QorApi::IStorageApi* Handle() const { return server_; }
  int Port() const { return port_; }

 private:
  int port_;
  QorApi::IStorageApi* server_ = nullptr;
};

// Record i holds variant variants[i]: equal variants are duplicates, with the
// same bytes and key.
struct ServersBatch {
  std::vector<uint8_t> Data;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
};

ServersBatch MakeServersBatch(const std::vector<uint32_t>& variants) {
  ServersBatch batch;
  batch.Data.resize(variants.size() * size_t{kServersRecordSize});
  for (size_t i = 0; i < variants.size(); ++i) {
    std::mt19937 random(variants[i] * 7919u + 1u);
    for (uint32_t b = 0; b < kServersRecordSize; ++b) {
      batch.Data[i * kServersRecordSize + b] = static_cast<uint8_t>(random());
    }
    QorDataStructs::QorRecordMetadata metadata;
    std::mt19937_64 keyRandom(0xC0FFEEull ^ variants[i]);
    for (auto& byte : metadata.Key.Bytes) byte = static_cast<uint8_t>(keyRandom());
    metadata.DataSize = kServersRecordSize;
    batch.Metadata.push_back(metadata);
  }
  return batch;
}

// The workload through the flat exports over `handle`; `name` tells the two
// runs apart in failures.
void RunServersWorkload(QorApi::IStorageApi* handle, const char* name) {
  SCOPED_TRACE(name);
  const std::vector<uint32_t> variants = {1, 2, 3, 1, 4, 2, 5, 6};
  const ServersBatch batch = MakeServersBatch(variants);
  const auto count = static_cast<int32_t>(variants.size());
  std::vector<QorRecordId> ids(variants.size());
  std::vector<uint64_t> codes(variants.size(), 99);
  ASSERT_EQ(WriteRawRecords(handle, &kServersClient, count, batch.Data.data(), static_cast<int32_t>(batch.Data.size()),
                            1, batch.Metadata.data(), nullptr, ids.data(), codes.data(), kServersRecordSize),
            0u);
  for (const uint64_t code : codes) EXPECT_TRUE(code == 0 || code == QorDataStructs::QorRecordInPendingCache) << code;
  // A duplicate within the batch shares its original's record.
  EXPECT_EQ(ids[3], ids[0]);
  EXPECT_EQ(ids[5], ids[1]);
  EXPECT_NE(ids[0], ids[1]);

  std::vector<uint8_t> stored(variants.size() * size_t{kServersRecordSize} + 1, 0xEE);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(variants.size());
  int32_t length = 0;
  ASSERT_EQ(ReadRawRecords(handle, &kServersClient, kServersRecordSize, count, ids.data(), stored.data(),
                           metadata.data(), &length, codes.data()),
            0u);
  EXPECT_EQ(codes, std::vector<uint64_t>(variants.size(), 0));
  EXPECT_EQ(length, count * static_cast<int32_t>(kServersRecordSize));
  EXPECT_TRUE(std::equal(batch.Data.begin(), batch.Data.end(), stored.begin()));
  EXPECT_EQ(stored.back(), 0xEE);
  EXPECT_EQ(metadata[4].Key, batch.Metadata[4].Key);

  QorDataStructs::WriteSessionStats statistics;
  EXPECT_EQ(Flush(handle, &kServersClient, 1, &statistics), 0u);

  std::vector<QorDataStructs::QorRecordKey> keys;
  for (const auto& record : batch.Metadata) keys.push_back(record.Key);
  std::vector<QorRecordId> found(variants.size());
  ASSERT_EQ(MatchKeys(handle, &kServersClient, count, keys.data(), found.data(), codes.data()), 0u);
  EXPECT_EQ(found, ids);
  EXPECT_EQ(codes, std::vector<uint64_t>(variants.size(), 0));

  std::vector<QorDataStructs::QorRecordKey> readKeys(variants.size());
  ASSERT_EQ(ReadKeys(handle, &kServersClient, count, ids.data(), readKeys.data(), codes.data()), 0u);
  EXPECT_EQ(readKeys, keys);

  ASSERT_EQ(IncrementRefs(handle, &kServersClient, 1, ids.data(), nullptr, codes.data()), 0u);
  EXPECT_EQ(codes[0], 0u);
  ASSERT_EQ(DeleteRecords(handle, &kServersClient, count, ids.data(), codes.data()), 0u);
  EXPECT_EQ(codes, std::vector<uint64_t>(variants.size(), 0));

  QorDataStructs::ServiceVersion version;
  EXPECT_EQ(GetServiceVersion(handle, &version), 0u);
  const auto versionNumber = version.Version;  // packed fields are compared as copies
  EXPECT_EQ(versionNumber, QorDataStructs::ServiceVersion::Current);
  QorDataStructs::ServiceInfo info;
  EXPECT_EQ(GetServiceInfo(handle, &info), 0u);
  const auto infoValue = info.Info;
  EXPECT_EQ(infoValue, QorDataStructs::ServiceInfo::CurrentInfo);
  QorMisc::StatisticsSnapshot snapshot;
  QorMisc::SpaceInfo space;
  EXPECT_EQ(GetStatistics(handle, &snapshot, &space), 0u);
  std::vector<QorDataStructs::EventRecord> events(4);
  uint64_t eventsCount = 99;
  EXPECT_EQ(ListEvents(handle, 0, events.size(), events.data(), &eventsCount), 0u);
  EXPECT_LE(eventsCount, events.size());
  QorDataStructs::DedupeCacheProperties properties;
  EXPECT_EQ(GetDedupeCacheProperties(handle, &kServersClient, &properties), 0u);
  const auto bucketsCount = properties.BucketsCount;
  EXPECT_GT(bucketsCount, 0u);
}

TEST(FlatApiOverServersTest, TheSameExportsServeAnInProcessServerAndARemoteConnection) {
  QorTest::TempDirectory directory;
  ListeningServer server(directory / "in-process");
  ASSERT_NE(server.Handle(), nullptr);
  RunServersWorkload(server.Handle(), "in process");

  ListeningServer remoteServer(directory / "remote");
  ASSERT_NE(remoteServer.Handle(), nullptr);
  QorApi::IStorageApi* connection = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", remoteServer.Port(), 2, &connection), 0u);
  RunServersWorkload(connection, "over TCP");

  // What a remote connection does not offer, it refuses without asking.
  uint8_t clean = 9;
  EXPECT_EQ(IsCleanShutdown(connection, &clean), QorDataStructs::QorInvalidConfiguration);
  EXPECT_EQ(IsCleanShutdown(server.Handle(), &clean), 0u);
  EXPECT_EQ(Disconnect(connection), 0u);
}

}  // namespace FlatApiOverServersTestNames
