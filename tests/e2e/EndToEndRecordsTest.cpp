// A whole record workload through the flat exports of qor_api_client, over an
// in-process server of qor_local_server started from an XML configuration in
// a temporary directory: deduplicated writes, byte-exact reads, statistics,
// the release of every reference down to the deletion of the datastores, and
// reads after a restart; and the same workload over TCP through qor_remote_client
// against a qor_server process, with clients that drop mid-call beside it,
// until a remote stop ends the host.

#include "server/foundation/files/DataFolderLock.h"
#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/e2e/CleanShutdown.h"
#include "tests/e2e/HostProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace EndToEndRecordsTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

// Plain size of each record; 1000 of them make 65,536,000 bytes. What is sent and stored is
// measured by DataSize in the metadata instead.
constexpr uint32_t kE2eRecordSize = 64 * 1024;
constexpr uint32_t kE2eRecords = 1000;
constexpr uint32_t kE2eDistinct = 500;
// The read and delete helpers pass this count with each call, so the number of ids must be a
// multiple of it. Half of kE2eRecords must be one too, or the half-way flush in WriteWorkload
// would not happen.
constexpr uint32_t kE2eBatch = 100;

const QorRemoteCommon::WriteSession kE2eSession =
    QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{0xE2, 0xE2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});

// The first 500 records are distinct; each of the last 500 repeats one of
// them, in another order.
std::vector<uint32_t> HalfDuplicates(uint32_t firstVariant) {
  std::vector<uint32_t> variants(kE2eRecords);
  for (uint32_t i = 0; i < kE2eRecords; ++i) {
    // 419 shares no factor with 500, so the indexes 500 to 999 reach each variant exactly once:
    // 500 gives 0, 501 gives 419, 502 gives 838 % 500 = 338. Each variant thus occurs twice in the
    // batch, which the reference count of 2 checked below relies on.
    variants[i] = firstVariant + (i < kE2eDistinct ? i : (i * 419) % kE2eDistinct);
  }
  return variants;
}

// A slice of the batch as its own batch.
ProcessedBatch Slice(const ProcessedBatch& batch, size_t first, size_t count) {
  // Plain is not copied: reads are compared with the Plain of the whole batch.
  ProcessedBatch slice;
  slice.RecordSize = batch.RecordSize;
  size_t offset = 0;
  // Processed records lie back to back with sizes of their own, so record `first` starts at the
  // sum of the sizes before it, not at first * RecordSize.
  for (size_t r = 0; r < first; ++r) offset += batch.Metadata[r].DataSize;
  size_t bytes = 0;
  for (size_t r = first; r < first + count; ++r) bytes += batch.Metadata[r].DataSize;
  slice.Data.assign(batch.Data.begin() + static_cast<std::ptrdiff_t>(offset),
                    batch.Data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
  slice.Metadata.assign(batch.Metadata.begin() + static_cast<std::ptrdiff_t>(first),
                        batch.Metadata.begin() + static_cast<std::ptrdiff_t>(first + count));
  slice.Keys.assign(batch.Keys.begin() + static_cast<std::ptrdiff_t>(first),
                    batch.Keys.begin() + static_cast<std::ptrdiff_t>(first + count));
  return slice;
}

void Flush(QorApi::IStorageApi* server, bool finalize) {
  QorDataStructs::WriteSessionStats statistics;
  // The :: picks the export; inside this namespace the bare name would find this helper.
  ASSERT_EQ(::Flush(server, &kE2eSession.Id, finalize ? 1 : 0, &statistics), 0u);
}

// Writes in batches of 100 with dedupe, flushing once half-way.
std::vector<QorRecordId> WriteWorkload(QorApi::IStorageApi* server, const ProcessedBatch& all) {
  std::vector<QorRecordId> ids;
  for (size_t first = 0; first < all.Count(); first += kE2eBatch) {
    const ProcessedBatch batch = Slice(all, first, kE2eBatch);
    std::vector<QorRecordId> written(batch.Count());
    // Filled with 99 so that a slot the call leaves unwritten does not pass for a success.
    std::vector<uint64_t> errors(batch.Count(), 99);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(WriteRawRecords(server, &kE2eSession.Id, static_cast<int32_t>(batch.Count()), batch.Data.data(),
                              static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr,
                              written.data(), errors.data(), kE2eRecordSize),
              0u);
    for (const auto code : errors) {
      // A record reported as pending is accepted like a stored one;
      // ExpectDuplicatesShareTheirRecords checks later that its id is the right one.
      EXPECT_TRUE(code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) << code;
    }
    // Appending batch by batch keeps ids[i] the id of record i of `all`, and the later checks
    // index by that.
    ids.insert(ids.end(), written.begin(), written.end());
    // True after the fifth batch (400 + 100 == 500): the distinct records are flushed, without
    // finalizing, just before the first duplicate is sent.
    if (first + kE2eBatch == kE2eRecords / 2) Flush(server, false);
  }
  Flush(server, true);
  return ids;
}

// Reads every record back and compares its plain content with what was
// written.
void ExpectWorkloadReadsBack(QorApi::IStorageApi* server, const std::vector<QorRecordId>& ids,
                             const ProcessedBatch& all) {
  ASSERT_EQ(ids.size(), all.Count());
  for (size_t first = 0; first < ids.size(); first += kE2eBatch) {
    // Leaves 1024 bytes per record beyond its plain size, for stored forms that are larger than
    // the content. The buffer for one call is 100 * 66,560 = 6,656,000 bytes.
    constexpr uint32_t room = kE2eRecordSize + 1024;
    std::vector<uint8_t> stored(size_t{kE2eBatch} * room);
    std::vector<QorDataStructs::QorRecordMetadata> metadata(kE2eBatch);
    std::vector<uint64_t> errors(kE2eBatch, 99);
    int32_t bytes = 0;
    ASSERT_EQ(ReadRawRecords(server, &kE2eSession.Id, room, kE2eBatch, ids.data() + first, stored.data(),
                             metadata.data(), &bytes, errors.data()),
              0u);
    ASSERT_EQ(errors, std::vector<uint64_t>(kE2eBatch, QorDataStructs::QorNoError));
    uint64_t storedBytes = 0;
    for (const auto& record : metadata) storedBytes += record.DataSize;
    // The returned total must equal the sum of the record sizes.
    EXPECT_EQ(static_cast<uint64_t>(bytes), storedBytes);
    std::vector<QorErrorCodes> restoreErrors;
    const auto plain = QorServerTest::RestorePlain(stored.data(), metadata, kE2eRecordSize, restoreErrors);
    ASSERT_EQ(restoreErrors, std::vector<QorErrorCodes>(kE2eBatch, QorDataStructs::QorNoError));
    // In Plain each record takes exactly kE2eRecordSize bytes, so the batch at 100 starts at byte
    // 6,553,600.
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(),
                           all.Plain.begin() + static_cast<std::ptrdiff_t>(first * kE2eRecordSize)))
        << "records from " << first;
  }
}

