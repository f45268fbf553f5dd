/*
 * Lists the files of the log folder and copies one of them, piece by piece, into a new deduped
 * file. A save resolves the name, opens the source and fixes its size under the log writer's lock,
 * then loops: read a piece, pad it, process it, create the archive if there is none yet, and
 * write. One fresh session id ties together the open, the creation, the writes and the close. An
 * exception after the creation leads to DiscardArchive and is then passed on.
 */
#include "server/dedupedfiles/logs/LogFileRetriever.h"

#include "qor/CallerInfo.h"
#include "qor/DedupedFileInfo.h"
#include "qor/DedupedFileTypes.h"
#include "qor/QorRecordMetadata.h"
#include "qor/WriteSession.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/dedupedfiles/logs/LogFolder.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/workitems/DedupedFileListItems.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace QorCore {

namespace {

using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;

template <typename T>
T& LogFileRequire(T* service, const char* what) {
  if (service == nullptr) throw QorMisc::InvalidOperationException(QorMisc::FormatString("%s is not available", what));
  return *service;
}

// The first failing record's code is the whole save's failure.
void LogFileThrowOnFailure(const std::vector<QorErrorCodes>& codes, uint64_t expected, const char* message) {
  for (const QorErrorCodes code : codes) {
    if (code == QorDataStructs::QorNoError) continue;
    const std::string text = QorMisc::FormatString(message, static_cast<int>(code));
    QOR_LOG(LogService::DataProcessingService, LogSeverity::Error, "%s", text);
    throw QorMisc::InvalidOperationException(text);
  }
  // A result without a code for each record would let records go unchecked.
  if (codes.size() != expected) {
    // The generic error code stands in here, because no single record's code describes a result of
    // the wrong length.
    const std::string text = QorMisc::FormatString(message, static_cast<int>(QorDataStructs::QorGenericError));
    QOR_LOG(LogService::DataProcessingService, LogSeverity::Error, "%s", text);
    throw QorMisc::InvalidOperationException(text);
  }
}

// Closes and deletes an archive whose save failed. Failures here are logged
// only: the save's own failure is what the caller learns.
void DiscardArchive(IDedupedFileService& dedupedFiles, const QorDataStructs::DedupedFileHandle& handle,
                    const std::string& name, const QorRemoteCommon::WriteSession& session) {
  // Closing and deleting have separate try blocks, so a failed close does not keep the delete from
  // being attempted.
  try {
    dedupedFiles.CloseDedupedFile(handle, session);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close log archive %s", name);
  }
  try {
    QorDataStructs::DedupedFileName slot{};
    // std::copy does not check its destination, so the name must fit the slot: "tmp/" and a
    // 36-character UUID make 40 characters.
    std::copy(name.begin(), name.end(), slot.begin());
    const auto result = dedupedFiles.DeleteDedupedFiles(
        std::make_shared<ExecutionQueueItems::DedupedFileDeleteFiles>(std::vector{slot}, session));
    // One name was passed in, so only the first code is of interest.
    if (!result->Errors.empty() && result->Errors.front() != QorDataStructs::QorNoError) {
      QOR_LOG(LogService::DedupedFileService, LogSeverity::Error, "Failed to delete log archive %s. Error code: %d.",
              name, static_cast<int>(result->Errors.front()));
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to delete log archive %s", name);
  }
}

}  // namespace

// files_ may point at localFiles_ inside this same object, so a member-wise copy would still refer
// to the first object's factory. A factory passed in by the caller must outlive the retriever.
LogFileRetriever::LogFileRetriever(const LogFileRetrieverServices& services, QorMisc::Filesystem::IFileFactory* files)
    : services_(services), files_(files != nullptr ? files : &localFiles_) {}

void LogFileRetriever::GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions) {
  descriptions.clear();
  const auto configuration = services_.Configuration.GetConfiguration();
  const LogFolder folder(configuration->GetLocalLogFilePath());
  // Built apart from the output and moved over only at the end: if the size or time of one file
  // cannot be read and the factory throws, the caller's list stays empty instead of half filled.
  std::vector<QorDataStructs::LogFileDescription> listed;
  for (const std::string& name : folder.ListNames(*files_)) {
    const std::string path = folder.PathOf(name);
    const uint64_t size = files_->GetFileSize(path, QorMisc::Filesystem::WriteSessionId{});
    const int64_t time = static_cast<int64_t>(files_->GetLastWriteTime(path));
    listed.push_back(QorDataStructs::LogFileDescription::Make(name, size, time));
  }
  descriptions = std::move(listed);
}

