/*
 * Derives the disk rates of a finished run from its probes, then formats the measurements for
 * people and for scripts. SummariseProbes comes first: both writers read WriteMBps and DiskMBps,
 * which stay 0 until it has run. The writers change nothing in the report and work out throughput
 * and CPU cost as they print, from LogicalBytes and each phase's PhaseUsage, through the same
 * helpers. The two outputs therefore differ only in rounding and in which figures they carry. A
 * failed run can still be written: its rows are printed as they stand and Failure is reported at
 * the end of both.
 */
#include "bench/record/RunReport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace QorBench {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

// snprintf bounds the text to the 64-byte buffer, so an extremely large value is cut short instead
// of overrunning it.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Decimal megabytes: 268,435,456 bytes in 2 s give 134.2. A phase with no measured wall time, such
// as one left at its defaults, gives 0 instead of a division by zero.
double MBps(uint64_t bytes, const PhaseUsage& usage) {
  return usage.WallSeconds > 0 ? static_cast<double>(bytes) / 1e6 / usage.WallSeconds : 0;
}

double CpuPerGiB(uint64_t bytes, const PhaseUsage& usage) {
  return usage.CpuSeconds / (static_cast<double>(bytes) / kGiB);
}

// The phase's peak, and in brackets the resident size it began with.
std::string Rss(const PhaseUsage& usage) {
  // A false PhasePeak adds the star that the footnote in PrintMarkdown explains, as in "812*
  // (640)".
  return Fixed(static_cast<double>(usage.PeakRssBytes) / kMiB, 0) + (usage.PhasePeak ? "" : "*") + " (" +
         Fixed(static_cast<double>(usage.StartRssBytes) / kMiB, 0) + ")";
}

}  // namespace

// Configuration i lies between probes i and i + 1, so the probes must be in the order they were
// taken. Probes of 400, 500 and 450 give a median of 450, and disk rates of (400 + 500) / 2 = 450
// for the first configuration and (500 + 450) / 2 = 475 for the second.
void RunReport::SummariseProbes() {
  // Without probes the rates keep their values; going on would index an empty vector and wrap
  // size() - 1 around.
  if (WriteProbesMBps.empty()) return;
  // Sorts a copy, because the loop below pairs probes with configurations by their original
  // positions.
  std::vector<double> sorted = WriteProbesMBps;
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  WriteMBps = sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  for (size_t i = 0; i < Configurations.size(); ++i) {
    // Both indexes stop at the last probe, so a list shorter than configurations + 1 reuses that
    // probe instead of reading past the end.
    const double before = WriteProbesMBps[std::min(i, WriteProbesMBps.size() - 1)];
    const double after = WriteProbesMBps[std::min(i + 1, WriteProbesMBps.size() - 1)];
    Configurations[i].DiskMBps = (before + after) / 2;
  }
}

void RunReport::PrintMarkdown(std::ostream& out) const {
  out << "## Record path (qor_record_bench)\n\n";
  out << "- Machine: " << Machine.HardwareThreads << " hardware threads (" << Machine.UsableThreads << " usable), "
      << Machine.CpuModel << ", " << Fixed(static_cast<double>(Machine.MemoryBytes) / kGiB, 1) << " GiB RAM, "
      << Machine.Kernel << "\n";
  out << "- Directory: " << Directory.string() << " on " << Machine.FileSystem << " (" << Machine.Device
      << " mounted at " << Machine.MountPoint << ")\n";
  out << "- Data: " << Fixed(static_cast<double>(LogicalBytes) / kMiB, 0) << " MiB per phase = " << Records
      << " records of 64 KiB, " << DistinctRecords << " distinct (the rest repeat a random earlier record), seed "
      << Seed << "\n";
  std::string probes;
  // Listed in the order taken, not sorted, so a drift of the disk during the run stays visible
  // beside the median.
  for (const double probe : WriteProbesMBps) probes += (probes.empty() ? "" : ", ") + Fixed(probe, 0);
  out << "- Limits: sequential write + fdatasync (" << RateMib << " MiB in 1 MiB blocks, probed "
      << WriteProbesMBps.size() << " times: before the first configuration and after each) median "
      << Fixed(WriteMBps, 1) << " MB/s (" << probes << "); MD5 on one core (" << Md5Mib << " MiB) "
      << Fixed(Md5MBpsOneCore, 1) << " MB/s\n\n";

  // The header, the alignment row and the row written in the loop must keep the same 16 columns in
  // the same order; a column added to one has to be added to all three.
  out << "| sessions | batch | ingest MB/s | ingest+MD5 MB/s | re-ingest MB/s | read MB/s | disk MB/s around it "
         "| CPU s/GiB ingest | CPU s/GiB +MD5 | CPU s/GiB re-ingest | CPU s/GiB read "
         "| peak RSS MiB (at start) ingest | +MD5 | re-ingest | read | stored MiB |\n";
  out << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& c : Configurations) {
    out << "| " << c.Sessions << " | " << c.Batch << " | " << Fixed(MBps(LogicalBytes, c.Ingest), 1) << " | "
        << Fixed(MBps(LogicalBytes, c.IngestHashing), 1) << " | " << Fixed(MBps(LogicalBytes, c.Reingest), 1) << " | "
        << Fixed(MBps(LogicalBytes, c.Read), 1) << " | " << Fixed(c.DiskMBps, 0) << " | "
        << Fixed(CpuPerGiB(LogicalBytes, c.Ingest), 2) << " | " << Fixed(CpuPerGiB(LogicalBytes, c.IngestHashing), 2)
        << " | " << Fixed(CpuPerGiB(LogicalBytes, c.Reingest), 2) << " | " << Fixed(CpuPerGiB(LogicalBytes, c.Read), 2)
        << " | " << Rss(c.Ingest) << " | " << Rss(c.IngestHashing) << " | " << Rss(c.Reingest) << " | " << Rss(c.Read)
        << " | " << Fixed(static_cast<double>(c.StoredBytes) / kMiB, 1) << " |\n";
  }
  out << "\nMB/s: 10^6 bytes/s of logical data handed to the server (duplicates included); every phase moves all "
         "records once. ingest: keys computed before the clock starts; ingest+MD5: each session thread computes "
         "its batch's keys; re-ingest: the same records again on the same server (all duplicates); read: every "
         "record read by id and compared byte for byte, right after the writes (the page cache may serve it). "
         "Each session ends its writes with Flush(finalize=1). Every configuration runs on fresh servers in fresh "
         "directories, after one unmeasured warm-up ("
      << WarmUpMib
      << " MiB written and read with the most sessions and the largest batch) for the process's "
         "first-start costs.\n";
  out << "CPU: user + system seconds of the whole process (server and benchmark client threads: batch copies, "
         "MD5, comparisons) per GiB; nothing is subtracted.\n";
  // Distinct records times 64 KiB, divided by 1024, is MiB: 4096 records make 256. The record size
  // is fixed in this arithmetic and in the wording, so another size would need both changed, here
  // and in the "Stored" line.
  out << "Peak RSS: VmHWM, reset before each phase after malloc_trim, with the resident size the phase began with "
         "in brackets; both include the source records ("
      << Fixed(static_cast<double>(DistinctRecords) * 64.0 / 1024.0, 0)
      << " MiB) and whatever earlier servers of this process left resident; * marks a peak that could not be "
         "reset (peak since the process began).\n";
  out << "Stored: apparent size of the datastore files after the first ingest (distinct data is "
      << Fixed(static_cast<double>(DistinctRecords) * 64.0 / 1024.0, 0) << " MiB).\n";
  if (!Failure.empty()) out << "\n**Run failed:** " << Failure << "\n";
}

