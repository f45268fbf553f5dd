// The flat exports unchanged over the two kinds of handle: an in-process
// server, and a remote connection to a server listening on 127.0.0.1 in this
// process. A small record workload (writes with duplicates, reads, key
// matches, references, deletes) and the service operations give the same
// answers both ways; so do writes whose declared data size does not match
// what their records need.

#include "qor/ApiClientExports.h"
#include "qor/IndexFileFormat.h"
#include "qor/LocalServerExports.h"
#include "qor/RemoteClientExports.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/TempDirectory.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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

// --- Declared data sizes ---------------------------------------------------------

// One write whose records need `Needed` bytes of the caller's buffer: the
// records' data back to back, or the blocks a layout points into.
struct SizedWrite {
  const char* Name;
  ServersBatch Batch;  // Data: what the records read, in record order
  std::vector<uint8_t> Sent;  // the caller's buffer when its size is exact
  std::vector<QorDataStructs::RecordDataDescriptor> Layout;  // empty: none
};

// Three records; with `shared`, the first and last share one block that the
// buffer holds once (a layout says where each record's data lies).
SizedWrite MakeSizedWrite(const char* name, uint32_t seed, bool shared) {
  SizedWrite write{name, MakeServersBatch(shared ? std::vector<uint32_t>{seed, seed + 1, seed}
                                                 : std::vector<uint32_t>{seed, seed + 1, seed + 2}),
                   {}, {}};
  if (!shared) {
    write.Sent = write.Batch.Data;
    return write;
  }
  write.Sent.assign(write.Batch.Data.begin(), write.Batch.Data.begin() + 2 * kServersRecordSize);
  write.Layout = {{0, 0, kServersRecordSize},
                  {kServersRecordSize, kServersRecordSize, kServersRecordSize},
                  {0, 2 * kServersRecordSize, kServersRecordSize}};
  return write;
}

// How the declared size differs from what the records need, and whether the
// write is taken. The buffer handed over holds exactly the declared bytes,
// so that a read past it trips the address sanitizer.
struct SizeCase {
  const char* Name;
  int64_t Delta;
  bool Accepted;
};
constexpr SizeCase kSizeCases[] = {
    {"one byte short", -1, false},
    {"a record short", -int64_t{kServersRecordSize}, false},
    {"exact", 0, true},
    {"longer than the records need", 100, true},
};

std::vector<uint8_t> SizedBuffer(const SizedWrite& write, const SizeCase& size) {
  std::vector<uint8_t> buffer(write.Sent);
  buffer.resize(static_cast<size_t>(static_cast<int64_t>(buffer.size()) + size.Delta), 0xA5);
  return buffer;
}

std::vector<QorDataStructs::QorRecordKey> SizedKeys(const SizedWrite& write) {
  std::vector<QorDataStructs::QorRecordKey> keys;
  for (const auto& record : write.Batch.Metadata) keys.push_back(record.Key);
  return keys;
}

// No record of the batch is stored: none of its keys is found.
void ExpectNoneStored(QorApi::IStorageApi* handle, const SizedWrite& write) {
  const auto keys = SizedKeys(write);
  std::vector<QorRecordId> found(keys.size());
  std::vector<uint64_t> codes(keys.size(), 99);
  MatchKeys(handle, &kServersClient, static_cast<int32_t>(keys.size()), keys.data(), found.data(), codes.data());
  for (const QorRecordId& id : found) EXPECT_TRUE(id.IsEmpty());
}

// The stored records read back as the batch, byte for byte.
void ExpectReadBack(QorApi::IStorageApi* handle, const SizedWrite& write, const std::vector<QorRecordId>& ids) {
  const auto count = static_cast<int32_t>(ids.size());
  std::vector<uint8_t> stored(ids.size() * kServersRecordSize, 0xEE);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(ids.size());
  std::vector<uint64_t> codes(ids.size(), 99);
  int32_t length = 0;
  ASSERT_EQ(ReadRawRecords(handle, &kServersClient, kServersRecordSize, count, ids.data(), stored.data(),
                           metadata.data(), &length, codes.data()),
            0u);
  EXPECT_EQ(codes, std::vector<uint64_t>(ids.size(), 0));
  EXPECT_EQ(stored, write.Batch.Data);
}

