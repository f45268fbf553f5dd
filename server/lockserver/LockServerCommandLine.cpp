#include "server/lockserver/LockServerCommandLine.h"

#include "server/foundation/errors/QorException.h"

#include <boost/program_options.hpp>

#include <charconv>

namespace QorLockServer {

namespace {

namespace po = boost::program_options;

// A decimal number from `minimum` to `maximum` into `target`; anything else
// is refused with the option's name.
po::typed_value<std::string>* LockServerNumberOption(uint32_t* target, uint32_t minimum, uint32_t maximum,
                                                     const std::string& option) {
  return po::value<std::string>()->notifier([=](const std::string& text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
      throw QorMisc::ArgumentException(option);
    }
    *target = value;
  });
}

}  // namespace

LockServerCommandLine LockServerCommandLine::Parse(const std::vector<std::string>& arguments) {
  LockServerCommandLine line;
  uint32_t port = 0;
  po::options_description options;
  options.add_options()
      ("port", LockServerNumberOption(&port, 1, 65535, "--port")->required())
      ("instance-table", po::value<std::string>(&line.InstanceTable)->notifier([](const std::string& table) {
        if (table.empty()) throw QorMisc::ArgumentException("--instance-table");
      }))
      ("grace-seconds", LockServerNumberOption(&line.GraceSeconds, 1, 24 * 3600, "--grace-seconds"));
  po::variables_map values;
  try {
    po::parsed_options parsed = po::command_line_parser(arguments)
                                    .options(options)
                                    .style(po::command_line_style::default_style &
                                           ~po::command_line_style::allow_guessing)
                                    .run();
    // Words that are no option: the parser would drop them unseen.
    for (const po::option& option : parsed.options) {
      if (option.position_key >= 0) throw QorMisc::ArgumentException(option.original_tokens.front());
    }
    po::store(parsed, values);
    po::notify(values);
  } catch (const po::error_with_option_name& e) {
    throw QorMisc::ArgumentException(e.get_option_name());
  } catch (const po::error& e) {
    throw QorMisc::ArgumentException(e.what());
  }
  line.Port = static_cast<int>(port);
  return line;
}

const char* LockServerCommandLine::Usage() {
  return "usage: qor_lock_server --port <p> [--instance-table <name>] [--grace-seconds <s>]";
}

}  // namespace QorLockServer
