/*
 * Validates the host's logging settings, turns their UTF-16 texts into UTF-8, prepares the
 * directory and then replaces the process-wide log writer. Every refusal returns before
 * CreateInstance, which is what leaves an earlier writer in place. The closing debug record goes
 * through the shared instance, like the records of the exports.
 */
#include "clients/remote/RemoteClientLogging.h"

#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/Utf16Text.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace QorRemoteClientCommon {

namespace {

// The logger's defaults; the settings replace the file count, the rotation
// size and the severity.
constexpr uint64_t LoggingQueueLimit = 10000;

// A directory that exists (made when missing) and that this process may
// create files in.
bool LoggingDirectoryUsable(const std::filesystem::path& directory) {
  std::error_code error;
  // The error code is not examined, because the directory check that follows decides: a path below
  // a regular file cannot be created and ends there with false. These overloads report filesystem
  // errors through the code instead of throwing.
  std::filesystem::create_directories(directory, error);
  if (!std::filesystem::is_directory(directory, error)) return false;
  // Creating a file in a directory takes both write and search permission on it, so both are asked
  // for.
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

uint64_t InstallRemoteClientLogger(const QorRemoteClient::LoggingSettings* settings) {
  if (settings == nullptr || settings->LogDirectory == nullptr || settings->FileNamePattern == nullptr ||
      settings->RotationSize == 0 || settings->MaxFiles == 0) {
    return QorDataStructs::QorInvalidParameter;
  }
  const std::string directory = QorMisc::Utf16ToUtf8(settings->LogDirectory);
  const std::string pattern = QorMisc::Utf16ToUtf8(settings->FileNamePattern);
  // A text that is not null can still be empty, which the pointer checks above let through.
  if (directory.empty() || pattern.empty()) return QorDataStructs::QorInvalidParameter;
  if (!LoggingDirectoryUsable(directory)) return QorDataStructs::QorFilesystemError;

  QorLogger::LoggerConfiguration configuration;
  // A directory "/tmp/logs" and a pattern "a_%N.log" give "/tmp/logs/a_%N.log".
  configuration.fileNamePattern = (std::filesystem::path(directory) / pattern).string();
  configuration.rotationSize = settings->RotationSize;
  configuration.maxFiles = settings->MaxFiles;
  configuration.minimalSeverity = settings->MinimalSeverity;
  configuration.queueLimit = LoggingQueueLimit;
  QorLogger::LogWriter::CreateInstance(configuration);
  if (const auto logger = QorLogger::LogWriter::GetSharedInstance();
      logger != nullptr && logger->IsEnabled(QorLogger::LogSeverity::Debug)) {
    logger->Write(QorLogger::LogService::Unspecified, "QorRemoteClient::InitLogging", QorLogger::LogSeverity::Debug,
                  QorMisc::FormatString("Initialized remote client logging to write logs at %s", directory));
  }
  return QorDataStructs::QorNoError;
}

}  // namespace QorRemoteClientCommon
