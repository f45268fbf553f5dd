// Reference counts across a kill at every crash point of the reference-count
// and compaction paths, in the three ways references are counted: inline,
// through ref-count logs, and inline with deferred compaction. One workload
// runs in a child process that dies at a chosen hit of a chosen point; the
// test then restarts the server over the same files, compacts, and checks
// that every count equals the references given and not released (a call the
// kill interrupted may count or not, never twice), that records whose count
// reached 0 are gone, and that no ref-count log is left behind.
//
// The first and the last hit of each point run by default; with
// QOR_CRASH_MATRIX_FULL=1 every hit up to the twentieth and the last run.
//
// A second workload deletes a deduped file that shares records with another,
// flushed one, and compacts: killed at every point the deletion reaches,
// after the restart (and its compaction) the other file reads byte-exact,
// every count equals the positions still naming the record, and the deleted
// file's own records are gone. Last, the reported case of a kill in the
// compaction that follows such a deletion.

#include "platform/crash/CrashPoints.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/foundation/files/DataFolderLock.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace CrashPointMatrixTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kMatrixRecordSize = 8192;

// Every point the matrix counts: the ref-count log paths, then the
// compaction paths.
const std::vector<uint32_t> kMatrixPoints = {22, 23, 24, 25, 26, 27, 28, 29,  30,  31,  32,  33,  34,
                                             35, 36, 37, 38, 41, 120, 121, 122, 123, 124, 125};
// The points of compaction, and leftover processing at start: the only ones
// killed at without logs (the log service's other paths have nothing to do).
const std::set<uint32_t> kCompactionPoints = {22, 26, 27, 32, 37, 38, 41, 120, 121, 122, 123, 124, 125};

// Every run of either matrix starts the server twice, in the child and for
// the check: the smallest dedupe cache the server takes as meant (its table
// is read at each start and written at each stop) and few threads per queue
// keep that cheap. The workloads are a handful of calls, so the paths and
// the points they reach are those of the default sizes.
void SmallServer(QorMisc::XmlServiceConfiguration& configuration) {
  configuration.SetBuiltInDedupeCacheSize(uint64_t{100} << 20);
  QorMisc::ExecutionQueueSizesConfig sizes = configuration.GetExecutionQueueSizesConfiguration();
  for (const auto& [type, size] : QorMisc::ExecutionQueueSizesConfig::Defaults().GetSizes()) {
    sizes.SetSize(type, std::min<uint32_t>(size, 4));
  }
  configuration.SetExecutionQueueSizesConfiguration(sizes);
}

enum class CountingMode { Inline, Logs, Deferred };

const char* ModeName(CountingMode mode) {
  switch (mode) {
    case CountingMode::Inline:
      return "inline";
    case CountingMode::Logs:
      return "logs";
    case CountingMode::Deferred:
      return "deferred";
  }
  return "?";
}

QorRemoteCommon::WriteSession MatrixSession(uint8_t number) {
  return QorRemoteCommon::WriteSession::Local(
      QorDataStructs::Uuid{{0xC7, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, number}});
}

// The steps of the workload; the child appends each one's number to the
// progress file once the call returned.
enum MatrixStep : int {
  kStoredAndFlushed = 1,     // session 1 stored records 0..3 and ended
  kDuplicatedAndFlushed = 2,  // session 2 wrote records 0 and 1 again and ended
  kReleased = 3,              // records 0 (twice) and 1 (once) released
  kReleasesFlushed = 4,       // the releasing session ended
  kCompacted = 5,             // ForceCompaction returned
};

class MatrixRun {
 public:
  explicit MatrixRun(CountingMode mode)
      : mode_(mode), directory_([mode](QorMisc::XmlServiceConfiguration& configuration) {
          SmallServer(configuration);
          configuration.SetGeneratingRefCountLogsEnabled(mode == CountingMode::Logs);
          configuration.SetDeferredDatastoreCompactionEnabled(mode == CountingMode::Deferred);
        }) {}

