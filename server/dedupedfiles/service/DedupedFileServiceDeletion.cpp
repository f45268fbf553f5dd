// The deletion queue of the deduped file service: files marked for deletion
// wait there until the deletion thread releases their records and removes
// them; at start the queue is filled from the deletion folder.

#include "server/dedupedfiles/service/DedupedFileService.h"

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/simplefiles/service/ISimpleFileService.h"

#include <cstdint>
#include <limits>

namespace QorCore {

namespace {

using QorLogger::LogService;
using QorLogger::LogSeverity;

}  // namespace

void DedupedFileService::QueueForDeletion(const ContextPtr& context) {
  if (!context->ReadOnlySessions.empty() || !IsEmptyCaller(context->Owner)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Cannot delete file %s that still has external owners", context->ReaderWriter->GetName()),
        QorDataStructs::QorFileSystemEntryInvalidLockOwner);
  }
  deletionQueue_.Add(context);
  context->QueuedForDeletion = true;
}

void DedupedFileService::FillDeletionQueue() {
  std::vector<std::string> entries;
  try {
    uint64_t cursor = 0;
    entries = services_->SimpleFileService->ListSimpleFiles(
        QorDataStructs::Uuid{}, DedupedFileIo::JoinRoot(rootPath_, DedupedFileIo::GetDeletionFolderName()), true, false,
        false, std::numeric_limits<uint64_t>::max(), cursor);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "%s",
                      "Failed to list the deduped files waiting for deletion");
    return;
  }
  for (const std::string& entry : entries) {
    const std::string name = DedupedFileIo::GetDeletionFolderName() + "\\" + entry;
    ContextPtr context;
    try {
      context = std::make_shared<OpenDedupedFileContext>();
      context->ReaderWriter = readerWriterFactory_->OpenReaderWriter(name, QorDataStructs::CallerInfo::None(), 2);
      context->RelativeOpenCount = 1;
      context->ReaderWriter->Load();
      std::lock_guard lock(mutex_);
      Insert(context);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to open file %s for deletion",
                        entry);
      continue;
    }
    deletionQueue_.Add(context);
    context->QueuedForDeletion = true;
  }
}

void DedupedFileService::DeleteQueued(const ContextPtr& context) {
  try {
    context->ReaderWriter->Delete(QorRemoteCommon::WriteSession::None());
    std::lock_guard lock(mutex_);
    openFiles_.erase(context->Handle);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to delete file %s",
                      context->ReaderWriter->GetName());
  }
}

void DedupedFileService::DeletionLoop() {
  while (!stopped_.load()) {
    ContextPtr context;
    try {
      deletionQueue_.Take(context);
    } catch (const QorMisc::BlockingCollectionCompletedException&) {
      return;
    } catch (...) {
      return;
    }
    // Files still queued at a stop stay in the deletion folder.
    if (stopped_.load()) return;
    DeleteQueued(context);
  }
}

void DedupedFileService::StartDeletionThread() {
  deletionQueue_.ResetCompleted();
  deletionThread_ = std::thread([this] { DeletionLoop(); });
}

void DedupedFileService::StopDeletionThread() {
  deletionQueue_.CompleteAdding();
  if (deletionThread_.joinable()) {
    deletionThread_.join();
  }
}

}  // namespace QorCore
