/*
 * Opens one plug-in library, finds its context export, calls it, and keeps the returned context
 * with the file name. The handle is stored as soon as the open succeeds, so a later failure, an
 * assignment or the destructor can close it through Unload. A move passes the handle on and leaves
 * the source empty, so one open is closed once.
 */
#include "server/api/plugins/PluginLibrary.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

namespace QorPlugin {

namespace {

// dlerror hands out its message once and clears it, so a second call for the same failure would
// give the fallback text.
std::string LastLoaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) {
  ::dlerror();
  // RTLD_NODELETE: a plug-in stays mapped after its handle closes. The
  // libraries it brings (TLS and HTTP clients among them) register exit
  // handlers and keep thread-local state; unmapping them while the process
  // runs on would leave those pointing at nothing.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Failed to load library from %s: %s", path.c_str(), LastLoaderError().c_str()));
  }
  module_ = module;
  // A constructor that throws gets no destructor call, so the catch block has to close the handle
  // itself.
  try {
    ::dlerror();
    void* symbol = ::dlsym(module, LoadPluginContextExportName);
    if (symbol == nullptr) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Failed to get address of %s from %s", LoadPluginContextExportName, path.c_str()));
    }
    const auto loadPluginContext = reinterpret_cast<LoadPluginContextFunction>(symbol);
    PluginContext* context = loadPluginContext();
    if (context == nullptr) throw QorMisc::InvalidOperationException("Failed to load plugin info");
    context_ = context;
    fileName_ = std::filesystem::path(path).filename().string();
  } catch (...) {
    Unload();
    throw;
  }
}

PluginLibrary::~PluginLibrary() { Unload(); }

PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      fileName_(std::move(other.fileName_)) {}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first; overwriting module_ would lose it.
    Unload();
    module_ = std::exchange(other.module_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    fileName_ = std::move(other.fileName_);
  }
  return *this;
}

void PluginLibrary::Unload() noexcept {
  if (module_ != nullptr) ::dlclose(module_);
  module_ = nullptr;
  context_ = nullptr;
}

}  // namespace QorPlugin
