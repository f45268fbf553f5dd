#pragma once
// Everything one run of qor_record_bench measured, and its two outputs: the
// markdown table people read and the "name value" lines scripts read
// (bench/compare.sh).
//
// Units: MB/s are 10^6 bytes per second of logical data (every record handed
// to the server, duplicates included); CPU is user + system seconds of the
// whole process per GiB of logical data; RSS and stored sizes are bytes.

#include "bench/record/MachineFacts.h"
#include "bench/record/PhaseProbe.h"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace QorBench {

struct ConfigurationResult {
  uint32_t Sessions = 0;
  uint32_t Batch = 0;
  PhaseUsage Ingest;
  PhaseUsage IngestHashing;
  PhaseUsage Reingest;
  PhaseUsage Read;
  // Apparent size of the datastore files after the first ingest.
  uint64_t StoredBytes = 0;
  // The mean of the write-rate probes just before and just after it.
  double DiskMBps = 0;
};

struct RunReport {
  MachineFacts Machine;
  std::filesystem::path Directory;
  uint64_t LogicalBytes = 0;
  uint64_t Records = 0;
  uint64_t DistinctRecords = 0;
  uint64_t Seed = 0;
  uint64_t RateMib = 0;
  // The file system's write + fdatasync rate, probed before the first
  // configuration and after each; WriteMBps is their median.
  std::vector<double> WriteProbesMBps;
  double WriteMBps = 0;
  uint64_t Md5Mib = 0;
  double Md5MBpsOneCore = 0;
  // Of the unmeasured warm-up before the first configuration.
  uint64_t WarmUpMib = 0;
  std::vector<ConfigurationResult> Configurations;
  // Empty unless the run failed; then the rows hold what finished.
  std::string Failure;

  // Sets WriteMBps and every configuration's DiskMBps from the probes.
  void SummariseProbes();
  void PrintMarkdown(std::ostream& out) const;
  // Throws std::runtime_error when the file cannot be written.
  void WriteResults(const std::filesystem::path& path) const;
};

}  // namespace QorBench
