// A datastore a writer fills is committed in the background. A process that
// dies while such a commit runs loses nothing a flush acknowledged: a child
// writes records, flushes (the acknowledgement), writes on until a datastore
// fills and dies in that datastore's background commit, at the crash point
// where its keys would reach the dedupe cache; the server restarted over the
// same files reads every acknowledged record byte for byte, and a new
// session writes, flushes and reads as usual.

#include "platform/crash/CrashPoints.h"
#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace BackgroundCommitCrashTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kBccRecordSize = 64 * 1024;
// More than a datastore (32 MiB) holds: each part fills one.
constexpr uint32_t kBccRecords = 600;
constexpr uint32_t kBccBatch = 50;
// The dedupe cache's registration of a committed datastore's keys: reached
// by the background commit after the datastore's syncs.
constexpr uint32_t kBccDedupePoint = 40;

QorRemoteCommon::WriteSession BccSession(uint8_t number) {
  QorDataStructs::Uuid id{};
  id.Bytes[0] = 0xBC;
  id.Bytes[15] = number;
  return QorRemoteCommon::WriteSession::Local(id);
}

// Writes the batch in parts of kBccBatch records; false when a write failed.
bool BccWrite(QorApi::IStorageApi& server, const QorRemoteCommon::WriteSession& session, const ProcessedBatch& batch,
              std::vector<QorRecordId>& ids) {
  ids.clear();
  size_t offset = 0;
  for (size_t at = 0; at < batch.Count(); at += kBccBatch) {
    const size_t count = std::min<size_t>(kBccBatch, batch.Count() - at);
    size_t bytes = 0;
    for (size_t i = at; i < at + count; ++i) bytes += batch.Metadata[i].DataSize;
    std::vector<QorRecordId> written;
    std::vector<QorErrorCodes> errors;
    if (server.WriteRawRecords(session, batch.Data.data() + offset, batch.Metadata.data() + at, nullptr, written, count,
                               static_cast<uint32_t>(bytes), 1, errors, kBccRecordSize) != 0) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      if (errors[i] != QorDataStructs::QorNoError) return false;
    }
    ids.insert(ids.end(), written.begin(), written.end());
    offset += bytes;
  }
  return true;
}

// Every id reads back with its record's stored bytes.
void BccExpectReadsBack(QorApi::IStorageApi& server, const ProcessedBatch& batch, const std::vector<QorRecordId>& ids) {
  ASSERT_EQ(ids.size(), batch.Count());
  for (size_t at = 0; at < ids.size(); at += kBccBatch) {
    const size_t count = std::min<size_t>(kBccBatch, ids.size() - at);
    std::vector<uint8_t> data(count * (kBccRecordSize + 1024));
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    uint64_t bytes = 0;
    ASSERT_EQ(server.ReadRawRecords(BccSession(9), ids.data() + at, data.data(), metadata, bytes, count,
                                    kBccRecordSize + 1024, errors),
              0u);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(errors[i], QorDataStructs::QorNoError) << "record " << at + i;
      const auto expected = batch.StoredRecord(at + i);
      const uint32_t size = metadata[i].DataSize;  // a packed field
      ASSERT_EQ(size, expected.size()) << "record " << at + i;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "record " << at + i;
      offset += expected.size();
    }
  }
}

TEST(BackgroundCommitCrashTest, AKillDuringABackgroundCommitLosesNothingAFlushAcknowledged) {
  ServerDirectory directory;
  const auto acknowledged = MakeProcessedRecords(QorServerTest::Variants(1, kBccRecords), kBccRecordSize);
  const auto later = MakeProcessedRecords(QorServerTest::Variants(10000, kBccRecords), kBccRecordSize);
  const std::string configuration = directory.ConfigurationPath().string();
  const std::filesystem::path idsPath = directory.Root() / "acknowledged-ids.bin";

  const QorTest::ChildResult child = QorTest::RunInChild([&] {
    alarm(120);
    QorApi::IStorageApi* server = nullptr;
    if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
    const auto session = BccSession(1);
    std::vector<QorRecordId> ids;
    if (!BccWrite(*server, session, acknowledged, ids)) _exit(4);
    QorDataStructs::WriteSessionStats statistics{};
    if (server->Flush(session, statistics, 0) != 0) _exit(5);
    // Acknowledged: the ids go to the parent.
    {
      std::ofstream out(idsPath, std::ios::binary);
      out.write(reinterpret_cast<const char*>(ids.data()),
                static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
      if (!out) _exit(6);
    }
    // The next registration of a committed datastore's keys is the
    // background commit of the datastore the next writes fill.
    const std::string armed =
        std::to_string(kBccDedupePoint) + ":" + std::to_string(GetCrashPointHitCount(kBccDedupePoint) + 1);
    setenv("QOR_CRASH_POINT", armed.c_str(), 1);
    ReloadCrashPointsFromEnvironment();
    std::vector<QorRecordId> more;
    BccWrite(*server, session, later, more);
    // Waits for that commit, which dies.
    server->Flush(session, statistics, 0);
    _exit(7);
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, QorCrashPointExitCode) << "the child did not die at the crash point";

  std::vector<QorRecordId> ids(kBccRecords);
  {
    std::ifstream in(idsPath, std::ios::binary);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    ASSERT_TRUE(in) << "the child died before its flush was acknowledged";
  }

  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  BccExpectReadsBack(*restarted.Get(), acknowledged, ids);

  // The store goes on: a new session writes, flushes and reads back.
  const auto session = BccSession(2);
  std::vector<QorRecordId> again;
  ASSERT_TRUE(BccWrite(*restarted.Get(), session, later, again));
  QorDataStructs::WriteSessionStats statistics{};
  ASSERT_EQ(restarted->Flush(session, statistics, 1), 0u);
  BccExpectReadsBack(*restarted.Get(), later, again);
}

}  // namespace BackgroundCommitCrashTestNames
