#pragma once
// The part of a storage plug-in's factory object that every plug-in shares:
// one-time initialisation that records the supported versions and attaches
// the host's logger and global thread pool to this library's globals, the
// detaching at uninitialisation, and the version query. Subclasses supply the
// factory operations and CreateSupportedVersions.
//
// Life: uninitialised -> Initialize -> initialised -> Uninitialize ->
// uninitialised, and again. A second Initialize while initialised changes
// nothing (neither the version set nor the attached services). After
// Uninitialize the library logs nothing until the next Initialize; the pool
// stays attached, because the host stops it only after its plug-ins.
//
// Thread safety: none. The host calls Initialize and Uninitialize on one
// thread, before and after all other use of the plug-in.

#include "plugins/common/interfaces/IPluginApi.h"

#include <cstdint>
#include <memory>
#include <set>

namespace QorPlugin {

class PluginApiBase : public IPluginApi {
 public:
  PluginApiBase() = default;
  ~PluginApiBase() override;
  PluginApiBase(const PluginApiBase&) = delete;
  PluginApiBase& operator=(const PluginApiBase&) = delete;

  void Initialize(const PluginInitialization& initialization) override;
  void Uninitialize() override;
  const std::set<uint32_t>* GetSupportedVersions() const override;
  // Makes the given logger this library's process logger (releasing the
  // previous reference) and the given pool its global thread pool.
  void AttachHostServices(const PluginInitialization& initialization) override;
  // Removes this library's process logger; the pool is left attached.
  void DetachHostServices() override;

  bool IsInitialized() const { return initialized_; }

 private:
  bool initialized_ = false;
  std::unique_ptr<std::set<uint32_t>> supportedVersions_;
};

}  // namespace QorPlugin
