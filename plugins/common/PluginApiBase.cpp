#include "plugins/common/PluginApiBase.h"

#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/logging/LogWriter.h"

namespace QorPlugin {

PluginApiBase::~PluginApiBase() = default;

void PluginApiBase::Initialize(const PluginInitialization& initialization) {
  // The host may initialise its plug-ins at every start; only the first one
  // after an Uninitialize counts.
  if (initialized_) return;
  supportedVersions_ = std::make_unique<std::set<uint32_t>>(CreateSupportedVersions());
  // Virtual, so that a plug-in can attach more than the base does.
  AttachHostServices(initialization);
  initialized_ = true;
}

void PluginApiBase::Uninitialize() {
  if (!initialized_) return;
  DetachHostServices();
  initialized_ = false;
}

const std::set<uint32_t>* PluginApiBase::GetSupportedVersions() const { return supportedVersions_.get(); }

void PluginApiBase::AttachHostServices(const PluginInitialization& initialization) {
  QorLogger::LogWriter::AttachInstance(initialization.logger);
  QorMisc::Concurrency::AttachGlobalThreadPool(initialization.globalThreadPool);
}

void PluginApiBase::DetachHostServices() {
  // The host destroys its logger right after uninitialising its plug-ins: stop
  // writing through it first.
  QorLogger::LogWriter::AttachInstance(nullptr);
}

}  // namespace QorPlugin
