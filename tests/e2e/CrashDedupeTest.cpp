// A crash costs no deduplication: a qor_server host killed with SIGKILL
// before its built-in dedupe cache was ever persisted (or after a persist,
// with datastores committed since) learns the lost keys again from the
// datastores' metadata at its next start and says how many; the same records
// written again in a new session are all deduplicated and the stored bytes do
// not grow.

#include "server/foundation/files/DataFolderLock.h"
#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace CrashDedupeTestNames {

using QorDataStructs::QorRecordId;
using QorEndToEnd::HostProcess;

constexpr auto kCrashStartTimeout = std::chrono::seconds(120);
constexpr uint32_t kCrashRecordSize = 64 * 1024;
constexpr uint32_t kCrashBatch = 50;
const std::filesystem::path kCrashExecutable = QOR_SERVER_EXECUTABLE;

QorRemoteCommon::WriteSession CrashSession(uint8_t number) {
  QorDataStructs::Uuid id{};
  id.Bytes[0] = 0xC5;
  id.Bytes[15] = number;
  return QorRemoteCommon::WriteSession::Local(id);
}

// A host on the default configuration in its own working directory.
class CrashHost {
 public:
  CrashHost(const std::filesystem::path& directory, int port)
      : host_(kCrashExecutable, {"--listen", "127.0.0.1:" + std::to_string(port)}, directory) {
    started_ = host_.WaitForOutput("Storage server started", kCrashStartTimeout);
    EXPECT_TRUE(started_) << host_.Output() << host_.Errors();
    if (started_) {
      EXPECT_EQ(Connect("127.0.0.1", port, 2, &client_), 0u);
    }
  }
  ~CrashHost() {
    if (client_ != nullptr) Disconnect(client_);
  }

  bool Ready() const { return client_ != nullptr; }
  QorApi::IStorageApi* Client() { return client_; }
  void Kill() {
    host_.Signal(SIGKILL);
    EXPECT_EQ(host_.Wait(), -SIGKILL);
  }
  void Stop() {
    host_.Signal(SIGINT);
    EXPECT_EQ(host_.Wait(), 0) << host_.Errors();
  }

 private:
  HostProcess host_;
  QorApi::IStorageApi* client_ = nullptr;
  bool started_ = false;
};

// Writes the records of `variants` in batches in `session`, then ends the
// session so that its datastores commit; returns the ids and how many records
// were deduplicated (found stored or pending rather than written).
struct CrashWritten {
  std::vector<QorRecordId> Ids;
  size_t Deduplicated = 0;
};

CrashWritten CrashWrite(QorApi::IStorageApi* client, const QorRemoteCommon::WriteSession& session,
                        const std::vector<QorRecordId>* earlier, uint32_t first, uint32_t count) {
  CrashWritten written;
  for (uint32_t at = first; at < first + count; at += kCrashBatch) {
    const uint32_t size = std::min(kCrashBatch, first + count - at);
    const auto batch = QorServerTest::MakeProcessedRecords(QorServerTest::Variants(at, size), kCrashRecordSize);
    std::vector<QorRecordId> ids(size);
    std::vector<uint64_t> errors(size, 99);
    EXPECT_EQ(WriteRawRecords(client, &session.Id, static_cast<int32_t>(size), batch.Data.data(),
                              static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr, ids.data(),
                              errors.data(), kCrashRecordSize),
              0u);
    for (uint32_t i = 0; i < size; ++i) {
      EXPECT_EQ(errors[i], QorDataStructs::QorNoError) << "record " << at + i;
      written.Ids.push_back(ids[i]);
    }
  }
  QorDataStructs::WriteSessionStats statistics{};
  EXPECT_EQ(Flush(client, &session.Id, 1, &statistics), 0u);
  if (earlier != nullptr) {
    for (size_t i = 0; i < written.Ids.size() && i < earlier->size(); ++i) {
      written.Deduplicated += written.Ids[i] == (*earlier)[i] ? 1 : 0;
    }
  }
  return written;
}

// The bytes the datastores' data files hold (not the folder's lock file,
// whose length is that of the holder's process id).
uint64_t StoredBytes(const std::filesystem::path& directory) {
  uint64_t bytes = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(directory / "qor-data" / "datastores" / "data")) {
    if (entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path())) {
      bytes += entry.file_size();
    }
  }
  return bytes;
}

std::string CrashLogs(const std::filesystem::path& directory) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(directory / "qor-data" / "logs")) {
    text += QorTest::ReadWholeFile(entry.path());
  }
  return text;
}

TEST(CrashDedupeTest, AKillBeforeAnyPersistCostsNoDeduplication) {
  QorTest::TempDirectory directory;
  const int port = RemotingTest::FreePort();
  std::vector<QorRecordId> first;
  {
    CrashHost host(directory.Path(), port);
    ASSERT_TRUE(host.Ready());
    first = CrashWrite(host.Client(), CrashSession(1), nullptr, 1, 1000).Ids;
    ASSERT_EQ(first.size(), 1000u);
    // The cache persists every ten minutes: long after this.
    host.Kill();
  }
  EXPECT_FALSE(std::filesystem::exists(directory / "qor-data" / "dedupe-cache" / "qordedupecache.bin"));
  const uint64_t stored = StoredBytes(directory.Path());
  ASSERT_GE(stored, 1000u * kCrashRecordSize);

  CrashHost host(directory.Path(), port);
  ASSERT_TRUE(host.Ready());
  const auto again = CrashWrite(host.Client(), CrashSession(2), &first, 1, 1000);
  EXPECT_EQ(again.Deduplicated, 1000u);
  EXPECT_EQ(StoredBytes(directory.Path()), stored);
  EXPECT_NE(CrashLogs(directory.Path()).find("Restored 1000 dedupe cache keys from "), std::string::npos);
  host.Stop();
}