void RunRawRecordSizes(QorApi::IStorageApi* handle, uint32_t seed) {
  for (const bool shared : {false, true}) {
    for (const SizeCase& size : kSizeCases) {
      seed += 10;
      const SizedWrite write = MakeSizedWrite(shared ? "raw records, with a layout" : "raw records", seed, shared);
      SCOPED_TRACE(std::string(write.Name) + ", " + size.Name);
      const std::vector<uint8_t> buffer = SizedBuffer(write, size);
      std::vector<QorRecordId> ids(3);
      std::vector<uint64_t> codes(3, 99);
      const uint64_t result =
          WriteRawRecords(handle, &kServersClient, 3, buffer.data(), static_cast<int32_t>(buffer.size()), 1,
                          write.Batch.Metadata.data(), shared ? write.Layout.data() : nullptr, ids.data(),
                          codes.data(), kServersRecordSize);
      if (!size.Accepted) {
        EXPECT_EQ(result, uint64_t{QorDataStructs::QorInvalidParameter});
        EXPECT_EQ(codes, std::vector<uint64_t>(3, QorDataStructs::QorInvalidParameter));
        ExpectNoneStored(handle, write);
        continue;
      }
      ASSERT_EQ(result, 0u);
      for (const uint64_t code : codes) EXPECT_TRUE(code == 0 || code == QorDataStructs::QorRecordInPendingCache);
      ExpectReadBack(handle, write, ids);
    }
  }

  // Ugly records: the short buffers are refused the same way.
  for (const SizeCase& size : kSizeCases) {
    if (size.Accepted) continue;  // this storage keeps no ugly records
    seed += 10;
    SCOPED_TRACE(std::string("ugly records, ") + size.Name);
    const SizedWrite write = MakeSizedWrite("ugly", seed, false);
    std::vector<QorDataStructs::QorUglyRecordMetadata> metadata(3);
    for (size_t i = 0; i < 3; ++i) {
      metadata[i].Key = write.Batch.Metadata[i].Key;
      metadata[i].DataSize = kServersRecordSize;
    }
    const std::vector<uint8_t> buffer = SizedBuffer(write, size);
    std::vector<QorRecordId> ids(3);
    std::vector<uint64_t> codes(3, 99);
    EXPECT_EQ(WriteUglyRawRecords(handle, &kServersClient, 3, buffer.data(), static_cast<int32_t>(buffer.size()), 1,
                                  metadata.data(), nullptr, ids.data(), codes.data(), kServersRecordSize),
              uint64_t{QorDataStructs::QorInvalidParameter});
    EXPECT_EQ(codes, std::vector<uint64_t>(3, QorDataStructs::QorInvalidParameter));
    ExpectNoneStored(handle, write);
  }
}

