#include "server/lockserver/LockServerCommandLine.h"

#include "server/foundation/errors/QorException.h"

#include "server/foundation/util/StrictCommandLine.h"

namespace QorLockServer {

namespace {

namespace po = boost::program_options;

// A decimal number from `minimum` to `maximum` into `target`; anything else
// is refused with the option's name.
po::typed_value<std::string>* LockServerNumberOption(uint32_t* target, uint32_t minimum, uint32_t maximum,
                                                     const std::string& option) {
  return po::value<std::string>()->notifier([=](const std::string& text) {
    const auto value = QorMisc::StrictWholeNumber(text, minimum, maximum);
    if (!value) throw QorMisc::ArgumentException(option);
    *target = static_cast<uint32_t>(*value);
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
  try {
    QorMisc::ParseStrictCommandLine(options, arguments);
  } catch (const QorMisc::StrictCommandLineError& e) {
    throw QorMisc::ArgumentException(e.Name());
  }
  // The instances count on their locks for MinimumGraceSeconds (less a
  // margin for the clocks) after this server last answered them: a shorter
  // grace would give away locks under which they still acknowledge work.
  if (line.GraceSeconds < MinimumGraceSeconds) throw QorMisc::ArgumentException("--grace-seconds");
  line.Port = static_cast<int>(port);
  return line;
}

const char* LockServerCommandLine::Usage() {
  return "usage: qor_lock_server --port <p> [--instance-table <name>] [--grace-seconds <s>]\n"
         "  --grace-seconds: 30 to 86400, default 30";
}

}  // namespace QorLockServer