  // The workload, in a child process; ends it with the crash point's exit
  // code, or 0 when the point never fired. `hitsFile`: where a run without a
  // crash writes the hits of every matrix point it made.
  QorTest::ChildResult RunChild(const std::vector<std::string>& environment, const std::string& hitsFile = {}) {
    const std::string configuration = directory_.ConfigurationPath().string();
    return QorTest::RunInChild(
        [&] {
          ReloadCrashPointsFromEnvironment();
          // Should nothing fire, the child must not hang the test.
          alarm(120);
          std::map<uint32_t, uint64_t> before;
          for (uint32_t point : kMatrixPoints) before[point] = GetCrashPointHitCount(point);
          Workload(configuration);
          if (!hitsFile.empty()) {
            std::ofstream out(hitsFile);
            for (uint32_t point : kMatrixPoints) out << point << ' ' << GetCrashPointHitCount(point) - before[point] << '\n';
          }
          _exit(0);
        },
        environment);
  }

  // Restarts the server, compacts, and checks the counts against what the
  // child had been told before it died.
  void Check(const std::string& what) {
    SCOPED_TRACE(what);
    const int progress = Progress();
    std::vector<QorRecordId> ids = Ids();
    RunningServer restarted(directory_);
    ASSERT_TRUE(restarted.Started());
    ASSERT_EQ(restarted->ForceCompaction(), 0u);
    if (progress < kStoredAndFlushed || ids.size() != 4) return;

    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    std::vector<QorErrorCodes> errors;
    restarted->ReadMetadata(ids.data(), raw, ids.size(), MatrixSession(9), errors);
    ASSERT_EQ(errors.size(), ids.size());
    // References given to records 0 and 1 by session 2, and released by the
    // third step: counted for sure once acknowledged durable, possibly once
    // their call began.
    const int incrementSure = progress >= kDuplicatedAndFlushed ? 1 : 0;
    const int incrementMaybe = progress >= kStoredAndFlushed ? 1 : 0;
    const int releaseSure = progress >= kReleasesFlushed ? 1 : 0;
    const int releaseMaybe = progress >= kDuplicatedAndFlushed ? 1 : 0;
    const std::vector<int> released = {2, 1, 0, 0};
    const std::vector<int> duplicated = {1, 1, 0, 0};
    for (size_t i = 0; i < ids.size(); ++i) {
      const int lowest = 1 + duplicated[i] * incrementSure - released[i] * releaseMaybe;
      const int highest = 1 + duplicated[i] * incrementMaybe - released[i] * releaseSure;
      const bool present = errors[i] == QorDataStructs::QorNoError;
      const int count = present ? int32_t{raw[i].RefCount} : 0;
      EXPECT_TRUE(errors[i] == QorDataStructs::QorNoError || errors[i] == QorDataStructs::QorNoRecord ||
                  errors[i] == QorDataStructs::QorDatastoreDoesNotExist)
          << "record " << i << " read failed with " << errors[i];
      EXPECT_TRUE(lowest <= count && count <= highest)
          << "record " << i << " count " << count << " outside [" << lowest << ", " << highest << "], progress "
          << progress;
      // A record at 0 is compacted away by now.
      EXPECT_FALSE(present && count == 0) << "record " << i << " left at count 0";
    }
    const auto logs = directory_.Root() / "ref-count-logs";
    size_t leftovers = 0;
    if (std::filesystem::exists(logs)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
        leftovers += entry.is_regular_file() && !QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path());
      }
    }
    EXPECT_EQ(leftovers, 0u) << "ref-count log files left";
  }

 private:
  std::filesystem::path ProgressPath() const { return directory_.Root() / "progress"; }
  std::filesystem::path IdsPath() const { return directory_.Root() / "ids.bin"; }

  void Workload(const std::string& configuration) {
    QorApi::IStorageApi* server = nullptr;
    if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
    std::ofstream progress(ProgressPath(), std::ios::app);
    auto done = [&](int step) { progress << step << '\n' << std::flush; };
    QorDataStructs::WriteSessionStats statistics;

    const ProcessedBatch stored = MakeProcessedRecords(QorServerTest::Variants(1, 4), kMatrixRecordSize);
    const std::vector<QorRecordId> ids = Write(*server, MatrixSession(1), stored);
    if (ids.size() != 4) _exit(4);
    {
      std::ofstream out(IdsPath(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    }
    if (server->Flush(MatrixSession(1), statistics, 1) != 0) _exit(5);
    done(kStoredAndFlushed);

    const ProcessedBatch again = MakeProcessedRecords(QorServerTest::Variants(1, 2), kMatrixRecordSize);
    const std::vector<QorRecordId> found = Write(*server, MatrixSession(2), again);
    if (found.size() != 2 || found[0] != ids[0] || found[1] != ids[1]) _exit(6);
    if (server->Flush(MatrixSession(2), statistics, 1) != 0) _exit(7);
    done(kDuplicatedAndFlushed);

    std::vector<QorErrorCodes> errors;
    const std::vector<QorRecordId> first = {ids[0], ids[1]};
    if (server->DeleteRecords(first.data(), first.size(), MatrixSession(3), errors) != 0) _exit(8);
    if (server->DeleteRecords(ids.data(), 1, MatrixSession(3), errors) != 0) _exit(9);
    done(kReleased);
    if (server->Flush(MatrixSession(3), statistics, 1) != 0) _exit(10);
    done(kReleasesFlushed);

    if (mode_ == CountingMode::Deferred && server->ForceCompaction() != 0) _exit(11);
    done(kCompacted);
    // The shutdown's own paths (leftover logs, stop) count as well.
    if (StopServer(server) != 0) _exit(12);
  }

  static std::vector<QorRecordId> Write(QorApi::IStorageApi& server, const QorRemoteCommon::WriteSession& session,
                                        const ProcessedBatch& batch) {
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> errors;
    const uint64_t code =
        server.WriteRawRecords(session, batch.Data.data(), batch.Metadata.data(), nullptr, ids, batch.Count(),
                               static_cast<uint32_t>(batch.Data.size()), 1, errors, kMatrixRecordSize);
    if (code != 0) _exit(13);
    return ids;
  }

  int Progress() const {
    std::ifstream in(ProgressPath());
    int step = 0;
    int last = 0;
    while (in >> step) last = step;
    return last;
  }

  std::vector<QorRecordId> Ids() const {
    std::ifstream in(IdsPath(), std::ios::binary);
    if (!in) return {};
    std::vector<QorRecordId> ids(4);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    if (!in.good()) return {};
    return ids;
  }

  const CountingMode mode_;
  ServerDirectory directory_;
};

std::map<uint32_t, uint64_t> ReadHits(const std::filesystem::path& path) {
  std::map<uint32_t, uint64_t> hits;
  std::ifstream in(path);
  uint32_t point = 0;
  uint64_t count = 0;
  while (in >> point >> count) hits[point] = count;
  return hits;
}

std::vector<uint64_t> HitsToRun(uint64_t total) {
  std::set<uint64_t> hits;
  if (total == 0) return {};
  hits.insert(1);
  hits.insert(total);
  const char* full = std::getenv("QOR_CRASH_MATRIX_FULL");
  if (full != nullptr && std::string(full) == "1") {
    for (uint64_t hit = 2; hit <= std::min<uint64_t>(total, 20); ++hit) hits.insert(hit);
  }
  return {hits.begin(), hits.end()};
}

// One mode and one group of points; the groups run as tests of their own, so
// that CTest spreads them over the cores.
struct MatrixCase {
  CountingMode Mode;
  // The ref-count log service's own points (logs mode only), else those of
  // compaction and of leftover processing at start.
  bool LogServicePoints;
};

void PrintTo(const MatrixCase& matrixCase, std::ostream* out) {
  *out << ModeName(matrixCase.Mode) << (matrixCase.LogServicePoints ? " log service points" : " compaction points");
}

class CrashPointMatrixTest : public testing::TestWithParam<MatrixCase> {};

TEST_P(CrashPointMatrixTest, CountsAreExactAfterAKillAtEveryPoint) {
  const CountingMode mode = GetParam().Mode;
  QorTest::TempDirectory scratch;
  const auto hitsFile = scratch.Path() / "hits";
  std::map<uint32_t, uint64_t> hits;
  {
    // A run without a kill: how often each point is passed, and the counts
    // of a clean run.
    MatrixRun run(mode);
    const QorTest::ChildResult child = run.RunChild({}, hitsFile.string());
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, 0);
    run.Check("no kill");
    hits = ReadHits(hitsFile);
  }
  size_t killed = 0;
  for (uint32_t point : kMatrixPoints) {
    if ((kCompactionPoints.count(point) == 0) != GetParam().LogServicePoints) continue;
    for (uint64_t hit : HitsToRun(hits[point])) {
      MatrixRun run(mode);
      const uint64_t armed = GetCrashPointHitCount(point) + hit;
      const QorTest::ChildResult child =
          run.RunChild({"QOR_CRASH_POINT=" + std::to_string(point) + ":" + std::to_string(armed)});
      std::ostringstream what;
      what << ModeName(mode) << " point " << point << " hit " << hit << " of " << hits[point];
      ASSERT_TRUE(child.exited) << what.str() << ": killed by signal " << child.signal;
      // Threads may pass a point fewer times in one run than in another: a
      // run whose point never fired is still checked.
      ASSERT_TRUE(child.exitCode == QorCrashPointExitCode || child.exitCode == 0)
          << what.str() << ": exit code " << child.exitCode;
      killed += child.exitCode == QorCrashPointExitCode ? 1 : 0;
      run.Check(what.str());
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(killed, 0u);
  std::ostringstream summary;
  for (const auto& [point, count] : hits) summary << point << ":" << count << " ";
  std::cout << ModeName(mode) << ": " << killed << " kills; hits per point " << summary.str() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashPointMatrixTest,
                         testing::Values(MatrixCase{CountingMode::Inline, false}, MatrixCase{CountingMode::Deferred, false},
                                         MatrixCase{CountingMode::Logs, false}, MatrixCase{CountingMode::Logs, true}),
                         [](const testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(ModeName(info.param.Mode)) +
                                  (info.param.LogServicePoints ? "_LogService" : "_Compaction");
                         });

// --- Deleting a deduped file ------------------------------------------------

using QorDataStructs::CallerInfo;
using QorDataStructs::ChunkDescriptor;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;

constexpr uint32_t kDeletionBlock = 1000;
// Room for one stored record: its processed form is a little larger.
constexpr uint32_t kDeletionReadSize = kDeletionBlock + 4096;
// The deleted file: 4,200 positions over 2,100 records, each named twice, in
// two release batches; small datastores spread them over several.
constexpr uint32_t kDeletedPositions = 4200;
constexpr uint32_t kDeletedRecords = 2100;
constexpr uint32_t kDeletedWriteBatch = 700;
constexpr uint32_t kDeletionFirstVariant = 20000;
// The kept file names two records of the deleted one and one of its own.
const std::vector<uint32_t> kKeptVariants = {kDeletionFirstVariant, kDeletionFirstVariant + 1999, 29999};

// Every point a deletion could reach: those of the reference counts and
// compaction, and the release journal's.
const std::vector<uint32_t> kDeletionCandidates = {22, 23, 24, 25, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,
                                                   36, 37, 38, 41, 120, 121, 122, 123, 124, 125, 140, 141, 142, 143};

// The steps of the deletion run; the child appends each one's number to the
// progress file once the call returned.
enum DeletionStep : int {
  kDeleteAnswered = 1,     // DeleteDedupedFiles answered 0
  kDeletionCompacted = 2,  // ForceCompaction returned
};

CallerInfo DeletionCaller() {
  return CallerInfo::Local(QorDataStructs::Uuid{{0xC7, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
}

QorRemoteCommon::WriteSession DeletionSession() {
  return QorRemoteCommon::WriteSession::Local(DeletionCaller().CallerId);
}

std::vector<uint32_t> DeletedVariants() {
  std::vector<uint32_t> variants(kDeletedPositions);
  for (uint32_t i = 0; i < kDeletedPositions; ++i) variants[i] = kDeletionFirstVariant + i % kDeletedRecords;
  return variants;
}

std::vector<QorDataStructs::DedupedFileName> DeletionNames(const std::string& name) {
  std::vector<QorDataStructs::DedupedFileName> names(1);
  std::memcpy(names[0].data(), name.data(), name.size());
  return names;
}

// Writes `batch` into `file` from position `first` on, `perWrite` records a
// call; false when a call failed.
bool DeletionWrite(QorApi::IStorageApi& server, const DedupedFileHandle& file,
                   const QorServerTest::ProcessedBatch& batch, uint32_t perWrite) {
  size_t offset = 0;
  for (uint64_t first = 0; first < batch.Count(); first += perWrite) {
    const uint64_t count = std::min<uint64_t>(perWrite, batch.Count() - first);
    size_t bytes = 0;
    for (uint64_t i = first; i < first + count; ++i) bytes += batch.Metadata[i].DataSize;
    const ChunkDescriptor chunk{first, count, 0, 0};
    std::vector<QorErrorCodes> errors;
    if (server.WriteRawDataInDedupedFile(DeletionSession(), batch.Data.data() + offset, nullptr,
                                         batch.Metadata.data() + first, count, first + 1, file, 1, &chunk,
                                         static_cast<uint32_t>(bytes), 1, errors, kDeletionBlock, nullptr) != 0) {
      return false;
    }
    for (const QorErrorCodes code : errors) {
      if (code != QorDataStructs::QorNoError && code != QorDataStructs::QorRecordInPendingCache) return false;
    }
    offset += bytes;
  }
  return true;
}

// The deletion workload over one server directory: the files are written
// once (Prepare, in a child that stops its server cleanly) and kept as a
// snapshot; every run starts from that snapshot, in the same place, so that
// every path the server stored stays valid.
class DeletionRun {
 public:
  DeletionRun()
      : directory_([](QorMisc::XmlServiceConfiguration& configuration) {
          SmallServer(configuration);
          configuration.SetDatastoreMaxSize(1u << 20);
        }) {}

  // Writes both files and the records' ids, and keeps the directory.
  void Prepare() {
    const std::string configuration = directory_.ConfigurationPath().string();
    const QorTest::ChildResult child = QorTest::RunInChild([&] {
      alarm(120);
      QorApi::IStorageApi* server = nullptr;
      if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
      const CallerInfo caller = DeletionCaller();
      const QorRemoteCommon::WriteSession session = DeletionSession();
      if (server->CreateDirectoryA(session, "bk") != 0) _exit(4);
      const auto deleted = QorServerTest::MakeProcessedRecords(DeletedVariants(), kDeletionBlock);
      DedupedFileHandle f1{};
      if (server->CreateDedupedFile(
              "bk/f1", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kDeletionBlock, 0, kDeletedPositions),
              caller, f1) != 0 ||
          !DeletionWrite(*server, f1, deleted, kDeletedWriteBatch) || server->CloseDedupedFile(f1, session) != 0) {
        _exit(5);
      }
      const auto kept = QorServerTest::MakeProcessedRecords(kKeptVariants, kDeletionBlock);
      DedupedFileHandle f2{};
      if (server->CreateDedupedFile(
              "bk/f2", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, kDeletionBlock, 0, kKeptVariants.size()),
              caller, f2) != 0 ||
          !DeletionWrite(*server, f2, kept, 10) || server->FlushDedupedFile(f2, session) != 0) {
        _exit(6);
      }
      // The records' ids: the deleted file's, then the kept file's own.
      std::vector<QorDataStructs::QorRecordKey> keys(deleted.Keys.begin(), deleted.Keys.begin() + kDeletedRecords);
      keys.push_back(kept.Keys.back());
      std::vector<QorRecordId> ids;
      std::vector<QorErrorCodes> errors;
      if (server->MatchKeys(keys.data(), ids, keys.size(), session, errors) != 0 || ids.size() != keys.size()) _exit(7);
      std::ofstream out(IdsPath(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(ids.data()),
                static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
      out.close();
      if (StopServer(server) != 0) _exit(8);
      _exit(0);
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, 0);
    std::filesystem::copy(directory_.Root(), snapshot_.Path() / "root", std::filesystem::copy_options::recursive);
  }

  // The directory as Prepare left it.
  void Restore() {
    for (const auto& entry : std::filesystem::directory_iterator(directory_.Root())) {
      std::filesystem::remove_all(entry.path());
    }
    std::filesystem::copy(snapshot_.Path() / "root", directory_.Root(), std::filesystem::copy_options::recursive);
  }

  // The deletion in a child process. With `point`, the child arms it right
  // before the deletion, to die at its `hit`-th hit from there on; a run
  // without a point writes the hits of every candidate during the deletion
  // to `hitsFile`.
  QorTest::ChildResult RunChild(uint32_t point, uint64_t hit, const std::string& hitsFile = {}) {
    const std::string configuration = directory_.ConfigurationPath().string();
    return QorTest::RunInChild([&] {
      alarm(120);
      QorApi::IStorageApi* server = nullptr;
      if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
      std::ofstream progress(ProgressPath(), std::ios::app);
      auto done = [&](int step) { progress << step << '\n' << std::flush; };
      std::map<uint32_t, uint64_t> before;
      for (uint32_t candidate : kDeletionCandidates) before[candidate] = GetCrashPointHitCount(candidate);
      if (point != 0) {
        const std::string armed = std::to_string(point) + ":" + std::to_string(before[point] + hit);
        setenv("QOR_CRASH_POINT", armed.c_str(), 1);
        ReloadCrashPointsFromEnvironment();
      }
      std::vector<QorErrorCodes> errors;
      if (server->DeleteDedupedFiles(DeletionSession(), DeletionNames("bk/f1"), errors) != 0 || errors.size() != 1 ||
          errors[0] != QorDataStructs::QorNoError) {
        _exit(8);
      }
      done(kDeleteAnswered);
      if (server->ForceCompaction() != 0) _exit(9);
      done(kDeletionCompacted);
      if (!hitsFile.empty()) {
        std::ofstream out(hitsFile);
        for (uint32_t candidate : kDeletionCandidates) {
          out << candidate << ' ' << GetCrashPointHitCount(candidate) - before[candidate] << '\n';
        }
      }
      _exit(0);
    });
  }

  // Restarts the server, compacts, and checks the kept file and the counts.
  void Check(const std::string& what) {
    SCOPED_TRACE(what);
    const int progress = Progress();
    const std::vector<QorRecordId> ids = Ids();
    ASSERT_EQ(ids.size(), kDeletedRecords + 1u);
    QorServerTest::RunningServer restarted(directory_);
    ASSERT_TRUE(restarted.Started());
    ASSERT_EQ(restarted->ForceCompaction(), 0u);
    const CallerInfo caller = DeletionCaller();
    const QorRemoteCommon::WriteSession session = DeletionSession();

    // The deleted file is either still there (the kill came before it was
    // marked) or gone for good, never half.
    DedupedFileInfo info;
    const bool stillThere = restarted->OpenDedupedFile("bk/f1", caller, info, 2) == 0;
    if (stillThere) {
      EXPECT_LT(progress, kDeleteAnswered) << "an answered deletion left the file";
      EXPECT_EQ(restarted->CloseDedupedFile({static_cast<uint64_t>(info.Handle), info.Mode}, session), 0u);
    }

    // The kept file reads every block as written.
    ASSERT_EQ(restarted->OpenDedupedFile("bk/f2", caller, info, 2), 0u);
    const auto kept = QorServerTest::MakeProcessedRecords(kKeptVariants, kDeletionBlock);
    std::vector<uint8_t> buffer(kKeptVariants.size() * size_t{kDeletionReadSize});
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    uint64_t bytes = 0;
    const ChunkDescriptor all{0, kKeptVariants.size(), 0, 0};
    const DedupedFileHandle keptFile{static_cast<uint64_t>(info.Handle), info.Mode};
    ASSERT_EQ(restarted->ReadRawDataInDedupedFile(session, kDeletionReadSize, kKeptVariants.size(), metadata,
                                                  buffer.data(), bytes, keptFile, 1, &all, errors),
              0u);
    ASSERT_EQ(errors, std::vector<QorErrorCodes>(kKeptVariants.size(), QorDataStructs::QorNoError));
    size_t offset = 0;
    for (size_t i = 0; i < kKeptVariants.size(); ++i) {
      const std::vector<uint8_t> expected = kept.StoredRecord(i);
      ASSERT_EQ(uint32_t{metadata[i].DataSize}, expected.size()) << "position " << i;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "position " << i;
      offset += metadata[i].DataSize;
    }
    EXPECT_EQ(restarted->CloseDedupedFile(keptFile, session), 0u);

    // Every count is the positions naming the record; the deleted file's own
    // records are gone with it.
    std::vector<QorDataStructs::QorRecordRawMetadata> raw;
    ASSERT_EQ(restarted->ReadMetadata(ids.data(), raw, ids.size(), session, errors), 0u);
    ASSERT_EQ(errors.size(), ids.size());
    size_t wrong = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool shared = i == 0 || i == 1999 || i == kDeletedRecords;
      const int expected = (stillThere && i < kDeletedRecords ? 2 : 0) + (shared ? 1 : 0);
      const bool present = errors[i] == QorDataStructs::QorNoError;
      const int count = present ? int32_t{raw[i].RefCount} : 0;
      if (expected == 0) {
        if (present ||
            !(errors[i] == QorDataStructs::QorNoRecord || errors[i] == QorDataStructs::QorDatastoreDoesNotExist)) {
          ADD_FAILURE() << "record " << i << " of the deleted file is left: code " << errors[i] << " count " << count;
          if (++wrong > 5) return;
        }
        continue;
      }
      if (!present || count != expected) {
        ADD_FAILURE() << "record " << i << " count " << count << " (code " << errors[i] << "), expected " << expected;
        if (++wrong > 5) return;
      }
    }
    // No release journal outlives its deletion (the server's lock file on
    // the location stays there).
    const auto folder = directory_.Root() / "deduped-files" / ".stortmp";
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(QorMisc::Filesystem::DataFolderLock::IsLockFile(entry.path()))
            << "left in the deletion folder: " << entry.path();
      }
    }
  }

 private:
  std::filesystem::path ProgressPath() const { return directory_.Root() / "progress"; }
  std::filesystem::path IdsPath() const { return directory_.Root() / "ids.bin"; }

  int Progress() const {
    std::ifstream in(ProgressPath());
    int step = 0;
    int last = 0;
    while (in >> step) last = step;
    return last;
  }

  std::vector<QorRecordId> Ids() const {
    std::ifstream in(IdsPath(), std::ios::binary);
    if (!in) return {};
    std::vector<QorRecordId> ids(kDeletedRecords + 1);
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QorRecordId)));
    if (!in.good()) return {};
    return ids;
  }

  ServerDirectory directory_;
  QorTest::TempDirectory snapshot_;
};

