#pragma once
// Which storage plug-ins the servers of this process have initialised. Servers
// of one process share a plug-in library: the first server that starts on it
// initialises it (handing it the process logger and global thread pool) and
// the last one that stops uninitialises it, so that one server's stop never
// takes the logger away from a plug-in another server still uses.
//
// Thread safety: callers hold the start mutex (StartMutex()).

namespace QorPlugin {
class IPluginApi;
class PluginInitialization;
}  // namespace QorPlugin

namespace QorServer {

// Initialise when no server uses `api` yet; count one more user. A throwing
// Initialize counts nothing.
void AcquirePluginInitialization(QorPlugin::IPluginApi& api, const QorPlugin::PluginInitialization& initialization);
// Count one user less; the last one uninitialises. A plug-in without users is
// left alone.
void ReleasePluginInitialization(QorPlugin::IPluginApi& api);

}  // namespace QorServer
