/*
 * Turns the server's argument words into a HostCommandLine. The shared strict parser does the
 * splitting and calls back into this code for the value of --listen and for the two numbers; Parse
 * then moves over the options that were given and checks which of them may stand together. Bad
 * input leaves as an std::invalid_argument, whether the parser, a number check or a combination
 * check finds it.
 */
#include "server/host/HostCommandLine.h"

#include "server/foundation/util/StrictCommandLine.h"

#include <stdexcept>

namespace QorHost {

namespace po = boost::program_options;

// Splits at the last colon, so an IPv6 address in brackets keeps its own: "[::1]:6666" gives
// address "::1" and port 6666. A plain "6666" leaves the address at its default.
std::optional<ListenTarget> ParseListenTarget(const std::string& text) {
  ListenTarget target;
  std::string port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    target.Address = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The size test comes first because front and back need a non-empty string.
    if (target.Address.size() >= 2 && target.Address.front() == '[' && target.Address.back() == ']') {
      target.Address = target.Address.substr(1, target.Address.size() - 2);
    }
    // Tested after the brackets are gone, so "[]:80" is refused like ":80".
    if (target.Address.empty()) return std::nullopt;
  }
  const auto value = QorMisc::StrictWholeNumber(port, 1, 65535);
  if (!value) return std::nullopt;
  target.Port = static_cast<uint16_t>(*value);
  return target;
}

// The value parser of --listen, found by argument-dependent lookup; the
// parser fills in the option's name.
void validate(boost::any& value, const std::vector<std::string>& tokens, ListenTarget*, int) {
  po::validators::check_first_occurrence(value);
  const auto target = ParseListenTarget(po::validators::get_single_string(tokens));
  if (!target) {
    throw po::error_with_option_name("%canonical_option% takes [ADDRESS:]PORT with a port from 1 to 65535");
  }
  // Stored as a ListenTarget, the exact type the option's typed value later casts back to.
  value = *target;
}

namespace {

// A decimal number from 0 to `max` into `target`; anything else is refused
// with the option's name.
po::typed_value<std::string>* HostNumberOption(uint32_t* target, uint32_t max, const std::string& option) {
  // Runs during po::notify, after this function has returned, hence the captures by value; target
  // has to outlive the parse. The exception is no po::error, so it passes through
  // ParseStrictCommandLine unchanged.
  return po::value<std::string>()->notifier([target, max, option](const std::string& text) {
    const auto value = QorMisc::StrictWholeNumber(text, 0, max);
    if (!value) throw std::invalid_argument(option + " takes a number up to " + std::to_string(max));
    *target = static_cast<uint32_t>(*value);
  });
}

}  // namespace

HostCommandLine HostCommandLine::Parse(const std::vector<std::string>& arguments) {
  HostCommandLine line;
  ListenTarget listen;
  std::string configuration;
  std::string table;
  po::options_description options;
  options.add_options()
      ("config", po::value<std::string>(&configuration))
      ("listen", po::value<ListenTarget>(&listen))
      ("azure-table", po::value<std::string>(&table))
      ("instance", HostNumberOption(&line.Instance, 255, "--instance"))
      ("service-port", HostNumberOption(&line.ServicePort, 65535, "--service-port"))
      ("help,h", po::bool_switch(&line.ShowHelp));
  const po::variables_map values = QorMisc::ParseStrictCommandLine(options, arguments);
  // Help skips the combination checks, but a bad value such as "--instance x" has already thrown
  // by now.
  if (line.ShowHelp) return line;
  // The count tells given from absent, so options left out stay empty in the result.
  if (values.count("config") != 0) line.ConfigurationPath = configuration;
  if (values.count("listen") != 0) line.Listen = listen;
  if (values.count("azure-table") != 0) line.AzureTable = table;
  if (line.AzureTable && line.ConfigurationPath) {
    throw std::invalid_argument("--azure-table and --config exclude each other");
  }
  // Looks at the values, not at whether the options were given: "--instance 0" passes without
  // --azure-table.
  if (!line.AzureTable && (line.Instance != 0 || line.ServicePort != 0)) {
    throw std::invalid_argument("--instance and --service-port need --azure-table");
  }
  return line;
}

const char* HostCommandLine::Usage() {
  return "usage: qor_server [--config <file.json|file.xml>] [--listen [ADDRESS:]PORT]\n"
         "       qor_server --azure-table <name> [--instance <id>] [--service-port <p>] [--listen [ADDRESS:]PORT]\n";
}

}  // namespace QorHost