TEST(CrashPointMatrixTest, ADeletedDedupedFileReleasesItsRecordsOnceAfterAKillAtEveryPoint) {
  QorTest::TempDirectory scratch;
  const auto hitsFile = scratch.Path() / "hits";
  DeletionRun run;
  run.Prepare();
  if (HasFatalFailure()) return;
  std::map<uint32_t, uint64_t> hits;
  {
    const QorTest::ChildResult child = run.RunChild(0, 0, hitsFile.string());
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.exitCode, 0);
    run.Check("no kill");
    hits = ReadHits(hitsFile);
  }
  size_t killed = 0;
  std::ostringstream summary;
  for (const auto& [point, count] : hits) {
    if (count == 0) continue;
    summary << point << ":" << count << " ";
    for (uint64_t hit : HitsToRun(count)) {
      run.Restore();
      const QorTest::ChildResult child = run.RunChild(point, hit);
      std::ostringstream what;
      what << "deduped-file deletion point " << point << " hit " << hit << " of " << count;
      ASSERT_TRUE(child.exited) << what.str() << ": killed by signal " << child.signal;
      ASSERT_TRUE(child.exitCode == QorCrashPointExitCode || child.exitCode == 0)
          << what.str() << ": exit code " << child.exitCode;
      killed += child.exitCode == QorCrashPointExitCode ? 1 : 0;
      run.Check(what.str());
      if (HasFatalFailure()) return;
    }
  }
  // The release journal's own points are among those reached.
  for (const uint32_t point : {140u, 141u, 142u, 143u}) EXPECT_GT(hits[point], 0u) << point;
  EXPECT_GT(killed, 0u);
  std::cout << "deduped-file deletion: " << killed << " kills; hits per point " << summary.str() << std::endl;
}

