#pragma once
// Reaches another instance's ref-count logs on page blobs: each Build makes a
// page-blob file factory over the configuration's logs path (its first
// element names the container) with the configuration's connection string.
// Thread-safe; the services structure must outlive the builder.

#include "server/refcount/IForeignRefCountLogsFactoryBuilder.h"

namespace QorCore {
struct ServiceContext;
}  // namespace QorCore

namespace QorAzure {

class AzureForeignRefCountLogsFactoryBuilder : public QorCore::IForeignRefCountLogsFactoryBuilder {
 public:
  explicit AzureForeignRefCountLogsFactoryBuilder(QorCore::ServiceContext* services) : services_(services) {}
  std::unique_ptr<QorMisc::Filesystem::IFileFactory> Build(const QorCore::RefCountLogServiceConfig& config) override;

 private:
  QorCore::ServiceContext* services_;
};

}  // namespace QorAzure
