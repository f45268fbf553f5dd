#include "plugins/azure/AzureForeignRefCountLogsFactoryBuilder.h"

#include "plugins/azure/FileFactoryPageBlobBased.h"
#include "server/foundation/ServiceContext.h"

namespace QorAzure {

std::unique_ptr<QorMisc::Filesystem::IFileFactory> AzureForeignRefCountLogsFactoryBuilder::Build(
    const QorCore::RefCountLogServiceConfig& config) {
  return std::make_unique<Filesystem::FileFactoryPageBlobBased>(
      config.LogsPath, config.ConnectionString, services_ != nullptr ? services_->StatService : nullptr);
}

}  // namespace QorAzure
