// qor_server: runs one storage server until SIGINT or SIGTERM, or until a
// remote client sends StopInstance.
//
//   qor_server [--config <file.json|file.xml>] [--listen [ADDRESS:]PORT]
//   qor_server --azure-table <name> [--instance <id>] [--service-port <p>]
//              [--listen [ADDRESS:]PORT]
//
// --azure-table starts on cloud storage with the configuration of that table
// (the account file is named by QOR_CONFIGURATION_ACCOUNT_FILE, default
// /etc/qor/configurationAccount). That start opens no listener of its own:
// with --listen the host serves the storage API itself and closes that
// listener before the server stops.
//
// Without --config it uses "./qor-data/qor-server.json", writing the default
// configuration there first when the file does not exist (see
// DefaultConfiguration.h); that configuration serves the storage API over TCP
// on port 6666 of every IPv4 interface. A ".json" file is started through the
// inline-JSON export, which listens when its "port" is not 0; any other file
// is an XML configuration, started in process only.
//
// --listen binds the listener to ADDRESS (an IPv4 literal, or an IPv6 one in
// brackets: "[::1]:6666") and PORT instead of the file's "port" and
// "listenAddress"; without ADDRESS every IPv4 interface. It needs a JSON
// configuration. The protocol has no authentication: whoever can connect can
// read, write and delete records.
//
// SIGPIPE is ignored: a write on a connection its peer closed fails instead.
//
// Exit status: 0 after an orderly stop, 1 when the server could not start or
// a step of its stop failed (the error code's name and its cause go to
// stderr), 2 for bad arguments. A second server on a data folder in use stops
// at once with status 1, naming the folder, and changes nothing there.
//
// A start after a run that did not stop cleanly says so in one line: that
// start has recovered what the run left behind.

#include "qor/LocalServerExports.h"
#include "server/api/remote/CallsWrapper.h"
#include "server/api/remote/ListenAddressCheck.h"
#include "server/remoting/listener/DescriptorLimit.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/config/ConfiguredPathKinds.h"
#include "server/config/JsonConfigurationReader.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/host/DefaultConfiguration.h"
#include "server/host/HostCommandLine.h"
#include "server/host/ListenTargetOverride.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char* kHostDataDirectory = "qor-data";
constexpr const char* kHostConfigurationFile = "qor-server.json";
constexpr const char* kHostEarlierConfigurationFile = "qor-server.xml";

std::string CodeName(uint64_t code) {
  std::ostringstream text;
  text << static_cast<QorDataStructs::QorErrorCodes>(code);
  return text.str();
}

// The code's name and, when the server library gave one, the cause.
std::string FailureText(uint64_t code) {
  const std::string cause = GetLastServerErrorText();
  return CodeName(code) + (cause.empty() ? std::string() : ": " + cause);
}

// The first line of a failure's text: the cause, without the type and code
// lines a server exception appends.
std::string CauseOf(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

bool IsJsonConfiguration(const std::filesystem::path& path) { return path.extension() == ".json"; }

std::string ReadText(const std::filesystem::path& path) {
  // A folder opens as a stream and reads as nothing: it would be refused as
  // an empty JSON text, not as the folder it is.
  std::error_code kind;
  if (std::filesystem::is_directory(path, kind)) {
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(EISDIR) +
                             "; the configuration must be a file");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a start without its file locations leaves out, the members spelled
// as the configuration's form spells them; empty when nothing is left out.
// The server says so in its log only: a client's first deduped-file call (a
// backup's first call) would otherwise answer a bare 7.
std::string UnavailableFileServices(const QorMisc::IServiceConfiguration& configuration, bool json) {
  const auto member = [json](const char* name) {
    std::string spelled = name;
    if (json) spelled[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(spelled[0])));
    return "\"" + spelled + "\"";
  };
  constexpr const char* kAnswer =
      " (what the example file_backup stores): their operations answer 7 (QorInvalidOperation)";
  if (configuration.GetSimpleFilesLocation().empty() && configuration.GetSimpleFilesTempLocalLocation().empty()) {
    return "the configuration sets neither " + member("SimpleFilesLocation") + " nor " +
           member("SimpleFilesTempLocalLocation") + ": this server keeps no simple files and no deduped files" +
           kAnswer;
  }
  if (configuration.GetDedupedFilesLocation().empty()) {
    return "the configuration sets no " + member("DedupedFilesLocation") + ": this server keeps no deduped files" +
           kAnswer;
  }
  return {};
}

// Threads of the host's own listener in the cloud start.
constexpr uint32_t kCloudListenerThreads = 16;

int WaitForStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  std::cout << "Received " << strsignal(received) << "; stopping the storage server." << std::endl;
  return received;
}

