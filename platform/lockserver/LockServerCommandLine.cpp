/*
 * Turns the lock server's arguments into a checked LockServerCommandLine. Parse walks the list in
 * pairs of option and value, and ParseNumber checks the numeric ones. Whatever is wrong surfaces
 * as an ArgumentException that carries the option's name, never the bad value.
 */
#include "platform/lockserver/LockServerCommandLine.h"

#include "server/foundation/errors/QorException.h"

#include <charconv>

namespace QorLockServer {

namespace {

// The whole text must be digits: "80x" stops before the end and is refused, as are "", "+5" and
// "-1". A number too large for 32 bits comes back as an error, not wrapped.
uint32_t ParseNumber(const std::string& text, const std::string& option, uint32_t minimum, uint32_t maximum) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
    throw QorMisc::ArgumentException(option);
  }
  return value;
}

}  // namespace

LockServerCommandLine LockServerCommandLine::Parse(const std::vector<std::string>& arguments) {
  LockServerCommandLine line;
  bool havePort = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option != "--port" && option != "--instance-table" && option != "--grace-seconds") {
      throw QorMisc::ArgumentException(option);
    }
    if (i + 1 >= arguments.size()) throw QorMisc::ArgumentException(option);
    // Takes the next argument whatever it looks like, so "--instance-table --port" makes "--port"
    // the table name. A repeated option overwrites the earlier value.
    const std::string& value = arguments[++i];
    if (option == "--port") {
      line.Port = static_cast<int>(ParseNumber(value, option, 1, 65535));
      havePort = true;
    } else if (option == "--instance-table") {
      if (value.empty()) throw QorMisc::ArgumentException(option);
      line.InstanceTable = value;
    } else {
      line.GraceSeconds = ParseNumber(value, option, 1, 24 * 3600);
    }
  }
  // The port alone is mandatory; options left out keep the defaults of the struct.
  if (!havePort) throw QorMisc::ArgumentException("--port");
  return line;
}

const char* LockServerCommandLine::Usage() {
  return "usage: qor_lock_server --port <p> [--instance-table <name>] [--grace-seconds <s>]";
}

}  // namespace QorLockServer
