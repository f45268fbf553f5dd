// qor_record_bench: the raw-record path of an in-process storage server,
// measured end to end and set against the machine's own limits. See
// RecordBenchOptions.cpp for the command line and RunReport.h for the units.
//
// For every sessions x batch configuration the run starts a fresh server in a
// fresh directory, ingests the block set with precomputed keys, measures what
// the datastores hold, ingests it again (all duplicates) and reads every
// record back; a second fresh server then ingests with keys computed in the
// session threads. File-system caches are synced (not dropped) between
// phases so that one phase's write-back does not land in the next one's time.
//
// Before the first measured configuration an unmeasured warm-up writes and
// reads part of the data on a throwaway server with the most sessions and the
// largest batch: a process's first server pays for loading the plug-in and
// for the allocator's first touches of large buffers (a few times the cost of
// a later ingest), which a long-running server does not.
//
// Exit status: 0 when every phase ran without a failed call or a byte
// mismatch, whatever the speed; 1 when a run failed; 2 for a bad command line.

#include "bench/record/BlockSet.h"
#include "bench/record/ClientKeyCalculator.h"
#include "bench/record/InProcessServer.h"
#include "bench/record/MachineFacts.h"
#include "bench/record/MachineRates.h"
#include "bench/record/PhaseProbe.h"
#include "bench/record/RecordBenchOptions.h"
#include "bench/record/RecordSessions.h"
#include "bench/record/RunReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

using QorBench::BlockSet;
using QorBench::KeySource;
using QorBench::PhaseProbe;
using QorBench::PhaseUsage;

constexpr uint8_t kIngestTag = 1;
constexpr uint8_t kReingestTag = 2;
constexpr uint8_t kReadTag = 3;
constexpr uint8_t kHashingIngestTag = 4;
constexpr uint8_t kWarmUpTag = 5;
constexpr uint64_t kWarmUpMib = 64;

// Writes back what earlier phases left dirty on the file system under test.
void SettleFileSystem(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

template <typename Phase>
PhaseUsage Measure(const std::filesystem::path& directory, Phase&& phase) {
  SettleFileSystem(directory);
  PhaseProbe probe;
  probe.Start();
  phase();
  return probe.Stop();
}

std::filesystem::path MakeRunDirectory(const std::filesystem::path& parent) {
  std::filesystem::create_directories(parent);
  std::string pattern = (parent / "qor-record-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory in " + parent.string());
  }
  return std::filesystem::absolute(pattern);
}

void WarmUp(const std::filesystem::path& runDirectory, const BlockSet& blocks,
            const QorBench::ClientKeyCalculator& keys, uint32_t sessions, uint32_t batch) {
  const auto directory = runDirectory / "warm-up";
  QorBench::InProcessServer server(directory);
  QorBench::RecordSessions clients(server.Api(), blocks, keys, sessions, batch,
                                   kWarmUpMib * 1024 * 1024 / BlockSet::kRecordSize);
  std::vector<QorDataStructs::QorRecordId> ids;
  clients.Ingest(KeySource::Precomputed, kWarmUpTag, &ids);
  clients.ReadBack(ids, kWarmUpTag);
  server.Stop();
  std::filesystem::remove_all(directory);
}

QorBench::ConfigurationResult RunConfiguration(const std::filesystem::path& runDirectory, const BlockSet& blocks,
                                               const QorBench::ClientKeyCalculator& keys, uint32_t sessions,
                                               uint32_t batch) {
  QorBench::ConfigurationResult result;
  result.Sessions = sessions;
  result.Batch = batch;
  // Appended piece by piece: GCC 12 warns (-Wrestrict, a false positive) on
  // the same text built with operator+ from a literal.
  std::string name = "s";
  name.append(std::to_string(sessions)).append("-b").append(std::to_string(batch));
  {
    const auto directory = runDirectory / (name + "-precomputed");
    QorBench::InProcessServer server(directory);
    QorBench::RecordSessions clients(server.Api(), blocks, keys, sessions, batch);
    std::vector<QorDataStructs::QorRecordId> ids;
    result.Ingest = Measure(runDirectory, [&] { clients.Ingest(KeySource::Precomputed, kIngestTag, &ids); });
    result.StoredBytes = server.DatastoreBytes();
    result.Reingest = Measure(runDirectory, [&] { clients.Ingest(KeySource::Precomputed, kReingestTag, nullptr); });
    result.Read = Measure(runDirectory, [&] { clients.ReadBack(ids, kReadTag); });
    server.Stop();
    std::filesystem::remove_all(directory);
  }
  {
    const auto directory = runDirectory / (name + "-hashing");
    QorBench::InProcessServer server(directory);
    QorBench::RecordSessions clients(server.Api(), blocks, keys, sessions, batch);
    result.IngestHashing =
        Measure(runDirectory, [&] { clients.Ingest(KeySource::HashedInSession, kHashingIngestTag, nullptr); });
    server.Stop();
    std::filesystem::remove_all(directory);
  }
  return result;
}

