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

#include "platform/crash/CrashPoints.h"
#include "server/api/tests/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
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
      for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) leftovers += entry.is_regular_file();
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

}  // namespace CrashPointMatrixTestNames
