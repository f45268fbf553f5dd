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
// Thread safety: any thread; a logger being replaced delivers what it holds
// before it goes.

#include "qor/RemoteClientExports.h"

#include <cstdint>

namespace QorRemoteClientCommon {

uint64_t InstallRemoteClientLogger(const QorRemoteClient::LoggingSettings* settings);

}  // namespace QorRemoteClientCommon