// Each case writes three positions of its own into a file of index format
// `format`; a refused write leaves its positions empty, the file's size as
// it was, and a record it shares with one stored before with the references
// it had.
void RunDedupedFileSizes(QorApi::IStorageApi* handle, int32_t format, const char* fileName, uint32_t seed) {
  constexpr uint64_t kPositions = 3 * std::size(kSizeCases) * 2;
  QorDataStructs::DedupedFileHandle file{};
  ASSERT_EQ(CreateDedupedFile(handle, &kServersClient, fileName, &file, kPositions, kPositions * kServersRecordSize,
                              format, kServersRecordSize),
            0u);
  QorDataStructs::DedupedFileName name{};
  std::copy_n(fileName, std::strlen(fileName), name.begin());
  const auto fileSize = [&] {
    QorDataStructs::DedupedFileInfo info;
    uint64_t code = 99;
    EXPECT_EQ(GetDedupedFilesInfo(handle, &kServersClient, &name, &code, &info, 1), 0u);
    return info.FileSize;
  };
  const uint64_t sizeBefore = fileSize();

  uint64_t first = 0;
  for (const bool shared : {false, true}) {
    for (const SizeCase& size : kSizeCases) {
      seed += 10;
      const SizedWrite write =
          MakeSizedWrite(shared ? "deduped file, with a layout" : "deduped file", seed, shared);
      SCOPED_TRACE(std::string(write.Name) + ", " + size.Name);
      // The first record is stored already: a refused write adds no
      // reference to it.
      std::vector<QorRecordId> existing(1);
      std::vector<uint64_t> existingCode(1, 99);
      ASSERT_EQ(WriteRawRecords(handle, &kServersClient, 1, write.Batch.Data.data(), kServersRecordSize, 1,
                                write.Batch.Metadata.data(), nullptr, existing.data(), existingCode.data(),
                                kServersRecordSize),
                0u);
      const auto references = [&] {
        QorDataStructs::QorRecordRawMetadata raw;
        uint64_t code = 99;
        EXPECT_EQ(ReadMetadata(handle, &kServersClient, 1, existing.data(), &raw, &code), 0u);
        return raw.RefCount;
      };
      const int32_t referencesBefore = references();

      const std::vector<uint8_t> buffer = SizedBuffer(write, size);
      const QorDataStructs::ChunkDescriptor chunk{first, 3, 0, 0};
      std::vector<uint64_t> codes(3, 99);
      const uint64_t result = WriteRawDataInDedupedFile(
          handle, &kServersClient, buffer.data(), shared ? write.Layout.data() : nullptr, write.Batch.Metadata.data(),
          3, 0, file, 1, &chunk, static_cast<int32_t>(buffer.size()), 1, codes.data(), kServersRecordSize, nullptr);

      std::vector<uint8_t> stored(3 * kServersRecordSize, 0xEE);
      std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
      std::vector<uint64_t> readCodes(3, 99);
      int32_t length = 0;
      ReadRawDataInDedupedFile(handle, &kServersClient, file, 1, &chunk, kServersRecordSize, 3, stored.data(),
                               metadata.data(), &length, readCodes.data());
      if (!size.Accepted) {
        EXPECT_EQ(result, uint64_t{QorDataStructs::QorInvalidParameter});
        EXPECT_EQ(codes, std::vector<uint64_t>(3, QorDataStructs::QorInvalidParameter));
        EXPECT_EQ(readCodes, std::vector<uint64_t>(3, QorDataStructs::QorNoRecord));
        EXPECT_EQ(references(), referencesBefore);
        EXPECT_EQ(fileSize(), sizeBefore);
        // Only the record stored beforehand is found.
        const auto keys = SizedKeys(write);
        std::vector<QorRecordId> found(3);
        std::vector<uint64_t> matchCodes(3, 99);
        MatchKeys(handle, &kServersClient, 3, keys.data(), found.data(), matchCodes.data());
        EXPECT_EQ(found[0], existing[0]);
        EXPECT_TRUE(found[1].IsEmpty());
        if (!shared) {
          EXPECT_TRUE(found[2].IsEmpty());
        }
      } else {
        ASSERT_EQ(result, 0u);
        for (const uint64_t code : codes) EXPECT_TRUE(code == 0 || code == QorDataStructs::QorRecordInPendingCache);
        EXPECT_EQ(readCodes, std::vector<uint64_t>(3, 0));
        EXPECT_EQ(stored, write.Batch.Data);
      }
      first += 3;
    }
  }
  EXPECT_EQ(CloseDedupedFile(handle, &kServersClient, file), 0u);
}

