#include "bench/record/RecordBenchOptions.h"

#include "bench/common/BenchCommandLine.h"

#include <stdexcept>

namespace QorBench {

namespace {

DumpLayout ParseLayout(const std::string& text) {
  if (text == "file") return DumpLayout::OneFile;
  if (text == "files") return DumpLayout::Files;
  if (text == "both") return DumpLayout::Both;
  throw std::invalid_argument("--dump-as takes file, files or both, not \"" + text + "\"");
}

std::vector<uint32_t> RecordBenchCounts(const std::string& option, const std::string& text, uint64_t maximum) {
  std::vector<uint32_t> counts;
  for (const uint64_t value : BenchWholeNumbers(option, text, 1, maximum)) counts.push_back(static_cast<uint32_t>(value));
  return counts;
}

}  // namespace

RecordBenchOptions ParseRecordBenchOptions(const std::vector<std::string>& arguments) {
  namespace po = boost::program_options;
  RecordBenchOptions options;
  po::options_description description;
  description.add_options()
      ("help,h", po::bool_switch(&options.ShowHelp))
      ("keep", po::bool_switch(&options.Keep));
  const char* valued[] = {"mib", "probe-mib", "sessions", "batches", "dir", "seed", "dump-blocks", "dump-as", "results"};
  for (const char* name : valued) description.add_options()(name, po::value<std::string>());
  const po::variables_map values = ParseBenchCommandLine(description, arguments);
  const auto given = [&](const char* name, auto&& use) {
    if (values.count(name) == 0) return;
    const std::string option = std::string("--") + name;
    const std::string& value = values[name].as<std::string>();
    if (value.empty()) throw std::invalid_argument(option + " needs a value");
    use(option, value);
  };
  // 64 KiB records are counted in 32 bits; 256 sessions and 4096-record
  // batches are far beyond any machine this runs on. Two MiB at least: the
  // write-rate probe cycles through 1 MiB of distinct records.
  given("mib", [&](const std::string& o, const std::string& v) { options.Mib = BenchWholeNumber(o, v, 2, 1u << 20); });
  given("probe-mib",
        [&](const std::string& o, const std::string& v) { options.ProbeMib = BenchWholeNumber(o, v, 2, 1u << 20); });
  given("sessions", [&](const std::string& o, const std::string& v) { options.Sessions = RecordBenchCounts(o, v, 256); });
  given("batches", [&](const std::string& o, const std::string& v) { options.Batches = RecordBenchCounts(o, v, 4096); });
  given("dir", [&](const std::string&, const std::string& v) { options.Directory = v; });
  given("seed", [&](const std::string& o, const std::string& v) { options.Seed = BenchWholeNumber(o, v, 1, UINT64_MAX); });
  given("dump-blocks", [&](const std::string&, const std::string& v) { options.DumpDirectory = v; });
  given("dump-as", [&](const std::string&, const std::string& v) { options.Dump = ParseLayout(v); });
  given("results", [&](const std::string&, const std::string& v) { options.ResultsPath = v; });
  return options;
}

const char* RecordBenchUsage() {
  return "usage: qor_record_bench [options]\n"
         "  --mib N            logical data per phase in MiB, duplicates included (default 1024)\n"
         "  --probe-mib N      MiB of each probe of the file system's write + fdatasync rate, taken\n"
         "                     before the first configuration and after each (default: --mib, at most 512)\n"
         "  --sessions LIST    session counts, comma-separated (default 1,4,8)\n"
         "  --batches LIST     records per write/read call, comma-separated (default 16,64,256)\n"
         "  --dir DIR          where the run makes its fresh directory: the file system under test\n"
         "                     (default /var/tmp)\n"
         "  --seed N           seed of the generated data (default 1)\n"
         "  --results FILE     also write every figure as \"name value\" lines\n"
         "  --keep             keep the run's directory\n"
         "  --dump-blocks DIR  only write the generated records to DIR and exit: blocks.bin (all records\n"
         "                     in order) and/or files/NNNNNNNN (one 64 KiB file per record)\n"
         "  --dump-as WHAT     file, files or both (default both)\n"
         "Exits non-zero only when a run fails (a write or read error, or a byte mismatch).\n";
}

}  // namespace QorBench
