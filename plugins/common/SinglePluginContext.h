#pragma once
// The one context of a plug-in module and the API object it points to, built
// on the first call and kept for the life of the process. A call after a
// failed build tries again. Any thread; every call returns the same pointer.

#include "plugins/common/interfaces/PluginContext.h"

#include <memory>
#include <mutex>

namespace QorPlugin {

template <typename Api>
PluginContext* SinglePluginContext(const char* name) {
  static std::once_flag once;
  static PluginContext context;
  static std::unique_ptr<Api> api;
  std::call_once(once, [name] {
    auto created = std::make_unique<Api>();
    context.name = name;
    context.reserved = 0;
    context.api = created.get();
    api = std::move(created);
  });
  return &context;
}

}  // namespace QorPlugin
