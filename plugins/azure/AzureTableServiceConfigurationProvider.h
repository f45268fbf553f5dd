#pragma once
// The configuration provider of a server whose configuration lives in a cloud
// table. The configuration account's connection string is read once, at
// construction, from the file named by QOR_CONFIGURATION_ACCOUNT_FILE
// (default /etc/qor/configurationAccount); trailing line breaks are dropped.
// Each Reload opens the table (creating it when missing) and builds a fresh
// AzureServiceConfiguration from it.
//
// Errors: a missing, unreadable or empty account file throws
// InvalidOperationException (code 7) naming the path, never its content; a
// file readable by group or others is logged as a warning and used. Reload:
// an empty table name throws ArgumentException "tableName" before any
// request; a table without rows in partition "configuration" throws
// ArgumentException "configurationName"; table and reading errors propagate
// and the previous configuration stays (ServiceConfigurationProvider).
//
// Thread safety: as ServiceConfigurationProvider.

#include "plugins/azure/storage/HttpTransport.h"
#include "server/config/ServiceConfigurationProvider.h"

#include <memory>
#include <string>

namespace QorAzure {

class AzureTableServiceConfigurationProvider : public QorMisc::ServiceConfigurationProvider {
 public:
  static constexpr const char* AccountFileVariable = "QOR_CONFIGURATION_ACCOUNT_FILE";
  static constexpr const char* DefaultAccountFile = "/etc/qor/configurationAccount";

  // `transport` null: the production transport.
  AzureTableServiceConfigurationProvider(uint8_t instanceId, std::string tableName,
                                         std::shared_ptr<QorAzureStorage::IHttpTransport> transport = nullptr);
  ~AzureTableServiceConfigurationProvider() override;

  // The file the connection string is read from.
  static std::string AccountFilePath();
  // The connection string in that file, read as the constructor reads it
  // (same errors); for other processes that use the same account.
  static std::string ReadAccountConnectionString();

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override;

 private:
  const std::string tableName_;
  const std::string connectionString_;
  std::shared_ptr<QorAzureStorage::IHttpTransport> transport_;
};

}  // namespace QorAzure
