// The data operations of the deduped file service: writes, key matches and
// reads, each posted to the service's queue "DedupedFileIo" and waited for.

#include "server/dedupedfiles/service/DedupedFileService.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <utility>

namespace QorCore {

// The queue passes items and outcomes as the base type ServiceItem, so callers name the concrete
// result type and it is recovered here by a cast. The item handed to the work is ignored: each
// caller's lambda has captured its own typed pointer.
template <typename Result>
std::shared_ptr<Result> DedupedFileService::RunOnQueue(std::shared_ptr<ServiceItem> item,
                                                       std::function<std::shared_ptr<ServiceItem>()> work) {
  // The caller holds no lock of the service: with a slot free, the item
  // runs on the caller's thread.
  const std::shared_ptr<ServiceItem> outcome =
      executionQueue_->RunAndWait(std::move(item), [work = std::move(work)](const ServiceItem&) { return work(); });
  // The cast gives null both when the work returned null and when it returned another result type,
  // so both end in the same error below.
  auto result = std::dynamic_pointer_cast<Result>(outcome);
  if (result == nullptr) {
    throw QorMisc::InvalidOperationException("A deduped-file operation produced no result",
                                             QorDataStructs::QorGenericError);
  }
  return result;
}

// The read-only check comes before the session check: a write from a foreign session to a
// read-only file is reported as read-only, not as an invalid session.
DedupedFileService::ContextPtr DedupedFileService::WritableContext(uint64_t handle,
                                                                   const QorRemoteCommon::WriteSession& session) {
  // Held only for the lookup and the checks. It is released on return, so the caller's data
  // transfer does not block the rest of the service.
  std::lock_guard lock(mutex_);
  ContextPtr context = FindOpenFile(handle).Context;
  if (context->ReaderWriter->IsReadOnly()) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file handle %llu has been opened read-only", handle),
        QorDataStructs::QorDedupedFileReadOnly);
  }
  if (!(context->Owner.CallerId == session.Id)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file handle %llu was opened in different session", handle),
        QorDataStructs::QorDedupedFileInvalidSession);
  }
  return context;
}

// Takes no session, unlike WritableContext: the handle alone selects the file, whether it is open
// for writing or read-only.
DedupedFileService::ContextPtr DedupedFileService::ReadableContext(uint64_t handle) {
  std::lock_guard lock(mutex_);
  return FindOpenFile(handle).Context;
}

std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> DedupedFileService::WriteRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) {
  // The item is copied into both arguments, not moved: argument evaluation order is unspecified,
  // so a move could empty it before the lambda captures it. The handle is resolved inside the
  // work, so the checks see the table as it is when the item runs, not when it was posted.
  return RunOnQueue<ExecutionQueueItems::DedupedFileWriteResult>(item, [this, item]() -> std::shared_ptr<ServiceItem> {
    // The context keeps the reader/writer alive should the file be closed
    // meanwhile.
    const ContextPtr context = WritableContext(item->File.Handle, item->Session);
    return context->ReaderWriter->WriteRawData(item);
  });
}

std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> DedupedFileService::MatchKeysIncRefs(
    std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) {
  return RunOnQueue<ExecutionQueueItems::DedupedFileWriteResult>(item, [this, item]() -> std::shared_ptr<ServiceItem> {
    // A match takes references, so it must pass the same writer and session checks as a write.
    const ContextPtr context = WritableContext(item->File.Handle, item->Session);
    return context->ReaderWriter->MatchKeysIncRefs(item);
  });
}

std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> DedupedFileService::ReadRawData(
    std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) {
  return RunOnQueue<ExecutionQueueItems::DedupedFileReadResult>(item, [this, item]() -> std::shared_ptr<ServiceItem> {
    const ContextPtr context = ReadableContext(item->File.Handle);
    return context->ReaderWriter->ReadRawData(item);
  });
}

// The file-list items run on the queue too, behind the data operations
// posted before them.
std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfoResult> DedupedFileService::GetDedupedFilesInfo(
    std::shared_ptr<ExecutionQueueItems::DedupedFileGetFilesInfo> item) {
  return RunOnQueue<ExecutionQueueItems::DedupedFileGetFilesInfoResult>(
      item, [this, item]() -> std::shared_ptr<ServiceItem> { return GetDedupedFilesInfoInternal(*item); });
}

std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFilesResult> DedupedFileService::DeleteDedupedFiles(
    std::shared_ptr<ExecutionQueueItems::DedupedFileDeleteFiles> item) {
  // The captured pointer keeps the item alive while the internal method uses it by reference.
  return RunOnQueue<ExecutionQueueItems::DedupedFileDeleteFilesResult>(
      item, [this, item]() -> std::shared_ptr<ServiceItem> { return DeleteDedupedFilesInternal(*item); });
}

}  // namespace QorCore
