/*
 * Forwards to the owned library object; the context pointer is used unchecked, which holds because
 * a PluginLibrary that finished construction has a context until it is moved from.
 */
#include "server/api/plugins/Plugin.h"

namespace QorPlugin {

Plugin::Plugin(PluginLibrary library) : library_(std::make_unique<PluginLibrary>(std::move(library))) {}

Plugin::~Plugin() = default;

IPluginApi* Plugin::GetPluginApi() const { return library_->GetContext()->api; }

const std::string& Plugin::GetName() const { return library_->GetContext()->name; }

const uint64_t* Plugin::GetReservedField() const { return &library_->GetContext()->reserved; }

const std::string& Plugin::GetLibraryFileName() const { return library_->GetFileName(); }

}  // namespace QorPlugin
