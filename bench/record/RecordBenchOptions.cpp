/*
 * Turns the argument list into a RecordBenchOptions that starts from its defaults.
 * ParseRecordBenchOptions walks the list once, handles the flags first and then takes a value for
 * every other option; the helpers before it check numbers, lists and the dump layout. Wrong input
 * ends the parse with an exception, so a caller gets a complete set of options or none.
 */
#include "bench/record/RecordBenchOptions.h"

#include <charconv>
#include <stdexcept>

namespace QorBench {

namespace {

uint64_t ParseCount(const std::string& option, const std::string& text, uint64_t maximum) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "12x" leaves the end pointer short, while an empty text,
  // a sign, a leading blank or a value beyond 64 bits is refused by from_chars or by the end test.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > maximum) {
    throw std::invalid_argument(option + " takes a whole number from 1 to " + std::to_string(maximum) + ", not \"" +
                                text + "\"");
  }
  return value;
}

// Splits at commas: "1,4,8" is cut at positions 1 and 3 and gives 1, 4 and 8. An empty part, as in
// "1,,4" or after a trailing comma, is refused by ParseCount, so a returned list has at least one
// entry. Order and duplicates are kept. The maximum must fit in 32 bits for the cast to keep the
// value.
std::vector<uint32_t> ParseList(const std::string& option, const std::string& text, uint64_t maximum) {
  std::vector<uint32_t> values;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    values.push_back(static_cast<uint32_t>(ParseCount(option, part, maximum)));
    if (comma == std::string::npos) return values;
    start = comma + 1;
  }
}

DumpLayout ParseLayout(const std::string& text) {
  if (text == "file") return DumpLayout::OneFile;
  if (text == "files") return DumpLayout::Files;
  if (text == "both") return DumpLayout::Both;
  throw std::invalid_argument("--dump-as takes file, files or both, not \"" + text + "\"");
}

}  // namespace

RecordBenchOptions ParseRecordBenchOptions(const std::vector<std::string>& arguments) {
  RecordBenchOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      // Parsing goes on after this flag, so a wrong argument behind it still throws.
      options.ShowHelp = true;
      continue;
    }
    if (option == "--keep") {
      options.Keep = true;
      continue;
    }
    // From here on an option needs a value; taking it advances the index, so the loop does not
    // read it as an option. When an option is repeated, the last value wins.
    if (i + 1 >= arguments.size()) throw std::invalid_argument(option + " needs a value");
    const std::string& value = arguments[++i];
    // 64 KiB records are counted in 32 bits; 256 sessions and 256 MiB batches
    // are far beyond any machine this runs on.
    if (option == "--mib") {
      // Two MiB at least: the write-rate probe cycles through 1 MiB of
      // distinct records.
      options.Mib = ParseCount(option, value, 1u << 20);
      if (options.Mib < 2) throw std::invalid_argument("--mib takes at least 2");
    } else if (option == "--probe-mib") {
      options.ProbeMib = ParseCount(option, value, 1u << 20);
      if (options.ProbeMib < 2) throw std::invalid_argument("--probe-mib takes at least 2");
    } else if (option == "--sessions") {
      options.Sessions = ParseList(option, value, 256);
    } else if (option == "--batches") {
      // The limit also keeps a batch's byte count within 32 bits: 4096 records of 64 KiB are
      // 268,435,456 bytes.
      options.Batches = ParseList(option, value, 4096);
    } else if (option == "--dir") {
      options.Directory = value;
    } else if (option == "--seed") {
      // ParseCount starts at 1, so a seed of 0 is refused.
      options.Seed = ParseCount(option, value, UINT64_MAX);
    } else if (option == "--dump-blocks") {
      options.DumpDirectory = value;
    } else if (option == "--dump-as") {
      options.Dump = ParseLayout(value);
    } else if (option == "--results") {
      options.ResultsPath = value;
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
    // Numbers, lists and the layout have already refused an empty text, so this catches the paths.
    // An empty dump or results path would otherwise look the same as an option not given.
    if (value.empty()) throw std::invalid_argument(option + " needs a value");
  }
  return options;
}

// The defaults in this text are typed by hand; keep them in step with the initialisers of
// RecordBenchOptions and with the limits in the parser.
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