// Each line is a name, one space and a value. Figures of a configuration carry its sessions and
// batch in the name, as in "ingest_mbps.s4.b256 812.35", so two configurations with the same pair
// would produce the same names.
void RunReport::WriteResults(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  out << "hardware_threads " << Machine.HardwareThreads << "\n";
  out << "usable_threads " << Machine.UsableThreads << "\n";
  out << "file_system " << Machine.FileSystem << "\n";
  out << "logical_bytes " << LogicalBytes << "\n";
  out << "write_mbps " << Fixed(WriteMBps, 2) << "\n";
  // min_element and max_element return end() for an empty list, which must not be dereferenced.
  if (!WriteProbesMBps.empty()) {
    out << "write_mbps_min " << Fixed(*std::min_element(WriteProbesMBps.begin(), WriteProbesMBps.end()), 2) << "\n";
    out << "write_mbps_max " << Fixed(*std::max_element(WriteProbesMBps.begin(), WriteProbesMBps.end()), 2) << "\n";
  }
  for (size_t i = 0; i < WriteProbesMBps.size(); ++i) {
    // Probe numbers start at 1, so probe 1 is the one before the first configuration.
    out << "write_probe_mbps." << i + 1 << " " << Fixed(WriteProbesMBps[i], 2) << "\n";
  }
  out << "md5_mbps_one_core " << Fixed(Md5MBpsOneCore, 2) << "\n";
  for (const auto& c : Configurations) {
    // Ends with the space that separates name from value, so the lines below add none of their
    // own.
    const std::string at = ".s" + std::to_string(c.Sessions) + ".b" + std::to_string(c.Batch) + " ";
    // Pointers into the configuration avoid copying its four PhaseUsage values; the array lives no
    // longer than this pass of the loop.
    const std::pair<const char*, const PhaseUsage*> phases[] = {
        {"ingest", &c.Ingest}, {"ingest_md5", &c.IngestHashing}, {"reingest", &c.Reingest}, {"read", &c.Read}};
    for (const auto& [name, usage] : phases) {
      out << name << "_mbps" << at << Fixed(MBps(LogicalBytes, *usage), 2) << "\n";
      out << name << "_cpu_s_per_gib" << at << Fixed(CpuPerGiB(LogicalBytes, *usage), 3) << "\n";
      out << name << "_peak_rss_bytes" << at << usage->PeakRssBytes << "\n";
      out << name << "_start_rss_bytes" << at << usage->StartRssBytes << "\n";
    }
    out << "stored_bytes" << at << c.StoredBytes << "\n";
    out << "disk_mbps" << at << Fixed(c.DiskMBps, 2) << "\n";
  }
  out << "failed " << (Failure.empty() ? 0 : 1) << "\n";
  // Closing writes out what is still buffered, so an error at that point, such as a full disk,
  // shows in the stream state tested next. Left to the destructor, it would go unnoticed.
  out.close();
  if (!out) throw std::runtime_error("writing " + path.string() + " failed");
}

}  // namespace QorBench