// A file that takes partial blocks reads the bytes its chunks span from the
// data: behind a layout those are the gathered records alone, whatever size
// the caller declared for its own buffer.
void RunCumulativeLayoutSize(QorApi::IStorageApi* handle, const char* fileName, uint32_t seed) {
  QorDataStructs::DedupedFileHandle file{};
  ASSERT_EQ(CreateDedupedFile(handle, &kServersClient, fileName, &file, 4, 0, QorDataStructs::IfCumulativeBase,
                              kServersRecordSize),
            0u);
  const SizedWrite write = MakeSizedWrite("cumulative", seed, false);
  // Two whole blocks and 100 plain bytes of a third, declared as one buffer
  // of 2 blocks + 100 bytes; the layout names the two records' blocks.
  std::vector<uint8_t> buffer(write.Batch.Data.begin(), write.Batch.Data.begin() + 2 * kServersRecordSize);
  buffer.resize(buffer.size() + 100, 0x5A);
  const std::vector<QorDataStructs::RecordDataDescriptor> layout{
      {0, 0, kServersRecordSize}, {kServersRecordSize, kServersRecordSize, kServersRecordSize}};
  const QorDataStructs::ChunkDescriptor chunk{0, 3, 0, 2 * kServersRecordSize + 100};
  std::vector<uint64_t> codes(2, 99);
  EXPECT_EQ(WriteRawDataInDedupedFile(handle, &kServersClient, buffer.data(), layout.data(),
                                      write.Batch.Metadata.data(), 2, 0, file, 1, &chunk,
                                      static_cast<int32_t>(buffer.size()), 1, codes.data(), kServersRecordSize,
                                      nullptr),
            uint64_t{QorDataStructs::QorInvalidParameter});
  EXPECT_EQ(codes, std::vector<uint64_t>(2, QorDataStructs::QorInvalidParameter));
  ExpectNoneStored(handle, MakeSizedWrite("cumulative", seed, false));
  EXPECT_EQ(CloseDedupedFile(handle, &kServersClient, file), 0u);
}

void RunDeclaredSizes(QorApi::IStorageApi* handle, const std::string& prefix, uint32_t seed) {
  RunRawRecordSizes(handle, seed);
  RunDedupedFileSizes(handle, QorDataStructs::IfJolvBase, (prefix + "-format-1").c_str(), seed + 1000);
  RunDedupedFileSizes(handle, QorDataStructs::IfJolvIncremental, (prefix + "-format-2").c_str(), seed + 2000);
  RunCumulativeLayoutSize(handle, (prefix + "-cumulative").c_str(), seed + 3000);
}

TEST(FlatApiOverServersTest, WritesWhoseDataIsShorterThanTheirRecordsNeedAreRefusedInProcessAndOverTcp) {
  QorTest::TempDirectory directory;
  ListeningServer server(directory / "server");
  ASSERT_NE(server.Handle(), nullptr);
  {
    SCOPED_TRACE("in process");
    RunDeclaredSizes(server.Handle(), "in-process", 100000);
  }
  QorApi::IStorageApi* connection = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 2, &connection), 0u);
  {
    SCOPED_TRACE("over TCP");
    RunDeclaredSizes(connection, "over-tcp", 200000);
  }
  EXPECT_EQ(Disconnect(connection), 0u);
}

// A read of stored records into no buffer is refused with 8 both ways, and
// the handle serves the next read as before: over a connection the reply
// would otherwise be received into nothing.
void RunReadIntoNoBuffer(QorApi::IStorageApi* handle) {
  const ServersBatch batch = MakeServersBatch({11, 12});
  std::vector<QorRecordId> ids(2);
  std::vector<uint64_t> codes(2, 99);
  ASSERT_EQ(WriteRawRecords(handle, &kServersClient, 2, batch.Data.data(), static_cast<int32_t>(batch.Data.size()), 1,
                            batch.Metadata.data(), nullptr, ids.data(), codes.data(), kServersRecordSize),
            0u);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(2);
  int32_t length = 0;
  EXPECT_EQ(ReadRawRecords(handle, &kServersClient, kServersRecordSize, 2, ids.data(), nullptr, metadata.data(),
                           &length, codes.data()),
            8u);
  std::vector<uint8_t> stored(batch.Data.size());
  ASSERT_EQ(ReadRawRecords(handle, &kServersClient, kServersRecordSize, 2, ids.data(), stored.data(), metadata.data(),
                           &length, codes.data()),
            0u);
  EXPECT_EQ(codes, std::vector<uint64_t>(2, 0));
  EXPECT_EQ(stored, batch.Data);

  // A simple file's bytes neither come from nor go into no buffer.
  uint64_t fileId = 0;
  ASSERT_EQ(CreateSimpleFile(handle, &kServersClient, 0, &fileId), 0u);
  EXPECT_EQ(WriteSimpleFile(handle, &kServersClient, &fileId, 0, 8, nullptr), 8u);
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(WriteSimpleFile(handle, &kServersClient, &fileId, 0, 8, bytes), 0u);
  EXPECT_EQ(ReadSimpleFile(handle, &kServersClient, &fileId, 0, 8, nullptr), 8u);
  uint8_t back[8] = {};
  ASSERT_EQ(ReadSimpleFile(handle, &kServersClient, &fileId, 0, 8, back), 0u);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof(bytes)), 0);
  EXPECT_EQ(CloseSimpleFile(handle, &kServersClient, &fileId), 0u);
}

