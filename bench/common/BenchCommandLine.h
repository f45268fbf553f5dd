#pragma once
// The command-line parsing of the benchmark programs: the tree's strict rules
// (server/foundation/util/StrictCommandLine.h) with the benchmarks' texts for
// whole numbers and lists of them.
//
// Errors: both throw std::invalid_argument with a text naming the offending
// option or word; the programs print it with their usage and exit with 2.
// Header-only: a program that includes it links Boost::program_options.

#include "server/foundation/util/StrictCommandLine.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace QorBench {

// The tree's strict parser; its errors are std::invalid_argument.
inline boost::program_options::variables_map ParseBenchCommandLine(
    const boost::program_options::options_description& options, const std::vector<std::string>& arguments) {
  return QorMisc::ParseStrictCommandLine(options, arguments);
}

// `text` as a decimal number from `minimum` to `maximum`.
inline uint64_t BenchWholeNumber(const std::string& option, const std::string& text, uint64_t minimum,
                                 uint64_t maximum) {
  const auto value = QorMisc::StrictWholeNumber(text, minimum, maximum);
  if (!value) {
    throw std::invalid_argument(option + " takes a whole number from " + std::to_string(minimum) + " to " +
                                std::to_string(maximum) + ", not \"" + text + "\"");
  }
  return *value;
}
// A comma-separated list of such numbers.
inline std::vector<uint64_t> BenchWholeNumbers(const std::string& option, const std::string& text, uint64_t minimum,
                                               uint64_t maximum) {
  std::vector<uint64_t> values;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    values.push_back(BenchWholeNumber(option, text.substr(start, comma == std::string::npos ? comma : comma - start),
                                      minimum, maximum));
    if (comma == std::string::npos) return values;
    start = comma + 1;
  }
}

}  // namespace QorBench
