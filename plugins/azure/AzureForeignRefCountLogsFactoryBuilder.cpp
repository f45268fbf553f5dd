/*
 * Builds a page-blob file factory from the given configuration and passes ownership to the caller;
 * the builder keeps only the statistics pointer it hands on.
 */
#include "plugins/azure/AzureForeignRefCountLogsFactoryBuilder.h"

#include "plugins/azure/FileFactoryPageBlobBased.h"

namespace QorAzure {

std::unique_ptr<QorMisc::Filesystem::IFileFactory> AzureForeignRefCountLogsFactoryBuilder::Build(
    const QorCore::RefCountLogServiceConfig& config) {
  return std::make_unique<Filesystem::FileFactoryPageBlobBased>(config.LogsPath, config.ConnectionString, statistics_);
}

}  // namespace QorAzure