// Each repeated record got the record of its first occurrence.
void ExpectDuplicatesShareTheirRecords(const std::vector<QorRecordId>& ids, const std::vector<uint32_t>& variants) {
  std::map<uint32_t, QorRecordId> firstIds;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_FALSE(ids[i].IsEmpty());
    // emplace leaves an existing entry alone, so the map keeps the id of the first occurrence and
    // each later one is compared with it.
    const auto [at, inserted] = firstIds.emplace(variants[i], ids[i]);
    if (!inserted) {
      EXPECT_EQ(ids[i], at->second) << i;
    }
  }
  // Keyed by variant, so this confirms that the ids covered all 500 contents.
  EXPECT_EQ(firstIds.size(), kE2eDistinct);
}

// Releases every reference of the workload, one per record.
void DeleteWorkload(QorApi::IStorageApi* server, const std::vector<QorRecordId>& ids) {
  for (size_t first = 0; first < ids.size(); first += kE2eBatch) {
    std::vector<uint64_t> errors(kE2eBatch, 99);
    // A shared id comes up twice in the list, once in the first 500 and once in the last 500, so
    // it is released as often as it was written.
    ASSERT_EQ(DeleteRecords(server, &kE2eSession.Id, kE2eBatch, ids.data() + first, errors.data()), 0u);
    ASSERT_EQ(errors, std::vector<uint64_t>(kE2eBatch, QorDataStructs::QorNoError));
  }
}

size_t RegularFilesBelow(const std::filesystem::path& directory) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    // Lock files are skipped because they are no datastores; with them the count could not be
    // expected to drop to 0. The iterator throws if the directory does not exist, so call this
    // once the server has made it.
    count += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path());
  }
  return count;
}

QorMisc::StatisticsSnapshot Statistics(QorApi::IStorageApi& server) {
  QorMisc::StatisticsSnapshot statistics;
  QorMisc::SpaceInfo space;
  // GetStatistics fills the space figures as well; they are dropped here. The tests compare
  // counters as differences between two snapshots.
  EXPECT_EQ(server.GetStatistics(statistics, space), 0u);
  return statistics;
}

uint64_t Counter(const QorMisc::StatisticsSnapshot& statistics, QorMisc::StatisticsCounter counter) {
  return statistics.Counters[static_cast<uint32_t>(counter)];
}

