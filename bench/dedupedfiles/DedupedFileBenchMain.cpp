// qor_dedupedfile_bench: the record rates of a format-1 deduped file and of
// a cumulative (format-3) deduped file against those of the raw-record path
// on the same records, batches and machine.
//
//   qor_dedupedfile_bench [--mib N] [--batch N] [--seed N] [--dir PATH]
//
// The block set (N MiB of 64 KiB records, half of them duplicates) is
// written with WriteRawRecords by one session and read back with
// ReadRawRecords on a fresh server, and written into one format-1 deduped
// file (a key match and a write per batch, so duplicates of earlier batches
// are not sent again) and read back by position on another fresh server.
// The cumulative file takes the same transactions at byte offsets on block
// edges, then the same bytes half a record off the edges into a second file
// (each batch patches the block the one before ended in). After an
// unmeasured warm-up each path runs twice, in the order raw, format 1,
// cumulative, cumulative, format 1, raw. Every read compares the bytes.
// Prints the mean rates in MiB/s of logical data, the format-1 file's share
// of each raw rate and the cumulative file's share of the format-1 rates.
//
// Exit status: 0 when every phase ran cleanly, whatever the speed; 1 on a
// failure; 2 for a bad command line.

#include "bench/common/BenchCommandLine.h"
#include "bench/dedupedfiles/DedupedFileSession.h"
#include "bench/record/BlockSet.h"
#include "bench/record/ClientKeyCalculator.h"
#include "bench/record/InProcessServer.h"
#include "bench/record/RecordSessions.h"
#include "server/api/server/QorServer.h"
#include "server/api/server/ServiceContext.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

