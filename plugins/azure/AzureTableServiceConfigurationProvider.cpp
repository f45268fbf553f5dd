/*
 * Turns the rows of one cloud table partition into a configuration object. The connection string
 * is fetched when the provider is constructed and kept for its lifetime, so a changed account file
 * is noticed only by a new provider, while the rows are queried anew for each configuration.
 * Failures are thrown before a configuration is returned, so a caller gets a new object or an
 * exception.
 */
#include "plugins/azure/AzureTableServiceConfigurationProvider.h"

#include "plugins/azure/AzureServiceConfiguration.h"
#include "plugins/azure/AzureTableHandle.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace QorAzure {

namespace {

// The account key grants the whole configuration account, so the file is
// never echoed: only its path reaches messages.
std::string ReadAccountFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw QorMisc::InvalidOperationException("The configuration account file " + path + " cannot be read");
  }
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Files written by editors and `echo` end with a line break that is no part
  // of the connection string.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (content.empty()) {
    throw QorMisc::InvalidOperationException("The configuration account file " + path + " is empty");
  }
  struct stat status {};
  // The mask keeps the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. A
  // failing stat only skips the warning, since the content has already been read.
  if (::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning,
            "The configuration account file %s is accessible to group or others; it holds an account key",
            path);
  }
  return content;
}

}  // namespace

AzureTableServiceConfigurationProvider::AzureTableServiceConfigurationProvider(
    uint8_t instanceId, std::string tableName, std::shared_ptr<QorAzureStorage::IHttpTransport> transport)
    : ServiceConfigurationProvider(instanceId),
      tableName_(std::move(tableName)),
      connectionString_(ReadAccountFile(AccountFilePath())),
      transport_(std::move(transport)) {}

AzureTableServiceConfigurationProvider::~AzureTableServiceConfigurationProvider() = default;

std::string AzureTableServiceConfigurationProvider::AccountFilePath() {
  const char* named = std::getenv(AccountFileVariable);
  // A variable that is set but empty counts as unset.
  return named != nullptr && *named != '\0' ? named : DefaultAccountFile;
}

std::string AzureTableServiceConfigurationProvider::ReadAccountConnectionString() {
  return ReadAccountFile(AccountFilePath());
}

std::unique_ptr<QorMisc::IServiceConfiguration> AzureTableServiceConfigurationProvider::CreateConfiguration() {
  if (tableName_.empty()) throw QorMisc::ArgumentException("tableName");
  const auto table = AzureTableHandle::OpenCloudTable(connectionString_, tableName_, transport_);
  ConfigurationRows rows;
  for (auto& row : table->QueryEntitiesByProperty(AzureServiceConfiguration::ConfigurationPartition, -1)) {
    // The key is copied out first because moving the row takes its RowKey along.
    std::string key = row.RowKey;
    rows.emplace(std::move(key), std::move(row));
  }
  if (rows.empty()) throw QorMisc::ArgumentException("configurationName");
  // Both the rows and the table handle end with this call, so they can serve the configuration
  // only while it is being constructed.
  return std::make_unique<AzureServiceConfiguration>(rows, *table);
}

}  // namespace QorAzure
