#pragma once
// The command line of qor_record_bench. Parsing is pure: it reads the
// arguments and throws std::invalid_argument with a message naming the
// offending option; it touches no file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QorBench {

// Which shapes --dump-blocks writes.
enum class DumpLayout { OneFile, Files, Both };

struct RecordBenchOptions {
  // Logical data per phase (duplicates included), in MiB.
  uint64_t Mib = 1024;
  // Size of each probe of the file system's write rate; 0: the smaller of
  // Mib and 512.
  uint64_t ProbeMib = 0;
  std::vector<uint32_t> Sessions{1, 4, 8};
  std::vector<uint32_t> Batches{16, 64, 256};
  // Parent of the run's own fresh directory; on the file system under test.
  std::filesystem::path Directory = "/var/tmp";
  uint64_t Seed = 1;
  // When set, the run only writes the generated blocks there and exits.
  std::filesystem::path DumpDirectory;
  DumpLayout Dump = DumpLayout::Both;
  // When set, every figure is also written there as "name value" lines.
  std::filesystem::path ResultsPath;
  // Keeps the run's directory (server data of the last configuration).
  bool Keep = false;
  bool ShowHelp = false;
};

RecordBenchOptions ParseRecordBenchOptions(const std::vector<std::string>& arguments);

const char* RecordBenchUsage();

}  // namespace QorBench
