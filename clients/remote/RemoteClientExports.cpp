// The exports of qor_remote_client.

#include "qor/RemoteClientExports.h"

#include "clients/remote/ConnectionRegistry.h"
#include "clients/remote/ConnectionSlot.h"
#include "clients/remote/QorConnection.h"
#include "clients/remote/RemoteClientLogging.h"
#include "server/foundation/logging/LogWriter.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace QorRemoteClient {

namespace {

// The limit is inclusive: 1024 connections pass and 1025 are refused. Together with the lower
// bound of 1 it keeps the later cast to uint32_t from changing the value.
constexpr int32_t MaxConnectionsCount = 1024;

// Handed to RunClientFrame as the callback for failures. It is noexcept, so an exception escaping
// from the logging itself would end the process; the catch-all drops it instead.
void LogExportFailure(const std::exception& failure) noexcept {
  try {
    // Held for the write, as InitLogging may replace it meanwhile.
    if (const auto logger = QorLogger::LogWriter::GetSharedInstance();
        logger != nullptr && logger->IsEnabled(QorLogger::LogSeverity::Error)) {
      logger->WriteException(QorLogger::LogService::Unspecified, "QorRemoteClient::ExecuteWithErrorHandling",
                             QorLogger::LogSeverity::Error, std::string(), failure);
    }
  } catch (...) {
  }
}

}  // namespace

// Runs an export's work in the library's frame (ConnectionSlot.h); a failure
// is logged under "QorRemoteClient::ExecuteWithErrorHandling".
template <typename Body>
uint64_t ExecuteWithErrorHandling(Body&& body) noexcept {
  return QorRemoteClientCommon::RunClientFrame(&LogExportFailure, std::forward<Body>(body));
}

}  // namespace QorRemoteClient

using QorRemoteClientCommon::ConnectionRegistry;
using QorRemoteClientCommon::QorConnection;

uint64_t Connect(const char* host, int32_t port, int32_t connectionsCount, QorApi::IStorageApi** handle) {
  // These arguments are refused before the frame is entered, so this refusal is not logged and
  // *handle keeps its value. The port is not checked here but passed on to the connection.
  if (host == nullptr || handle == nullptr || connectionsCount < 1 ||
      connectionsCount > QorRemoteClient::MaxConnectionsCount) {
    return QorDataStructs::QorInvalidParameter;
  }
  return QorRemoteClient::ExecuteWithErrorHandling([&] {
    // The out pointer is assigned last: a throw while constructing or registering leaves the
    // caller's variable as it was.
    auto connection = std::make_unique<QorConnection>(host, port, static_cast<uint32_t>(connectionsCount));
    *handle = ConnectionRegistry::Instance().Add(std::move(connection));
    return uint64_t{QorDataStructs::QorNoError};
  });
}

uint64_t Disconnect(QorApi::IStorageApi* handle) {
  // Null is a successful no-op, whereas a handle the registry does not hold, such as one already
  // disconnected, is refused below.
  if (handle == nullptr) return QorDataStructs::QorNoError;
  return QorRemoteClient::ExecuteWithErrorHandling([&] {
    std::shared_ptr<QorConnection> connection = ConnectionRegistry::Instance().Remove(handle);
    if (!connection) return uint64_t{QorDataStructs::QorInvalidParameter};
    // The handle is out of the registry by now. Dropping the reference here keeps a destruction it
    // triggers inside the frame; a call on another thread that still holds the connection delays
    // that destruction until it lets go.
    connection.reset();
    return uint64_t{QorDataStructs::QorNoError};
  });
}

uint64_t StopInstance(QorApi::IStorageApi* handle) {
  return QorRemoteClient::ExecuteWithErrorHandling([&] {
    // The shared pointer keeps the connection alive for the whole request, even when another
    // thread disconnects the same handle meanwhile.
    const std::shared_ptr<QorConnection> connection = ConnectionRegistry::Instance().Find(handle);
    if (!connection) return uint64_t{QorDataStructs::QorInvalidParameter};
    // No result is taken from this call, so the export reports success unless an exception leaves
    // it.
    connection->StopInstance();
    return uint64_t{QorDataStructs::QorNoError};
  });
}

uint64_t InitLogging(const QorRemoteClient::LoggingSettings* settings) {
  return QorRemoteClient::ExecuteWithErrorHandling(
      [&] { return QorRemoteClientCommon::InstallRemoteClientLogger(settings); });
}
