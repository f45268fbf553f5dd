#pragma once
// The command-line rules every program of the tree shares (qor_server,
// qor_lock_server, the benchmarks): options named in full (no
// abbreviations), each at most once, "--name=value" accepted, no words that
// are no option; and decimal whole numbers within bounds.
//
// Errors: ParseStrictCommandLine throws StrictCommandLineError, an
// std::invalid_argument whose text reads as the parser's, with the option or
// word at fault apart (Name()) for programs that report only that.
// Header-only: a program that includes it links Boost::program_options.
// Keeps no state; any thread may call it.

#include <boost/program_options.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QorMisc {

class StrictCommandLineError : public std::invalid_argument {
 public:
  StrictCommandLineError(const std::string& text, std::string name)
      : std::invalid_argument(text), name_(std::move(name)) {}
  // The option (as written on the command line) or the stray word at fault;
  // the whole text when the parser names neither.
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
};

inline boost::program_options::variables_map ParseStrictCommandLine(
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
        const std::string& word = option.original_tokens.front();
        throw StrictCommandLineError("unexpected argument '" + word + "'", word);
      }
    }
    po::store(parsed, values);
    po::notify(values);
  } catch (const po::error_with_option_name& e) {
    const std::string name = e.get_option_name();
    throw StrictCommandLineError(e.what(), name.empty() ? e.what() : name);
  } catch (const po::error& e) {
    throw StrictCommandLineError(e.what(), e.what());
  }
  return values;
}

// `text` as a decimal number from `minimum` to `maximum`; nothing for any
// other text (signs, spaces, an empty text or one out of range included).
inline std::optional<uint64_t> StrictWholeNumber(const std::string& text, uint64_t minimum, uint64_t maximum) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum ||
      value > maximum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace QorMisc