namespace {

struct DedupedBenchOptions {
  uint64_t Mib = 512;
  uint32_t Batch = 256;
  uint64_t Seed = 1;
  std::filesystem::path Directory = std::filesystem::temp_directory_path();
};

DedupedBenchOptions DedupedBenchParse(int argc, char** argv) {
  namespace po = boost::program_options;
  po::options_description description;
  for (const char* name : {"mib", "batch", "seed", "dir"}) description.add_options()(name, po::value<std::string>());
  const po::variables_map values =
      QorBench::ParseBenchCommandLine(description, std::vector<std::string>(argv + 1, argv + argc));
  DedupedBenchOptions options;
  const auto number = [&](const char* name) {
    return QorBench::BenchWholeNumber(std::string("--") + name, values[name].as<std::string>(), 1, 1u << 20);
  };
  // Two MiB at least: half of the records are duplicates of the other half.
  if (values.count("mib") != 0) options.Mib = std::max<uint64_t>(2, number("mib"));
  if (values.count("batch") != 0) options.Batch = static_cast<uint32_t>(number("batch"));
  if (values.count("seed") != 0) options.Seed = number("seed");
  if (values.count("dir") != 0) options.Directory = values["dir"].as<std::string>();
  return options;
}

// Writes back what earlier phases left dirty, so that it does not land in
// the next phase's time.
void DedupedBenchSettle(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

template <typename Phase>
double DedupedBenchMibPerSecond(const std::filesystem::path& directory, uint64_t mib, Phase&& phase) {
  DedupedBenchSettle(directory);
  const auto start = std::chrono::steady_clock::now();
  phase();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(mib) / seconds.count();
}

int DedupedBenchRun(const DedupedBenchOptions& options) {
  QorBench::ClientKeyCalculator keys;
  std::cerr << "generating " << options.Mib << " MiB of records (seed " << options.Seed << ")\n";
  const QorBench::BlockSet blocks(options.Mib, options.Seed, keys);
  std::filesystem::create_directories(options.Directory);
  std::string pattern = (options.Directory / "qor-dedupedfile-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + pattern);
  const std::filesystem::path run = std::filesystem::absolute(pattern);
  const uint64_t mib = blocks.LogicalBytes() >> 20;

  {
    // Unmeasured: a process's first server pays for loading the plug-in and
    // for the allocator's first touches of large buffers.
    std::cerr << "warming up (unmeasured)\n";
    QorBench::InProcessServer server(run / "warm-up");
    QorBench::RecordSessions clients(server.Api(), blocks, keys, 1, options.Batch,
                                     std::min<uint64_t>(blocks.RecordCount(), 1024));
    std::vector<QorDataStructs::QorRecordId> ids;
    clients.Ingest(QorBench::KeySource::Precomputed, 9, &ids);
    clients.ReadBack(ids, 10);
    server.Stop();
  }
  std::filesystem::remove_all(run / "warm-up");

  // Each path runs twice, in the order raw, deduped, deduped, raw: whatever
  // a phase leaves the machine (caches, writeback, the allocator) falls on
  // both paths alike.
  auto runRaw = [&](const std::filesystem::path& directory) {
    QorBench::InProcessServer server(directory);
    QorBench::RecordSessions clients(server.Api(), blocks, keys, 1, options.Batch);
    std::vector<QorDataStructs::QorRecordId> ids;
    const double write =
        DedupedBenchMibPerSecond(run, mib, [&] { clients.Ingest(QorBench::KeySource::Precomputed, 1, &ids); });
    const double read = DedupedBenchMibPerSecond(run, mib, [&] { clients.ReadBack(ids, 2); });
    server.Stop();
    std::filesystem::remove_all(directory);
    return std::pair{write, read};
  };
  auto runDeduped = [&](const std::filesystem::path& directory, uint32_t format, bool unaligned) {
    QorBench::InProcessServer server(directory);
    auto& services = dynamic_cast<QorServer::QorServer&>(server.Api()).GetServices();
    if (!services.DedupedFileService) throw std::runtime_error("the server keeps no deduped files");
    QorBench::DedupedFileSession client(*services.DedupedFileService, blocks, options.Batch);
    const double write = DedupedBenchMibPerSecond(run, mib, [&] { client.Write("bench\\disk.img", format); });
    const double read = DedupedBenchMibPerSecond(run, mib, [&] { client.ReadBack("bench\\disk.img"); });
    const double shifted =
        unaligned ? DedupedBenchMibPerSecond(run, mib, [&] { client.WriteUnaligned("bench\\shifted.img"); }) : 0;
    server.Stop();
    std::filesystem::remove_all(directory);
    return std::tuple{write, read, shifted};
  };
  std::cerr << "raw records, format-1 file, cumulative file, cumulative file again, format-1 file again, raw records "
               "again\n";
  const auto raw1 = runRaw(run / "raw-1");
  const auto format1a = runDeduped(run / "deduped-1", QorDataStructs::IfJolvBase, false);
  const auto cumulativeA = runDeduped(run / "cumulative-1", QorDataStructs::IfCumulativeBase, true);
  const auto cumulativeB = runDeduped(run / "cumulative-2", QorDataStructs::IfCumulativeBase, true);
  const auto format1b = runDeduped(run / "deduped-2", QorDataStructs::IfJolvBase, false);
  const auto raw2 = runRaw(run / "raw-2");
  std::filesystem::remove_all(run);
  const double rawWrite = (raw1.first + raw2.first) / 2;
  const double rawRead = (raw1.second + raw2.second) / 2;
  const double fileWrite = (std::get<0>(format1a) + std::get<0>(format1b)) / 2;
  const double fileRead = (std::get<1>(format1a) + std::get<1>(format1b)) / 2;
  const double cumulativeWrite = (std::get<0>(cumulativeA) + std::get<0>(cumulativeB)) / 2;
  const double cumulativeRead = (std::get<1>(cumulativeA) + std::get<1>(cumulativeB)) / 2;
  const double unalignedWrite = (std::get<2>(cumulativeA) + std::get<2>(cumulativeB)) / 2;

  std::printf("| %llu MiB, 64 KiB records, batches of %u | write MiB/s | read MiB/s |\n",
              static_cast<unsigned long long>(mib), options.Batch);
  std::printf("|---|---|---|\n");
  std::printf("| WriteRawRecords / ReadRawRecords | %.1f | %.1f |\n", rawWrite, rawRead);
  std::printf("| format-1 deduped file | %.1f | %.1f |\n", fileWrite, fileRead);
  std::printf("| cumulative deduped file, aligned | %.1f | %.1f |\n", cumulativeWrite, cumulativeRead);
  std::printf("| cumulative deduped file, half a record off | %.1f | - |\n", unalignedWrite);
  std::printf("| format-1 file / raw | %.0f%% | %.0f%% |\n", 100.0 * fileWrite / rawWrite, 100.0 * fileRead / rawRead);
  std::printf("| cumulative file / format-1 file | %.0f%% | %.0f%% |\n", 100.0 * cumulativeWrite / fileWrite,
              100.0 * cumulativeRead / fileRead);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DedupedBenchOptions options;
  try {
    options = DedupedBenchParse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\nusage: qor_dedupedfile_bench [--mib N] [--batch N] [--seed N] [--dir PATH]\n";
    return 2;
  }
  try {
    return DedupedBenchRun(options);
  } catch (const std::exception& e) {
    std::cerr << "qor_dedupedfile_bench: " << e.what() << "\n";
    return 1;
  }
}