TEST(EndToEndRecordsTest, AThousandRecordsWithHalfDuplicatesLiveAndDieAndSurviveARestart) {
  ServerDirectory directory;
  const auto dataFiles = directory.Root() / "datastores" / "data";
  const ProcessedBatch released = MakeProcessedRecords(HalfDuplicates(0), kE2eRecordSize);
  // Variants from 100000 up do not overlap the 0 to 499 of `released`, so the second workload
  // cannot be deduplicated against the first.
  const ProcessedBatch kept = MakeProcessedRecords(HalfDuplicates(100000), kE2eRecordSize);
  // Declared outside the block below, since the ids must outlive the first server to be read
  // through the second.
  std::vector<QorRecordId> keptIds;
  {
    // The block ends this server before another is started on the same directory.
    RunningServer server(directory);
    ASSERT_TRUE(server.Started());
    // Taken before the first write, as the baseline for all the counter differences below.
    const auto before = Statistics(*server.Get());
    const auto ids = WriteWorkload(server.Get(), released);
    ExpectDuplicatesShareTheirRecords(ids, HalfDuplicates(0));
    ExpectWorkloadReadsBack(server.Get(), ids, released);

    // Two references on every stored record.
    std::vector<QorRecordId> distinct(ids.begin(), ids.begin() + kE2eDistinct);
    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    std::vector<QorErrorCodes> errors;
    // The first 500 ids name each stored record once. One reference comes from the first write and
    // one from the repeat.
    ASSERT_EQ(server->ReadMetadata(distinct.data(), raw, distinct.size(), kE2eSession, errors), 0u);
    for (const auto& entry : raw) EXPECT_EQ(int32_t{entry.RefCount}, 2);

    // The duplicates were counted as deduplicated, not stored.
    const auto after = Statistics(*server.Get());
    uint64_t duplicateBytes = 0;
    // Deduplicated bytes are expected in processed size, so DataSize is summed rather than 500 *
    // kE2eRecordSize.
    for (size_t i = kE2eDistinct; i < kE2eRecords; ++i) duplicateBytes += released.Metadata[i].DataSize;
    EXPECT_EQ(Counter(after, QorMisc::StatisticsCounter::DeduplicatedBytes) -
                  Counter(before, QorMisc::StatisticsCounter::DeduplicatedBytes),
              duplicateBytes);
    // Kept for the comparison after compaction, when as many datastores must have been deleted as
    // were created here.
    const uint64_t created = Counter(after, QorMisc::StatisticsCounter::DatastoresCreated) -
                             Counter(before, QorMisc::StatisticsCounter::DatastoresCreated);
    EXPECT_GE(created, 1u);
    EXPECT_GT(RegularFilesBelow(dataFiles), 0u);

    // Every reference released: the datastores are compacted away.
    DeleteWorkload(server.Get(), ids);
    // Releasing the references comes first: the compaction is then expected to find nothing alive
    // and to remove the files.
    ASSERT_EQ(server->ForceCompaction(), 0u);
    EXPECT_EQ(RegularFilesBelow(dataFiles), 0u);
    const auto afterRelease = Statistics(*server.Get());
    // Counted from the same baseline as `created`, so the equality means that each datastore of
    // this workload is gone.
    EXPECT_EQ(Counter(afterRelease, QorMisc::StatisticsCounter::DatastoresDeleted) -
                  Counter(before, QorMisc::StatisticsCounter::DatastoresDeleted),
              created);

    // Written after the compaction, so the restarted server has these records to serve and none of
    // the released ones.
    keptIds = WriteWorkload(server.Get(), kept);
  }

  RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  // Starts at 0, so the check for 1 passes only if the call reports that the previous server shut
  // down cleanly.
  uint8_t clean = 0;
  EXPECT_EQ(restarted->IsCleanShutdown(clean), 0u);
  EXPECT_EQ(clean, 1);
  // The ids handed out before the restart must still name the same contents.
  ExpectWorkloadReadsBack(restarted.Get(), keptIds, kept);
}

