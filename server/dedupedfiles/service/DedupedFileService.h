#pragma once
// The deduped file service (IDedupedFileService, and for the cumulative
// formats IDedupedFileServiceInternal): the table of open files keyed by
// handle, the entry locks, the execution queue "DedupedFileIo" of the data
// operations, and the deletion queue with its thread, which deletes files
// marked for deletion once nobody holds them.
//
// Construction: makes the root directory exist, queues every file a
// previous run left in the deletion folder (".stortmp", each opened
// read-only; one that cannot be opened is logged "Failed to open file %s for
// deletion" and left there) and starts the deletion thread.
//
// Uses from the services structure: the simple file service (storage), and
// through the reader/writer factory the raw-record writer, the data reading,
// inline reference-count and data writing services.
//
// Locks: one recursive mutex guards the tables and every context; it is
// held for the checks of every operation and for creates, opens and closes
// (their storage steps included), but not while data move, while a file is
// flushed on request, or while the deletion thread deletes. Reader/writers
// guard themselves. The relatives mutex (LockRelatives) comes before the
// service mutex wherever both are held.
//
// Shutdown: Stop, then FlushPendingFiles; the destructor stops the queue
// (waiting for running items) before anything else goes.

#include "include/qor/CallerInfo.h"
#include "server/config/ExecutionQueueSize.h"
#include "server/datastores/collections/BlockingCollection.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/service/FileSystemEntryLockContext.h"
#include "server/dedupedfiles/service/IDedupedFileService.h"
#include "server/dedupedfiles/service/IDedupedFileServiceInternal.h"
#include "server/dedupedfiles/service/OpenDedupedFileContext.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/workitems/ServiceItemMarkers.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QorCore {

struct ServiceContext;

class DedupedFileService final : public IDedupedFileService, public DedupedFileIo::IDedupedFileServiceInternal {
 public:
  // `queueSize`: the configured size of queue 10 "DedupedFileIo"; `rootPath`
  // the "DedupedFilesLocation". Needs the simple file service (7 without).
  DedupedFileService(const QorMisc::ExecutionQueueSize& queueSize, std::string rootPath, ServiceContext* services);
  ~DedupedFileService() override;
  DedupedFileService(const DedupedFileService&) = delete;
  DedupedFileService& operator=(const DedupedFileService&) = delete;

  QorDataStructs::DedupedFileHandle CreateDedupedFile(const std::string& name,
                                                      const QorDataStructs::DedupedFileInfo& request,
                                                      const QorDataStructs::CallerInfo& caller) override;
  QorDataStructs::DedupedFileInfo OpenDedupedFile(const std::string& name, const QorDataStructs::CallerInfo& caller,
                                                  int32_t openMode) override;
  void FlushDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override;
  void CloseDedupedFile(const QorDataStructs::DedupedFileHandle& handle,
                        const QorRemoteCommon::WriteSession& session) override;
  void SetDedupedFileSize(const QorDataStructs::DedupedFileHandle& handle, uint64_t size,
                          const QorRemoteCommon::WriteSession& session) override;
  QorDataStructs::DedupedFileHandle CreateDedupedFileChild(const QorDataStructs::DedupedFileHandle& parent,
                                                           const std::string& name,
                                                           const QorDataStructs::CallerInfo& caller) override;
  void FlushPendingFiles() override;
  void Stop() override;
  void HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> WriteRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileWrite> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileWriteResult> MatchKeysIncRefs(
      std::shared_ptr<ExecutionQueueItems::DedupedFileAskKeysIncrementRefs> item) override;
  std::shared_ptr<ExecutionQueueItems::DedupedFileReadResult> ReadRawData(
      std::shared_ptr<ExecutionQueueItems::DedupedFileRead> item) override;

  void OpenRelatives(const std::string& parentName, DedupedFileIo::IDedupeFileCumulative*& parent,
                     const std::vector<std::string>& childNames,
                     std::vector<DedupedFileIo::IDedupeFileCumulative*>& children,
                     const QorRemoteCommon::WriteSession& session) override;
  void CloseRelatives(const std::string& parentName, const std::vector<std::string>& childNames,
                      const QorRemoteCommon::WriteSession& session) override;
  std::unique_lock<std::mutex> LockRelatives() override;

  const std::string& RootPath() const { return rootPath_; }
  // The number of files in the open-file table (waiting deletions included).
  size_t OpenFileCount();

 private:
  using ContextPtr = std::shared_ptr<OpenDedupedFileContext>;
  using ServiceItem = ExecutionQueueItems::DedupedFileServiceItem;
  using Queue = QorMisc::ExecutionQueue<ServiceItem, ServiceItem>;

  struct OpenFile {
    QorDataStructs::DedupedFileHandle Handle;
    ContextPtr Context;
  };

  // --- Open files (mutex_ held) ---
  // A normalised and checked client name.
  std::string ClientName(const std::string& name) const;
  ContextPtr FindOpenFileByName(const std::string& name);
  OpenFile& FindOpenFile(uint64_t handle);
  // 103 "Directory has been locked" unless the caller may change (or read)
  // entries of `directory`.
  void RequireModifyUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory);
  void RequireReadUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory);
  ContextPtr OpenInternal(const std::string& name, const QorDataStructs::CallerInfo& caller, int32_t openMode,
                          bool load, bool asRelative);
  void CloseInternal(uint64_t handle, const QorRemoteCommon::WriteSession& session, bool final, bool asRelative);
  // Puts a context into the table under a new handle.
  void Insert(const ContextPtr& context);
  // The writer is gone: its waiting transactions go and its header is
  // written as a flush would; failures are logged.
  void AbandonWriter(OpenDedupedFileContext& context, const QorRemoteCommon::WriteSession& ownerSession);
  // A file nobody holds any more leaves the table: one marked for deletion
  // is queued (kept in the table until deleted), any other is closed.
  // Failures are logged.
  void Release(uint64_t handle, const ContextPtr& context);

  // --- Data operations ---
  // The context of an open file for a write or match by `session` (86, 87,
  // 89 in this order).
  ContextPtr WritableContext(uint64_t handle, const QorRemoteCommon::WriteSession& session);
  ContextPtr ReadableContext(uint64_t handle);
  template <typename Result>
  std::shared_ptr<Result> RunOnQueue(std::shared_ptr<ServiceItem> item,
                                     std::function<std::shared_ptr<ServiceItem>()> work);

  // --- Deletion ---
  // mutex_ held: 104 while the context has a writer or read-only openers;
  // 15 once the deletion queue takes no more.
  void QueueForDeletion(const ContextPtr& context);
  void FillDeletionQueue();
  void DeletionLoop();
  // Deletes a queued file and takes it out of the table; failures logged.
  void DeleteQueued(const ContextPtr& context);
  void StartDeletionThread();
  void StopDeletionThread();

  const std::string rootPath_;
  std::unique_ptr<Queue> executionQueue_;
  ServiceContext* const services_;
  std::unique_ptr<DedupedFileIo::ReaderWriterFactory> readerWriterFactory_;
  std::unordered_map<uint64_t, OpenFile> openFiles_;
  std::unordered_map<std::string, std::shared_ptr<FileSystemEntryLockContext>> entryLocks_;
  std::recursive_mutex mutex_;
  std::mutex relativesMutex_;
  QorMisc::BlockingCollection<ContextPtr> deletionQueue_{0};
  std::atomic<bool> stopped_{false};
  std::thread deletionThread_;
  // Handles are never reused: a closed handle stays unknown.
  uint64_t nextHandle_ = 1;
};

}  // namespace QorCore