TEST(CrashDedupeTest, AKillAfterAPersistLearnsTheDatastoresCommittedSince) {
  QorTest::TempDirectory directory;
  const int port = RemotingTest::FreePort();
  std::vector<QorRecordId> first;
  {
    CrashHost host(directory.Path(), port);
    ASSERT_TRUE(host.Ready());
    first = CrashWrite(host.Client(), CrashSession(1), nullptr, 1, 100).Ids;
    ASSERT_EQ(PersistDedupeCache(host.Client()), 0u);
    const auto later = CrashWrite(host.Client(), CrashSession(2), nullptr, 101, 100).Ids;
    first.insert(first.end(), later.begin(), later.end());
    host.Kill();
  }
  const uint64_t stored = StoredBytes(directory.Path());

  CrashHost host(directory.Path(), port);
  ASSERT_TRUE(host.Ready());
  const auto again = CrashWrite(host.Client(), CrashSession(3), &first, 1, 200);
  EXPECT_EQ(again.Deduplicated, 200u);
  EXPECT_EQ(StoredBytes(directory.Path()), stored);
  const std::string logs = CrashLogs(directory.Path());
  EXPECT_NE(logs.find("Restored 100 dedupe cache keys from "), std::string::npos) << logs;
  EXPECT_NE(logs.find("committed after the last persist of the cache"), std::string::npos);
  host.Stop();
}

// A record that validation found damaged leaves the dedupe cache, but a kill
// before the next persist brings back the file that still names it: the
// stale key must not make a write of the same data a reference to the
// damaged copy, whose reads fail.
TEST(CrashDedupeTest, AKeyOfADamagedRecordBroughtBackByAKillFindsNoMatch) {
  QorTest::TempDirectory directory;
  const int port = RemotingTest::FreePort();
  constexpr uint32_t kDamagedRecordSize = 4096;
  const auto batch = QorServerTest::MakeProcessedRecords({301, 302, 303}, kDamagedRecordSize);
  std::vector<QorRecordId> ids(batch.Count());
  {
    CrashHost host(directory.Path(), port);
    ASSERT_TRUE(host.Ready());
    const auto session = CrashSession(1);
    std::vector<uint64_t> errors(batch.Count(), 99);
    ASSERT_EQ(WriteRawRecords(host.Client(), &session.Id, static_cast<int32_t>(batch.Count()), batch.Data.data(),
                              static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr, ids.data(),
                              errors.data(), kDamagedRecordSize),
              0u);
    QorDataStructs::WriteSessionStats statistics{};
    ASSERT_EQ(Flush(host.Client(), &session.Id, 1, &statistics), 0u);
    ASSERT_EQ(PersistDedupeCache(host.Client()), 0u);

    // Damage the middle record's bytes; validation finds it.
    std::vector<QorDataStructs::QorRecordRawMetadata> raw(batch.Count());
    ASSERT_EQ(ReadMetadata(host.Client(), &session.Id, static_cast<int32_t>(batch.Count()), ids.data(), raw.data(),
                           errors.data()),
              0u);
    std::vector<std::filesystem::path> dataFiles;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(directory.Path() / "qor-data" / "datastores" / "data")) {
      if (entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path()))
        dataFiles.push_back(entry.path());
    }
    ASSERT_EQ(dataFiles.size(), 1u);
    {
      std::fstream file(dataFiles.front(), std::ios::in | std::ios::out | std::ios::binary);
      const std::streamoff at = uint32_t{raw[1].DataOffset} + uint32_t{raw[1].DataSize} / 2;
      char byte = 0;
      file.seekg(at);
      file.read(&byte, 1);
      byte = static_cast<char>(byte ^ 0x5A);
      file.seekp(at);
      file.write(&byte, 1);
    }
    const uint8_t noKey[32] = {};
    ValidateRecords(host.Client(), &session.Id, static_cast<int32_t>(batch.Count()),
                    static_cast<int32_t>(kDamagedRecordSize), noKey, ids.data(), errors.data());
    ASSERT_EQ(errors[0], QorDataStructs::QorNoError);
    ASSERT_NE(errors[1], QorDataStructs::QorNoError);
    host.Kill();
  }

  CrashHost host(directory.Path(), port);
  ASSERT_TRUE(host.Ready());
  const auto session = CrashSession(2);
  std::vector<QorRecordId> matched(batch.Count());
  std::vector<uint64_t> errors(batch.Count(), 99);
  ASSERT_EQ(MatchKeysIncrementRefs(host.Client(), &session.Id, static_cast<int32_t>(batch.Count()),
                                   batch.Keys.data(), matched.data(), errors.data()),
            0u);
  EXPECT_EQ(matched[0], ids[0]);
  EXPECT_TRUE(matched[1].IsEmpty()) << "the damaged record was matched, code " << errors[1];
  EXPECT_EQ(matched[2], ids[2]);
  QorDataStructs::WriteSessionStats statistics{};
  EXPECT_EQ(Flush(host.Client(), &session.Id, 1, &statistics), 0u);
  host.Stop();
}

}  // namespace CrashDedupeTestNames