std::string LogFileRetriever::SaveLogFileToDedupedFile(const std::string& fileName) {
  const auto configuration = services_.Configuration.GetConfiguration();
  // The name is resolved first, so a refused name is reported even where the deduped file service
  // is absent, and both checks come before anything is opened or created.
  const std::string path = LogFolder(configuration->GetLocalLogFilePath()).Resolve(fileName);
  auto& dedupedFiles = LogFileRequire(services_.DedupedFiles, "Deduped file service");
  const auto& compressor = services_.Compressor;
  auto& items = services_.WorkItems;

  const auto session = QorRemoteCommon::WriteSession::Local(QorMisc::FromBoostUuid(QorMisc::NewRandomUuid()));

  std::unique_ptr<QorMisc::Filesystem::IFile> source;
  uint64_t size = 0;
  {
    // Records logged meanwhile wait in the writer's queue; nothing here logs.
    std::unique_lock<std::mutex> fileWriting;
    // Without a log writer the lock stays empty and the file is simply opened. Otherwise the lock
    // ends with this block, before any of the processing below, which may log.
    if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr) {
      fileWriting = logger->LockFileWriting();
    }
    // Shared: two saves of one file, and the log writer, go on side by side.
    source = files_->OpenSharedForReading(path, QorMisc::ToBoostUuid(session.Id));
    // This size bounds every later read, so lines appended to the log during the save are left
    // out.
    size = source->GetSize();
  }

  const std::string name = "tmp/" + boost::uuids::to_string(QorMisc::NewRandomUuid());
  // Rounds up without adding to the size first: 5000 bytes are 2 whole blocks and a rest of 904,
  // hence 3 records.
  const uint64_t blocks = size / BlockSize + (size % BlockSize != 0 ? 1 : 0);
  const int32_t refCountMode = configuration->GetGeneratingRefCountLogsEnabled() ? 1 : 2;
  static constexpr std::array<uint8_t, 32> kNoEncryption{};

  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(blocks, MaxRecordsPerWrite) * BlockSize));
  std::vector<uint8_t> processed;
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> codes;
  std::optional<QorDataStructs::DedupedFileHandle> handle;
  // Setting `handle` also marks that an archive exists, which the catch block relies on to know
  // whether there is anything to discard.
  const auto createArchive = [&] {
    handle = dedupedFiles.CreateDedupedFile(name, QorDataStructs::DedupedFileInfo::Request(1, BlockSize, size, blocks),
                                            QorDataStructs::CallerInfo::Local(session.Id));
  };
  try {
    // An empty file never enters the loop, so its archive is created here; without this the close
    // below would dereference an empty optional.
    if (blocks == 0) createArchive();
    for (uint64_t position = 0; position < blocks;) {
      const uint64_t offset = position * BlockSize;
      // For 2,100,000 bytes there are 1026 records and a buffer of 2,097,152 bytes. The first pass
      // takes 1024 records; the second has 2848 bytes left, which make 2 records with 1248 bytes
      // of zero padding.
      const uint64_t length = std::min<uint64_t>(size - offset, buffer.size());
      const uint64_t count = length / BlockSize + (length % BlockSize != 0 ? 1 : 0);
      source->Read(offset, length, buffer.data(), QorMisc::Filesystem::FileIoOrigin::Start);
      // Only the last record of the file is short.
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length),
                buffer.begin() + static_cast<std::ptrdiff_t>(count * BlockSize), uint8_t{0});
      compressor.ProcessRecordsForWrite(buffer.data(), count, BlockSize, ProcessingFlags, kNoEncryption.data(),
                                        processed, metadata, codes);
      // Has to pass before the metadata is used and before an archive is created for the first
      // piece.
      LogFileThrowOnFailure(codes, count, "Failed to process log file data for write. Error code: %d.");
      if (!handle) createArchive();

      const QorDataStructs::ChunkDescriptor chunk{position, count, 0, 0};
      uint64_t processedLength = 0;
      // Processed records can differ in size, so the length of the piece is the sum of their sizes
      // and not count * BlockSize.
      for (uint64_t i = 0; i < count; ++i) processedLength += metadata[i].DataSize;
      const auto result = dedupedFiles.WriteRawData(
          items.CreateDedupedFileWrite(session, processed.data(), metadata.data(), refCountMode, count, 0, *handle, 1,
                                       &chunk, true, BlockSize, processedLength, kNoEncryption));
      LogFileThrowOnFailure(result->Errors, count, "Failed to write log file data. Error code: %d.");
      position += count;
    }
    // Inside the try block, so that an archive whose close fails is discarded too and its name is
    // not returned.
    dedupedFiles.CloseDedupedFile(*handle, session);
  } catch (...) {
    // The name was never returned, so no client could ever read or delete a
    // half-written archive: it goes with the failure.
    if (handle) DiscardArchive(dedupedFiles, *handle, name, session);
    // Rethrows the original exception with its type and code unchanged.
    throw;
  }
  return name;
}

}  // namespace QorCore