TEST(EndToEndRecordsTest, OverTcpTheWorkloadLivesAndDiesWhileClientsThatDropMidCallCostOnlyThemselves) {
  namespace Wire = QorRemoteCommon::OverNetworkStructures;
  QorTest::TempDirectory workingDirectory;
  const int port = RemotingTest::FreePort();
  QorEndToEnd::HostProcess host(QOR_SERVER_EXECUTABLE, {"--listen", "127.0.0.1:" + std::to_string(port)},
                                workingDirectory.Path());
  // The client connects only after this line has appeared. On failure both outputs of the host are
  // shown, as they hold the reason.
  ASSERT_TRUE(host.WaitForOutput("Storage server started", std::chrono::seconds(120)))
      << host.Output() << host.Errors();
  // The host is given no data folder, so its data is looked for in qor-data under its working
  // directory.
  const auto dataFiles = workingDirectory / "qor-data" / "datastores" / "data";
  const ProcessedBatch released = MakeProcessedRecords(HalfDuplicates(0), kE2eRecordSize);
  QorApi::IStorageApi* client = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", port, 4, &client), 0u);

  // A client that goes quiet half-way through a write's payload holds up
  // only its own socket.
  RemotingTest::RawSocket stalled(port);
  const auto stalledSession = RemotingTest::SessionOf(7);
  ASSERT_EQ(stalled.Handshake(stalledSession), std::optional<uint64_t>(0));
  // The header announces a payload of 1 << 20 = 1,048,576 bytes, but only 4,096 follow, which
  // leaves the server waiting for the other 1,044,480.
  ASSERT_TRUE(stalled.SendValue(Wire::RequestHeaderCommon(stalledSession, Wire::WriteRawRecords, 250, 1 << 20)));
  ASSERT_TRUE(stalled.Send(std::vector<uint8_t>(4096, 1).data(), 4096));

  // The whole workload is written while the stalled socket is still open; a server that waited for
  // that payload would not get through it.
  const auto ids = WriteWorkload(client, released);
  // Fatal, because the raw request below copies the first 100 ids straight out of this vector.
  ASSERT_EQ(ids.size(), size_t{kE2eRecords});
  ExpectDuplicatesShareTheirRecords(ids, HalfDuplicates(0));
  // Dropped only now, with its write still incomplete.
  stalled.Reset();

  // A client that asks for 100 records and leaves without reading them.
  {
    RemotingTest::RawSocket leaving(port);
    const auto session = RemotingTest::SessionOf(8);
    ASSERT_EQ(leaving.Handshake(session), std::optional<uint64_t>(0));
    Wire::IoRequestHeader header;
    header.RecordsCount = kE2eBatch;
    header.RecordSize = kE2eRecordSize + 1024;
    // The payload is the IoRequestHeader followed directly by the ids, so RecordsCount must match
    // the number of ids copied behind it.
    std::vector<uint8_t> payload(sizeof(header) + kE2eBatch * sizeof(QorRecordId));
    std::memcpy(payload.data(), &header, sizeof(header));
    std::memcpy(payload.data() + sizeof(header), ids.data(), kE2eBatch * sizeof(QorRecordId));
    ASSERT_TRUE(leaving.SendRequest(session, Wire::ReadRawRecords, payload));
    // Closes the socket with the reply unread, at a point where the server may still be sending up
    // to 100 records.
    leaving.Reset();
  }

  // Reading everything through the ordinary client shows that neither dropped connection disturbed
  // the server or the stored data.
  ExpectWorkloadReadsBack(client, ids, released);
  // Every key is found, as the record its first occurrence was given.
  std::vector<QorRecordId> matched(kE2eRecords);
  std::vector<uint64_t> matchErrors(kE2eRecords, 99);
  // Equal contents have equal keys, so the key of a repeated record must lead to the id that
  // WriteWorkload returned for both. That is why `matched` can be compared with `ids` position by
  // position.
  ASSERT_EQ(MatchKeys(client, &kE2eSession.Id, kE2eRecords, released.Keys.data(), matched.data(), matchErrors.data()),
            0u);
  EXPECT_EQ(matchErrors, std::vector<uint64_t>(kE2eRecords, QorDataStructs::QorNoError));
  EXPECT_EQ(matched, ids);

  EXPECT_GT(RegularFilesBelow(dataFiles), 0u);
  DeleteWorkload(client, ids);
  ASSERT_EQ(ForceCompaction(client), 0u);
  EXPECT_EQ(RegularFilesBelow(dataFiles), 0u);

  // A remote stop ends the host in order.
  EXPECT_EQ(StopInstance(client), 0u);
  // Waits for the process to exit by itself; 0 excludes both an error status and an end by a
  // signal.
  EXPECT_EQ(host.Wait(), 0) << host.Errors();
  // The client object outlives the host and still has to be released, which must succeed with the
  // server gone.
  EXPECT_EQ(Disconnect(client), 0u);
  // Read after the process has ended, when the host can no longer change the file.
  EXPECT_EQ(QorEndToEnd::CleanShutdownFlagOfJson(workingDirectory / "qor-data" / "qor-server.json"), 1);
}

}  // namespace EndToEndRecordsTestNames
