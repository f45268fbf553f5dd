// qor_server: runs one in-process storage server until SIGINT or SIGTERM.
//
//   qor_server [--config <file.xml>]
//
// Without --config it uses "./qor-data/qor-server.xml", writing the default
// configuration there first when the file does not exist (see
// DefaultConfiguration.h). Exit status: 0 after an orderly stop, 1 when the
// server could not start (the error code's name goes to stderr), 2 for bad
// arguments.

#include "include/qor/LocalServerExports.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/host/DefaultConfiguration.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kHostDataDirectory = "qor-data";
constexpr const char* kHostConfigurationFile = "qor-server.xml";

void PrintUsage(std::ostream& out) { out << "usage: qor_server [--config <file.xml>]\n"; }

std::string CodeName(uint64_t code) {
  std::ostringstream text;
  text << static_cast<QorDataStructs::QorErrorCodes>(code);
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> configurationPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--config" && i + 1 < argc) {
      configurationPath = argv[++i];
    } else if (argument == "--help" || argument == "-h") {
      PrintUsage(std::cout);
      return 0;
    } else {
      PrintUsage(std::cerr);
      return 2;
    }
  }

  std::string logDirectory;
  try {
    if (!configurationPath) {
      configurationPath = std::filesystem::path(kHostDataDirectory) / kHostConfigurationFile;
      if (QorHost::WriteDefaultConfigurationIfMissing(*configurationPath, kHostDataDirectory)) {
        std::cout << "Wrote the default configuration to " << configurationPath->string() << "\n";
      }
    }
    logDirectory = QorMisc::LoadXmlConfigurationFile(configurationPath->string())->GetLocalLogFilePath();
  } catch (const std::exception& e) {
    std::cerr << "qor_server: cannot use the configuration: " << e.what() << "\n";
    return 1;
  }

  // The server's threads inherit this mask, so the signals reach only the
  // wait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::cout << "Starting the storage server with " << configurationPath->string() << "\n"
            << "Logs are written to " << (logDirectory.empty() ? std::string(".") : logDirectory) << std::endl;
  QorApi::IStorageApi* server = nullptr;
  const uint64_t started =
      StartServerWithFilesystemStorageXmlConfig(configurationPath->string().c_str(), 0, &server);
  if (started != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the storage server did not start: " << CodeName(started) << std::endl;
    return 1;
  }
  std::cout << "Storage server started; stop it with Ctrl-C (SIGINT) or SIGTERM." << std::endl;

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  std::cout << "Received " << strsignal(received) << "; stopping the storage server." << std::endl;
  const uint64_t stopped = StopServer(server);
  if (stopped != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the storage server did not stop cleanly: " << CodeName(stopped) << std::endl;
    return 1;
  }
  std::cout << "Storage server stopped." << std::endl;
  return 0;
}
