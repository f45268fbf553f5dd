#pragma once
// Reaches another instance's ref-count logs on page blobs: each Build makes a
// page-blob file factory over the configuration's logs path (its first
// element names the container) with the configuration's connection string.
// Thread-safe; the statistics service (null in a process without one) must
// outlive the builder.

#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"

namespace QorMisc {
class IStatService;
}  // namespace QorMisc

namespace QorAzure {

class AzureForeignRefCountLogsFactoryBuilder : public QorCore::IForeignRefCountLogsFactoryBuilder {
 public:
  explicit AzureForeignRefCountLogsFactoryBuilder(QorMisc::IStatService* statistics) : statistics_(statistics) {}
  std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const QorCore::RefCountLogServiceConfig& config) override;

 private:
  QorMisc::IStatService* statistics_;
};

}  // namespace QorAzure