// The reported case: bk/f1 (A, B, A, C, D) closed, bk/f2 (A, E) flushed, bk/f1
// deleted and a compaction killed at crash point 26; after the restart bk/f2
// still reads A.
TEST(CrashPointMatrixTest, AKillInTheCompactionAfterADeletionKeepsTheRecordsAnotherFileShares) {
  ServerDirectory directory;
  const std::string configuration = directory.ConfigurationPath().string();
  const std::vector<uint32_t> first = {1, 2, 1, 3, 4};
  const std::vector<uint32_t> second = {1, 5};
  const QorTest::ChildResult child = QorTest::RunInChild(
      [&] {
        ReloadCrashPointsFromEnvironment();
        alarm(120);
        QorApi::IStorageApi* server = nullptr;
        if (StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &server) != 0) _exit(3);
        const CallerInfo caller = DeletionCaller();
        const QorRemoteCommon::WriteSession session = DeletionSession();
        if (server->CreateDirectoryA(session, "bk") != 0) _exit(4);
        DedupedFileHandle f1{};
        if (server->CreateDedupedFile("bk/f1", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 1000, 0, 5), caller,
                                      f1) != 0 ||
            !DeletionWrite(*server, f1, QorServerTest::MakeProcessedRecords(first, 1000), 5) ||
            server->CloseDedupedFile(f1, session) != 0) {
          _exit(5);
        }
        DedupedFileHandle f2{};
        if (server->CreateDedupedFile("bk/f2", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 1000, 0, 2), caller,
                                      f2) != 0 ||
            !DeletionWrite(*server, f2, QorServerTest::MakeProcessedRecords(second, 1000), 2) ||
            server->FlushDedupedFile(f2, session) != 0) {
          _exit(6);
        }
        std::vector<QorErrorCodes> errors;
        if (server->DeleteDedupedFiles(session, DeletionNames("bk/f1"), errors) != 0) _exit(7);
        server->ForceCompaction();
        _exit(0);
      },
      // The child's first hit of 26 (the parent's hits are counted on in it).
      {"QOR_CRASH_POINT=26:" + std::to_string(GetCrashPointHitCount(26) + 1)});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, QorCrashPointExitCode) << "the compaction was not killed";

  QorServerTest::RunningServer restarted(directory);
  ASSERT_TRUE(restarted.Started());
  ASSERT_EQ(restarted->ForceCompaction(), 0u);
  const CallerInfo caller = DeletionCaller();
  DedupedFileInfo info;
  ASSERT_EQ(restarted->OpenDedupedFile("bk/f2", caller, info, 2), 0u);
  const DedupedFileHandle file{static_cast<uint64_t>(info.Handle), info.Mode};
  const auto expected = QorServerTest::MakeProcessedRecords(second, 1000);
  std::vector<uint8_t> buffer(2 * size_t{kDeletionReadSize});
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  const ChunkDescriptor both{0, 2, 0, 0};
  ASSERT_EQ(restarted->ReadRawDataInDedupedFile(DeletionSession(), kDeletionReadSize, 2, metadata, buffer.data(), bytes,
                                                file, 1, &both, errors),
            0u);
  ASSERT_EQ(errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
  const std::vector<uint8_t> a = expected.StoredRecord(0);
  ASSERT_EQ(uint32_t{metadata[0].DataSize}, a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin()));
  const std::vector<uint8_t> e = expected.StoredRecord(1);
  ASSERT_EQ(uint32_t{metadata[1].DataSize}, e.size());
  EXPECT_TRUE(std::equal(e.begin(), e.end(), buffer.begin() + static_cast<std::ptrdiff_t>(a.size())));
}

}  // namespace CrashPointMatrixTestNames
