#include "server/host/HostCommandLine.h"

#include <boost/program_options.hpp>

#include <stdexcept>

namespace QorHost {

namespace po = boost::program_options;

std::optional<ListenTarget> ParseListenTarget(const std::string& text) {
  ListenTarget target;
  std::string port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    target.Address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (target.Address.size() >= 2 && target.Address.front() == '[' && target.Address.back() == ']') {
      target.Address = target.Address.substr(1, target.Address.size() - 2);
    }
    if (target.Address.empty()) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  target.Port = static_cast<uint16_t>(value);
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
  value = *target;
}

namespace {

// A decimal number from 0 to `max` into `target`; anything else is refused
// with the option's name.
po::typed_value<std::string>* HostNumberOption(uint32_t* target, uint32_t max, const std::string& option) {
  return po::value<std::string>()->notifier([target, max, option](const std::string& text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) > max) {
      throw std::invalid_argument(option + " takes a number up to " + std::to_string(max));
    }
    *target = static_cast<uint32_t>(std::stoull(text));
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
  po::variables_map values;
  try {
    po::parsed_options parsed = po::command_line_parser(arguments)
                                    .options(options)
                                    .style(po::command_line_style::default_style &
                                           ~po::command_line_style::allow_guessing)
                                    .run();
    // Words that are no option: the parser would drop them unseen.
    for (const po::option& option : parsed.options) {
      if (option.position_key >= 0) throw std::invalid_argument("unexpected argument '" + option.original_tokens.front() + "'");
    }
    po::store(parsed, values);
    po::notify(values);
  } catch (const po::error& e) {
    throw std::invalid_argument(e.what());
  }
  if (line.ShowHelp) return line;
  if (values.count("config") != 0) line.ConfigurationPath = configuration;
  if (values.count("listen") != 0) line.Listen = listen;
  if (values.count("azure-table") != 0) line.AzureTable = table;
  if (line.AzureTable && line.ConfigurationPath) {
    throw std::invalid_argument("--azure-table and --config exclude each other");
  }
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