// Records announced without the array that names them (their metadata, ids
// or keys) are refused with 8 both ways, and the handle serves the next call
// as before: the in-process server refuses them, and a connection must not
// read them from nothing.
void RunMissingInputArrays(QorApi::IStorageApi* handle) {
  const ServersBatch batch = MakeServersBatch({21});
  const auto dataSize = static_cast<int32_t>(batch.Data.size());
  QorRecordId ids[1] = {};
  uint64_t codes[1] = {99};
  EXPECT_EQ(WriteRawRecords(handle, &kServersClient, 1, batch.Data.data(), dataSize, 1, nullptr, nullptr, ids, codes,
                            kServersRecordSize),
            8u);
  ASSERT_EQ(WriteRawRecords(handle, &kServersClient, 1, batch.Data.data(), dataSize, 1, batch.Metadata.data(), nullptr,
                            ids, codes, kServersRecordSize),
            0u);
  QorRecordId found[1] = {};
  EXPECT_EQ(MatchKeys(handle, &kServersClient, 1, nullptr, found, codes), 8u);
  std::vector<uint8_t> stored(batch.Data.size());
  QorDataStructs::QorRecordMetadata metadata[1];
  int32_t length = 0;
  EXPECT_EQ(
      ReadRawRecords(handle, &kServersClient, kServersRecordSize, 1, nullptr, stored.data(), metadata, &length, codes),
      8u);
  EXPECT_EQ(DeleteRecords(handle, &kServersClient, 1, nullptr, codes), 8u);
  ASSERT_EQ(
      ReadRawRecords(handle, &kServersClient, kServersRecordSize, 1, ids, stored.data(), metadata, &length, codes), 0u);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(stored, batch.Data);
}

TEST(FlatApiOverServersTest, RecordsWithoutTheirArrayAreRefusedInProcessAndOverTcp) {
  QorTest::TempDirectory directory;
  ListeningServer server(directory / "server");
  ASSERT_NE(server.Handle(), nullptr);
  {
    SCOPED_TRACE("in process");
    RunMissingInputArrays(server.Handle());
  }
  QorApi::IStorageApi* connection = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 2, &connection), 0u);
  {
    SCOPED_TRACE("over TCP");
    RunMissingInputArrays(connection);
  }
  EXPECT_EQ(Disconnect(connection), 0u);
}

TEST(FlatApiOverServersTest, AReadIntoNoBufferIsRefusedInProcessAndOverTcp) {
  QorTest::TempDirectory directory;
  ListeningServer server(directory / "server");
  ASSERT_NE(server.Handle(), nullptr);
  {
    SCOPED_TRACE("in process");
    RunReadIntoNoBuffer(server.Handle());
  }
  QorApi::IStorageApi* connection = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 2, &connection), 0u);
  {
    SCOPED_TRACE("over TCP");
    RunReadIntoNoBuffer(connection);
  }
  EXPECT_EQ(Disconnect(connection), 0u);
}

