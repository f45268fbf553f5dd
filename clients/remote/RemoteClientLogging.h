#pragma once
// The logger of qor_remote_client, installed by InitLogging: its own process
// logger (the library links its own copy of the logging code), writing to
// files under a directory the host names. Until one is installed the library
// logs nothing.
//
// Errors (returned, never thrown): 8 for a null settings record or string, a
// RotationSize or MaxFiles of 0; 14 for a directory that cannot be created or
// written to. Nothing is installed then, and a logger installed earlier stays.
//
// Thread safety: any thread, also while calls on other threads log; a logger
// being replaced delivers what it holds and goes once the last of those
// writes let it go (the library's writers hold it for each write).

#include "qor/RemoteClientExports.h"

#include <cstdint>

namespace QorRemoteClientCommon {

uint64_t InstallRemoteClientLogger(const QorRemoteClient::LoggingSettings* settings);

}  // namespace QorRemoteClientCommon
