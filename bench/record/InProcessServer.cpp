/*
 * Runs a storage server inside the benchmark's process, from a configuration file written into the
 * server's own directory. The constructor builds the settings, saves them and starts the server;
 * Stop or the destructor ends it.
 */
#include "bench/record/InProcessServer.h"

#include "qor/LocalServerExports.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/host/DefaultConfiguration.h"

#include <stdexcept>
#include <string>

namespace QorBench {

InProcessServer::InProcessServer(const std::filesystem::path& directory) : directory_(directory) {
  std::filesystem::create_directories(directory_);
  auto configuration = QorHost::MakeDefaultConfiguration(directory_);
  configuration.SetCompressionAlgorithm(Compression::AlgorithmDescription{Compression::caNone, 0});
  configuration.SetGeneratingRefCountLogsEnabled(false);
  const auto path = directory_ / "server.xml";
  QorMisc::SaveXmlConfigurationFile(configuration, path.string(), false);
  // The server reads its settings from the file, so every change to the configuration has to come
  // before the save above.
  const uint64_t code = StartServerWithFilesystemStorageXmlConfig(path.string().c_str(), 0, &server_);
  if (code != 0 || server_ == nullptr) {
    server_ = nullptr;
    throw std::runtime_error("the server did not start (code " + std::to_string(code) + "); see " +
                             (directory_ / "logs").string());
  }
}

InProcessServer::~InProcessServer() {
  // The code is dropped because a destructor must not throw; call Stop first to learn of a failed
  // shutdown.
  if (server_ != nullptr) StopServer(server_);
}

uint64_t InProcessServer::DatastoreBytes() const {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_ / "datastores")) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

void InProcessServer::Stop() {
  if (server_ == nullptr) return;
  const uint64_t code = StopServer(server_);
  // Cleared before the code is examined, so that the destructor does not stop the same server
  // again when this throws.
  server_ = nullptr;
  if (code != 0) throw std::runtime_error("the server did not stop cleanly (code " + std::to_string(code) + ")");
}

}  // namespace QorBench