int RunOnCloudTable(const std::string& table, uint8_t instance, uint32_t servicePort,
                    const std::optional<QorHost::ListenTarget>& listen) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Before the server starts on the table: a port in use or an address of
  // no interface here fails at once, with no service started and stopped
  // again on the shared storage.
  if (listen) {
    try {
      QorRemoteServer::CheckListenAddress(listen->Address, listen->Port);
    } catch (const std::exception& e) {
      std::cerr << "qor_server: " << CauseOf(e) << std::endl;
      return 1;
    }
  }
  std::cout << "Starting the storage server on cloud table " << table << std::endl;
  const std::u16string name(table.begin(), table.end());
  QorApi::IStorageApi* server = nullptr;
  const uint64_t started = StartServerWithAzureStorage(name.c_str(), instance, servicePort, &server);
  if (started != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the storage server did not start: " << FailureText(started)
              << " (the configuration account file is "
              << (std::getenv("QOR_CONFIGURATION_ACCOUNT_FILE") != nullptr
                      ? std::getenv("QOR_CONFIGURATION_ACCOUNT_FILE")
                      : "/etc/qor/configurationAccount")
              << "; see the server log)" << std::endl;
    return 1;
  }
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> listener;
  if (listen) {
    // Another process may have taken the port since the check.
    try {
      listener = std::make_unique<QorRemoteServer::Remoting::RemoteServer>(
          listen->Address, listen->Port, std::make_shared<QorRemoteServer::CallsWrapper::CallsWrapper>(server),
          kCloudListenerThreads);
    } catch (const std::exception& e) {
      std::cerr << "qor_server: " << CauseOf(e) << std::endl;
      StopServer(server);
      return 1;
    }
    std::cout << "Serving the storage API over TCP on port " << listen->Port
              << ". The protocol has no authentication: whoever can connect can read, write and delete records."
              << std::endl;
  }
  std::cout << "Storage server started; stop it with Ctrl-C (SIGINT) or SIGTERM." << std::endl;
  WaitForStopSignal(stopSignals);
  // No remote request may be running while the services shut down.
  listener.reset();
  const uint64_t stopped = StopServer(server);
  if (stopped != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the stop of the storage server failed: " << FailureText(stopped) << std::endl;
    return 1;
  }
  std::cout << "Storage server stopped." << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its connection (a Redis instance, a client, the cloud
  // service) makes a write fail, never ends the server.
  std::signal(SIGPIPE, SIG_IGN);
  QorHost::HostCommandLine line;
  try {
    line = QorHost::HostCommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "qor_server: " << e.what() << "\n" << QorHost::HostCommandLine::Usage();
    return 2;
  }
  if (line.ShowHelp) {
    std::cout << QorHost::HostCommandLine::Usage();
    return 0;
  }
  // Before any plug-in is loaded: the local-file plug-in sizes its bound of
  // open files from the soft limit.
  const auto descriptors = QorRemoteServer::Remoting::DescriptorLimit::Raise();
  if (descriptors.Error != 0) {
    std::cerr << "qor_server: warning: " << descriptors.Describe() << std::endl;
  } else {
    std::cout << "qor_server: " << descriptors.Describe() << std::endl;
  }
  if (line.AzureTable) {
    return RunOnCloudTable(*line.AzureTable, static_cast<uint8_t>(line.Instance), line.ServicePort, line.Listen);
  }
  std::optional<std::filesystem::path> configurationPath = line.ConfigurationPath;
  const std::optional<QorHost::ListenTarget>& listen = line.Listen;

  std::string logDirectory;
  // The instance registry of a single-instance server: there when a server
  // ran on this data folder before.
  std::string registryPath;
  std::string jsonConfiguration;
  std::string listening;
  std::string unavailable;
  try {
    if (!configurationPath) {
      configurationPath = std::filesystem::path(kHostDataDirectory) / kHostConfigurationFile;
      if (QorHost::WriteDefaultConfigurationIfMissing(*configurationPath, kHostDataDirectory)) {
        std::cout << "Wrote the default configuration to " << configurationPath->string() << "\n";
      }
      // Earlier versions wrote an XML default; it stays, unused, for whoever
      // changed it.
      const auto earlier = std::filesystem::path(kHostDataDirectory) / kHostEarlierConfigurationFile;
      if (std::filesystem::exists(earlier)) {
        std::cout << "Note: " << earlier.string() << " is not used; start with --config " << earlier.string()
                  << " to use it (in process only, without a listener)\n";
      }
    }
    if (IsJsonConfiguration(*configurationPath)) {
      jsonConfiguration = ReadText(*configurationPath);
      if (listen) jsonConfiguration = QorHost::WithListenTarget(jsonConfiguration, *listen);
      QorMisc::XmlServiceConfiguration configuration;
      std::vector<std::string> unknownMembers;
      std::vector<std::string> repeatedMembers;
      QorMisc::ReadJsonConfiguration(jsonConfiguration.c_str(), configuration, &unknownMembers, &repeatedMembers);
      for (const std::string& member : unknownMembers) {
        std::cerr << "qor_server: warning: " << configurationPath->string() << ": configuration member \"" << member
                  << "\" is not known and is ignored\n";
      }
      // A setting appended to change one given earlier would change nothing
      // without a word.
      for (const std::string& member : repeatedMembers) {
        std::cerr << "qor_server: warning: " << configurationPath->string() << ": configuration member \"" << member
                  << "\" is given again and that value is ignored; the first one is used\n";
      }
      QorMisc::CheckConfiguredPathKinds(configuration, QorMisc::ConfigurationForm::Json);
      unavailable = UnavailableFileServices(configuration, true);
      logDirectory = configuration.GetLocalLogFilePath();
      if (configuration.GetRunningInSingleInstanceMode()) registryPath = configuration.GetInstanceInfoDbPath();
      if (configuration.GetPort() != 0) {
        const std::string address = configuration.GetListenAddress();
        listening = "Serving the storage API over TCP on " +
                    (address.empty() ? std::string("every IPv4 interface") : address) + ", port " +
                    std::to_string(configuration.GetPort()) +
                    ". The protocol has no authentication: whoever can connect can read, write and delete records.";
      }
    } else {
      if (listen) {
        std::cerr << "qor_server: --listen needs a JSON configuration; an XML one starts no listener\n";
        return 2;
      }
      std::vector<std::string> unknownKeys;
      const auto configuration = QorMisc::LoadXmlConfigurationFile(configurationPath->string(), &unknownKeys);
      for (const std::string& key : unknownKeys) {
        std::cerr << "qor_server: warning: " << configurationPath->string() << ": configuration key \"" << key
                  << "\" is not known and is ignored\n";
      }
      QorMisc::CheckConfiguredPathKinds(*configuration, QorMisc::ConfigurationForm::Xml);
      unavailable = UnavailableFileServices(*configuration, false);
      logDirectory = configuration->GetLocalLogFilePath();
      if (configuration->GetRunningInSingleInstanceMode()) registryPath = configuration->GetInstanceInfoDbPath();
    }
  } catch (const std::exception& e) {
    std::cerr << "qor_server: cannot use the configuration " << configurationPath->string() << ": " << CauseOf(e)
              << "\n";
    return 1;
  }

  // The server's threads inherit this mask, so the signals reach only the
  // wait below, also the SIGINT a remote StopInstance raises.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::cout << "Starting the storage server with " << configurationPath->string() << "\n"
            << "Logs are written to " << (logDirectory.empty() ? std::string(".") : logDirectory) << std::endl;
  std::error_code registryQuery;
  const bool ranBefore = !registryPath.empty() && std::filesystem::exists(registryPath, registryQuery);
  QorApi::IStorageApi* server = nullptr;
  const uint64_t started =
      IsJsonConfiguration(*configurationPath)
          ? StartServerWithFilesystemStorageInlineJsonConfig(jsonConfiguration.c_str(), 0, &server)
          : StartServerWithFilesystemStorageXmlConfig(configurationPath->string().c_str(), 0, &server);
  if (started != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the storage server did not start: " << FailureText(started) << std::endl;
    return 1;
  }
  if (!listening.empty()) std::cout << listening << "\n";
  if (!unavailable.empty()) {
    std::cerr << "qor_server: warning: " << configurationPath->string() << ": " << unavailable << std::endl;
  }
  // The start recovered before it returned (the log tells what it did).
  uint8_t clean = 1;
  if (ranBefore && server->IsCleanShutdown(clean) == QorDataStructs::QorNoError && clean == 0) {
    std::cout << "The previous run of the storage server did not stop cleanly (it was killed, crashed or failed a "
                 "step of its stop); this start recovered what that run left behind (see the log)\n";
  }
  std::cout << "Storage server started; stop it with Ctrl-C (SIGINT) or SIGTERM." << std::endl;

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  std::cout << "Received " << strsignal(received) << "; stopping the storage server." << std::endl;
  const uint64_t stopped = StopServer(server);
  if (stopped != QorDataStructs::QorNoError) {
    std::cerr << "qor_server: the stop of the storage server failed: " << FailureText(stopped) << std::endl;
    return 1;
  }
  std::cout << "Storage server stopped." << std::endl;
  return 0;
}