// Bytes or chunk descriptors announced without the buffer that holds them
// are refused with 8 both ways, and the handle serves the next call as
// before: the in-process server refuses them, and a connection has nothing to
// send them from.
void RunBytesFromNoBuffer(QorApi::IStorageApi* handle, const char* fileName) {
  const ServersBatch batch = MakeServersBatch({31});
  const auto dataSize = static_cast<int32_t>(batch.Data.size());
  QorRecordId ids[1] = {};
  uint64_t codes[1] = {99};
  EXPECT_EQ(WriteRawRecords(handle, &kServersClient, 1, nullptr, dataSize, 1, batch.Metadata.data(), nullptr, ids,
                            codes, kServersRecordSize),
            8u);
  QorDataStructs::QorUglyRecordMetadata ugly[1];
  ugly[0].Key = batch.Metadata[0].Key;
  ugly[0].DataSize = kServersRecordSize;
  EXPECT_EQ(WriteUglyRawRecords(handle, &kServersClient, 1, nullptr, dataSize, 1, ugly, nullptr, ids, codes,
                                kServersRecordSize),
            8u);

  QorDataStructs::DedupedFileHandle file{};
  ASSERT_EQ(CreateDedupedFile(handle, &kServersClient, fileName, &file, 4, 4 * kServersRecordSize,
                              QorDataStructs::IfJolvBase, kServersRecordSize),
            0u);
  const QorDataStructs::ChunkDescriptor chunk{0, 1, 0, 0};
  EXPECT_EQ(WriteRawDataInDedupedFile(handle, &kServersClient, nullptr, nullptr, batch.Metadata.data(), 1, 0, file, 1,
                                      &chunk, dataSize, 1, codes, kServersRecordSize, nullptr),
            8u);
  EXPECT_EQ(WriteRawDataInDedupedFile(handle, &kServersClient, batch.Data.data(), nullptr, batch.Metadata.data(), 1, 0,
                                      file, 1, nullptr, dataSize, 1, codes, kServersRecordSize, nullptr),
            8u);
  EXPECT_EQ(MatchKeysIncRefsInDedupedFile(handle, &kServersClient, &batch.Metadata[0].Key, 1, 0, kServersRecordSize,
                                          file, 1, nullptr, codes),
            8u);
  std::vector<uint8_t> stored(batch.Data.size(), 0xEE);
  QorDataStructs::QorRecordMetadata metadata[1];
  int32_t length = 0;
  EXPECT_EQ(ReadRawDataInDedupedFile(handle, &kServersClient, file, 1, nullptr, kServersRecordSize, 1, stored.data(),
                                     metadata, &length, codes),
            8u);

  // The same calls with their buffers go through on the same handle.
  ASSERT_EQ(WriteRawDataInDedupedFile(handle, &kServersClient, batch.Data.data(), nullptr, batch.Metadata.data(), 1, 0,
                                      file, 1, &chunk, dataSize, 1, codes, kServersRecordSize, nullptr),
            0u);
  ASSERT_EQ(ReadRawDataInDedupedFile(handle, &kServersClient, file, 1, &chunk, kServersRecordSize, 1, stored.data(),
                                     metadata, &length, codes),
            0u);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(stored, batch.Data);
  EXPECT_EQ(CloseDedupedFile(handle, &kServersClient, file), 0u);
  ASSERT_EQ(WriteRawRecords(handle, &kServersClient, 1, batch.Data.data(), dataSize, 1, batch.Metadata.data(), nullptr,
                            ids, codes, kServersRecordSize),
            0u);
  EXPECT_TRUE(codes[0] == 0 || codes[0] == QorDataStructs::QorRecordInPendingCache) << codes[0];
}

TEST(FlatApiOverServersTest, BytesOrChunksFromNoBufferAreRefusedInProcessAndOverTcp) {
  QorTest::TempDirectory directory;
  ListeningServer server(directory / "server");
  ASSERT_NE(server.Handle(), nullptr);
  {
    SCOPED_TRACE("in process");
    RunBytesFromNoBuffer(server.Handle(), "no-buffer-in-process");
  }
  QorApi::IStorageApi* connection = nullptr;
  // One socket: a refusal that cost it would leave the handle nothing to send
  // the next call on.
  ASSERT_EQ(Connect("127.0.0.1", server.Port(), 1, &connection), 0u);
  {
    SCOPED_TRACE("over TCP");
    RunBytesFromNoBuffer(connection, "no-buffer-over-tcp");
  }
  EXPECT_EQ(Disconnect(connection), 0u);
}

}  // namespace FlatApiOverServersTestNames