int Run(const QorBench::RecordBenchOptions& options) {
  QorBench::ClientKeyCalculator keys;
  std::cerr << "generating " << options.Mib << " MiB of records (seed " << options.Seed << ")\n";
  const BlockSet blocks(options.Mib, options.Seed, keys);

  if (!options.DumpDirectory.empty()) {
    std::filesystem::create_directories(options.DumpDirectory);
    if (options.Dump != QorBench::DumpLayout::Files) blocks.DumpAsOneFile(options.DumpDirectory / "blocks.bin");
    if (options.Dump != QorBench::DumpLayout::OneFile) blocks.DumpAsFiles(options.DumpDirectory / "files");
    std::cerr << "wrote " << blocks.RecordCount() << " records to " << options.DumpDirectory.string() << "\n";
    return 0;
  }

  QorBench::RunReport report;
  report.Directory = MakeRunDirectory(options.Directory);
  report.Machine = QorBench::DescribeMachine(report.Directory);
  report.LogicalBytes = blocks.LogicalBytes();
  report.Records = blocks.RecordCount();
  report.DistinctRecords = blocks.DistinctCount();
  report.Seed = options.Seed;
  bool keep = options.Keep;
  try {
    std::cerr << "measuring the file system's sequential write rate and MD5 on one core\n";
    report.RateMib = options.ProbeMib != 0 ? options.ProbeMib : std::min<uint64_t>(options.Mib, 512);
    const auto probe = [&] {
      SettleFileSystem(report.Directory);
      report.WriteProbesMBps.push_back(QorBench::MeasureSequentialWriteMBps(report.Directory, report.RateMib, blocks));
    };
    probe();
    report.Md5Mib = std::min<uint64_t>(options.Mib, 512);
    report.Md5MBpsOneCore = QorBench::MeasureMd5MBpsOneCore(report.Md5Mib, blocks);
    report.WarmUpMib = std::min(options.Mib, kWarmUpMib);
    std::cerr << "warming up (" << report.WarmUpMib << " MiB, unmeasured)\n";
    WarmUp(report.Directory, blocks, keys, *std::max_element(options.Sessions.begin(), options.Sessions.end()),
           *std::max_element(options.Batches.begin(), options.Batches.end()));
    for (const uint32_t sessions : options.Sessions) {
      for (const uint32_t batch : options.Batches) {
        std::cerr << "sessions " << sessions << ", batches of " << batch << "\n";
        report.Configurations.push_back(RunConfiguration(report.Directory, blocks, keys, sessions, batch));
        // The neighbours' load moves the disk's rate from minute to minute:
        // each configuration is set against the probes on either side of it.
        probe();
      }
    }
  } catch (const std::exception& e) {
    report.Failure = e.what();
    keep = true;
  }
  report.SummariseProbes();
  report.PrintMarkdown(std::cout);
  std::cout.flush();
  if (!options.ResultsPath.empty()) report.WriteResults(options.ResultsPath);
  if (keep) {
    std::cerr << "kept " << report.Directory.string() << "\n";
  } else {
    std::filesystem::remove_all(report.Directory);
  }
  return report.Failure.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QorBench::RecordBenchOptions options;
  try {
    options = QorBench::ParseRecordBenchOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n" << QorBench::RecordBenchUsage();
    return 2;
  }
  if (options.ShowHelp) {
    std::cout << QorBench::RecordBenchUsage();
    return 0;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "qor_record_bench: " << e.what() << "\n";
    return 1;
  }
}
