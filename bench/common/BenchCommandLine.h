#pragma once
// The command-line parsing the benchmark programs share: options named in
// full (no abbreviations), each at most once, "--name=value" accepted, no
// words that are no option; and whole numbers within bounds.
//
// Errors: both throw std::invalid_argument with a text naming the offending
// option or word; the programs print it with their usage and exit with 2.
// Header-only: a program that includes it links Boost::program_options.

#include <boost/program_options.hpp>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace QorBench {

inline boost::program_options::variables_map ParseBenchCommandLine(
    const boost::program_options::options_description& options, const std::vector<std::string>& arguments) {
  namespace po = boost::program_options;
  po::variables_map values;
  try {
    const po::parsed_options parsed =
        po::command_line_parser(arguments)
            .options(options)
            .style(po::command_line_style::default_style & ~po::command_line_style::allow_guessing)
            .run();
    // The parser would drop these unseen.
    for (const po::option& option : parsed.options) {
      if (option.position_key >= 0) {
        throw std::invalid_argument("unexpected argument '" + option.original_tokens.front() + "'");
      }
    }
    po::store(parsed, values);
    po::notify(values);
  } catch (const po::error& e) {
    throw std::invalid_argument(e.what());
  }
  return values;
}

// `text` as a decimal number from `minimum` to `maximum`.
inline uint64_t BenchWholeNumber(const std::string& option, const std::string& text, uint64_t minimum,
                                 uint64_t maximum) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
    throw std::invalid_argument(option + " takes a whole number from " + std::to_string(minimum) + " to " +
                                std::to_string(maximum) + ", not \"" + text + "\"");
  }
  return value;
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
