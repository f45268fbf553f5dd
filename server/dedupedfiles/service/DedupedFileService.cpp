/*
 * Keeps the table of open deduped files: creating, opening or making a child puts a shared context
 * with its reader/writer under a new handle, and later calls find it by that handle. Three kinds
 * of hold keep a context there: the owner of a writable file, the set of sessions reading a
 * read-only one, and a count of relative holds. When the last hold goes, the entry is erased or
 * passed to the deletion queue. One recursive mutex guards the tables; a client's flush and the
 * storage of new files of format 1 or 2 and of children are done without it, so state is reserved
 * beforehand or checked again afterwards. Ended connections and shutdown release files in their
 * clients' stead.
 */
#include "server/dedupedfiles/service/DedupedFileService.h"

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/IDedupeFileCumulative.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace QorCore {

namespace {

using QorDataStructs::CallerInfo;
using QorDataStructs::DedupedFileHandle;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::WriteSession;

std::string DfsSessionText(const QorDataStructs::Uuid& id) { return boost::uuids::to_string(QorMisc::ToBoostUuid(id)); }

// The write session a caller's records and flushes run under.
WriteSession DfsSessionOf(const CallerInfo& caller) {
  WriteSession session;
  session.Id = caller.CallerId;
  session.RemoteEndpoint = caller.RemoteEndpoint;
  return session;
}

// A caller made from a write session, with no remoting session.
CallerInfo DfsCallerOf(const WriteSession& session) {
  // SessionId keeps its default. That is enough for OpenRelatives, which counts its holds in
  // RelativeOpenCount and records no owner or reader.
  CallerInfo caller;
  caller.CallerId = session.Id;
  caller.RemoteEndpoint = session.RemoteEndpoint;
  return caller;
}

// Does not return, so FindOpenFile may use its iterator right after the check.
[[noreturn]] void DfsHandleNotOpen(uint64_t handle) {
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Deduped file handle %llu has not been opened", handle),
      QorDataStructs::QorDedupedFileNotOpened);
}

// Raised when the caller's id differs from the owner's CallerId; the SessionId of the connection
// plays no part in these checks.
[[noreturn]] void DfsOtherSession(uint64_t handle) {
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Deduped file handle %llu was opened in different session", handle),
      QorDataStructs::QorDedupedFileInvalidSession);
}

// Keeps a lone slash: "/data/dfs//" becomes "/data/dfs", while "/" and an empty root come back
// unchanged.
std::string DfsTrimRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here. The
// factory reads rootPath_ and services_ is taken from the factory, so the declarations must keep
// rootPath_, readerWriterFactory_ and services_ in that order.
DedupedFileService::DedupedFileService(const QorMisc::ExecutionQueueSize& queueSize, std::string rootPath,
                                       const DedupedFileIo::ReaderWriterServices& services)
    : rootPath_(DfsTrimRoot(std::move(rootPath))),
      executionQueue_(std::make_unique<Queue>(queueSize.Size, QorMisc::DedupedFileIo)),
      readerWriterFactory_(std::make_unique<DedupedFileIo::ReaderWriterFactory>(services, rootPath_, this)),
      services_(readerWriterFactory_->Services()) {
  // With a load factor of 1, reserving 8 gives both tables room for eight entries before their
  // first rehash.
  openFiles_.max_load_factor(1.0f);
  openFiles_.reserve(8);
  entryLocks_.max_load_factor(1.0f);
  entryLocks_.reserve(8);
  // A root that cannot be made shows up in the first operation that uses it.
  try {
    if (!services_.SimpleFiles.DirectoryExists(rootPath_)) {
      services_.SimpleFiles.CreateDirectory(rootPath_);
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                      "Failed to make the deduped-files root %s", rootPath_);
  }
  // The queue is filled before the thread that works it off starts. Files that could not be queued
  // in an earlier run and stayed in the deletion folder get their next chance here.
  FillDeletionQueue();
  StartDeletionThread();
}

// An exception leaving a destructor ends the process, so whatever Stop throws is swallowed. This
// body does not flush files that are still open; FlushPendingFiles does that and has to be called
// before.
DedupedFileService::~DedupedFileService() {
  try {
    Stop();
  } catch (...) {
  }
  // Running items use the tables: the queue ends first.
  executionQueue_.reset();
}

// Counts table entries, not opens: a file read by three sessions counts once, and one waiting in
// the deletion queue still counts.
size_t DedupedFileService::OpenFileCount() {
  std::lock_guard lock(mutex_);
  return openFiles_.size();
}

// --- Names, lookups, locks ------------------------------------------------------

std::string DedupedFileService::ClientName(const std::string& name, bool allowRoot) const {
  // Normalized before it is checked, because the open-file table, creating_ and entryLocks_
  // compare names exactly and need a single spelling.
  std::string normalized = DedupedFileIo::NormalizeName(name);
  // The root is a single backslash once normalized. It skips CheckClientName, and only for callers
  // that pass allowRoot.
  if (allowRoot && normalized == "\\") return normalized;
  DedupedFileIo::CheckClientName(normalized, rootPath_);
  return normalized;
}

std::string DedupedFileService::EntryName(const QorDataStructs::DedupedFileSystemEntry& entry, bool allowRoot) const {
  // The field may lack its terminator: at most its capacity is read.
  const size_t length = ::strnlen(entry.Name, QorDataStructs::DedupedFileSystemEntry::NameCapacity);
  // strnlen gives the full capacity only when it met no NUL, so the longest accepted name is
  // NameCapacity - 1 bytes.
  if (length == QorDataStructs::DedupedFileSystemEntry::NameCapacity) {
    throw QorMisc::InvalidOperationException("Invalid deduped file name: no terminator",
                                             QorDataStructs::QorInvalidParameter);
  }
  return ClientName(std::string(entry.Name, length), allowRoot);
}

std::string DedupedFileService::FullPath(const std::string& name) const {
  return DedupedFileIo::JoinRoot(rootPath_, name);
}

DedupedFileIo::EntryMetadataFiles DedupedFileService::Metadata() const {
  return DedupedFileIo::EntryMetadataFiles(services_.Files);
}

// Walks the whole table, which is keyed by handle, so the cost grows with the number of open
// files. Call it with mutex_ held and a normalized name. Names still being created are not found
// here; callers look in creating_ for those.
DedupedFileService::ContextPtr DedupedFileService::FindOpenFileByName(const std::string& name) {
  for (const auto& [handle, file] : openFiles_) {
    if (file.Context->ReaderWriter->GetName() == name) return file.Context;
  }
  return nullptr;
}

// The reference points into openFiles_ and dies with its entry. Use it under mutex_, and copy the
// Context pointer out before letting the mutex go.
DedupedFileService::OpenFile& DedupedFileService::FindOpenFile(uint64_t handle) {
  const auto found = openFiles_.find(handle);
  if (found == openFiles_.end()) DfsHandleNotOpen(handle);
  return found->second;
}

// No lock entry means that everyone may modify. A shared lock refuses everyone, its owners
// included; any other type admits just the callers among its owners. Only this exact name is
// looked up, without walking up to parent directories. Call it with mutex_ held.
bool DedupedFileService::CanModifyUnderLock(const QorDataStructs::Uuid& callerId, const std::string& name) {
  const auto found = entryLocks_.find(DedupedFileIo::NormalizeName(name));
  if (found == entryLocks_.end()) return true;
  const FileSystemEntryLockContext& lock = *found->second;
  if (lock.LockType == FseltShared) return false;
  return std::any_of(lock.LockOwners.begin(), lock.LockOwners.end(),
                     [&](const CallerInfo& owner) { return owner.CallerId == callerId; });
}

// Does not look at the lock type: whatever the lock, only its owners may read. With a shared lock
// held by A, A can open files in the directory but not create any there, and B can do neither.
bool DedupedFileService::CanReadUnderLock(const QorDataStructs::Uuid& callerId, const std::string& name) {
  const auto found = entryLocks_.find(DedupedFileIo::NormalizeName(name));
  if (found == entryLocks_.end()) return true;
  const auto& owners = found->second->LockOwners;
  return std::any_of(owners.begin(), owners.end(), [&](const CallerInfo& owner) { return owner.CallerId == callerId; });
}

void DedupedFileService::RequireModifyUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory) {
  if (CanModifyUnderLock(callerId, directory)) return;
  throw QorMisc::InvalidOperationException("Directory has been locked",
                                           QorDataStructs::QorFileSystemEntryInvalidLockType);
}

void DedupedFileService::RequireReadUnderLock(const QorDataStructs::Uuid& callerId, const std::string& directory) {
  if (CanReadUnderLock(callerId, directory)) return;
  throw QorMisc::InvalidOperationException("Directory has been locked",
                                           QorDataStructs::QorFileSystemEntryInvalidLockType);
}

// Hands out a copy, so the caller can go through the owners after the mutex is free.
std::vector<CallerInfo> DedupedFileService::LockOwners(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = entryLocks_.find(DedupedFileIo::NormalizeName(name));
  return found == entryLocks_.end() ? std::vector<CallerInfo>{} : found->second->LockOwners;
}

// Call it with mutex_ held, after ReaderWriter is set and the first hold is recorded: the mode
// comes from the reader/writer (2 for read-only, 1 for writable), and an entry without holds has
// no close that would remove it. Handles come from a counter, so a stale handle does not hit a
// file opened later.
void DedupedFileService::Insert(const ContextPtr& context) {
  context->Handle = nextHandle_++;
  context->Mode = context->ReaderWriter->IsReadOnly() ? 2 : 1;
  openFiles_.emplace(context->Handle, OpenFile{DedupedFileHandle{context->Handle, context->Mode}, context});
}

// --- Create, open, close ----------------------------------------------------------

QorDataStructs::DedupedFileHandle DedupedFileService::CreateDedupedFile(const std::string& name,
                                                                        const QorDataStructs::DedupedFileInfo& request,
                                                                        const CallerInfo& caller) {
  if (request.IndexFileFormat == QorDataStructs::IfNone) {
    QorMisc::FailAssertion("QorCore::DedupedFileService::CreateDedupedFile",
                           "fileInfo.IndexFileFormat != QorDataStructs::IfNone");
  }
  const std::string normalized = ClientName(name);
  // A file of format 1 or 2 makes its storage without the service's mutex
  // (its creation is synced and registered): its name is reserved meanwhile.
  // A cumulative file opens its relatives while it is made: under the mutex.
  const bool alone =
      request.IndexFileFormat == QorDataStructs::IfJolvBase || request.IndexFileFormat == QorDataStructs::IfJolvIncremental;
  std::unique_lock lock(mutex_);
  // Operations that wait for the creates in progress go first.
  if (alone) createsEnded_.wait(lock, [&] { return createWaiters_ == 0; });
  // Checked after the wait above, not before it: the wait lets go of mutex_, and locks or names
  // may change meanwhile.
  RequireModifyUnderLock(caller.CallerId, DedupedFileIo::GetDirectoryName(normalized));
  // Both places are needed: openFiles_ has the finished files, creating_ the names whose storage
  // is being made while the mutex is free.
  if (FindOpenFileByName(normalized) != nullptr || creating_.contains(normalized)) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString("Deduped file %s exists unexpectedly", normalized),
                                             QorDataStructs::QorDedupedFileExists);
  }
  auto context = std::make_shared<OpenDedupedFileContext>();
  auto makeStorage = [&] {
    context->ReaderWriter = readerWriterFactory_->CreateReaderWriter(normalized, request);
    try {
      context->ReaderWriter->Load();
    } catch (...) {
      // A failed Load removes the files just made, so that the failed create does not leave them
      // under the name. When CreateReaderWriter itself throws there is no reader/writer yet, and
      // this step is not reached.
      context->ReaderWriter->DeleteFiles();
      throw;
    }
  };
  if (alone) {
    // From here to EndCreate the name counts as taken: another create fails with "exists", and
    // OpenInternal refuses it as open for writing.
    creating_.insert(normalized);
    lock.unlock();
    try {
      makeStorage();
    } catch (...) {
      // EndCreate changes creating_, so the mutex comes first. The reservation must go on failure
      // too, or NamespaceLock would wait for it forever and the name could not be used again.
      lock.lock();
      EndCreate(normalized);
      throw;
    }
    // The reservation ends and Insert runs under one hold of the mutex, so no other thread sees
    // the name as neither reserved nor open.
    lock.lock();
    EndCreate(normalized);
  } else {
    makeStorage();
  }
  context->Owner = caller;
  Insert(context);
  return openFiles_.at(context->Handle).Handle;
}

// Call it with mutex_ held. Waiters are woken only when the last reservation goes, because
// NamespaceLock waits for creating_ to be empty, not for one particular name.
void DedupedFileService::EndCreate(const std::string& name) {
  creating_.erase(name);
  if (creating_.empty()) createsEnded_.notify_all();
}

// Returns with mutex_ held at a moment when no create is in progress. While createWaiters_ is
// above zero, new creates of format 1 or 2 stay back, so a steady stream of them cannot keep this
// caller waiting. The wait gives up just one level of the recursive mutex: a thread that already
// holds mutex_ must not call this, or the creates it waits for could never finish.
std::unique_lock<std::recursive_mutex> DedupedFileService::NamespaceLock() {
  std::unique_lock lock(mutex_);
  if (!creating_.empty()) {
    ++createWaiters_;
    createsEnded_.wait(lock, [&] { return creating_.empty(); });
    // The condition variable serves both directions: the last waiter wakes the creates held back
    // in CreateDedupedFile, which go on once the returned lock is released.
    if (--createWaiters_ == 0) createsEnded_.notify_all();
  }
  return lock;
}

// Adds one hold to the named file and opens it first if it is not in the table. Call it with
// mutex_ held and a normalized name. asRelative chooses a counted hold over a reader or owner
// entry; openMode and load matter only when the file is not open yet.
DedupedFileService::ContextPtr DedupedFileService::OpenInternal(const std::string& name, const CallerInfo& caller,
                                                                int32_t openMode, bool load, bool asRelative) {
  ContextPtr context = FindOpenFileByName(name);
  // Being created: open for writing by its creator as soon as it exists.
  if (context == nullptr && creating_.contains(name)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s is opened in read/write mode, cannot open it in readonly mode", name),
        QorDataStructs::QorDedupedFileOpenedForWrite);
  }
  if (context == nullptr) {
    context = std::make_shared<OpenDedupedFileContext>();
    // Insert comes last, so a throw from here or from Load leaves no entry in the table.
    context->ReaderWriter = readerWriterFactory_->OpenReaderWriter(name, caller, openMode);
    if (load) context->ReaderWriter->Load();
    if (asRelative) {
      context->RelativeOpenCount = 1;
    } else if (context->ReaderWriter->IsReadOnly()) {
      context->ReadOnlySessions.insert(caller);
    } else {
      context->Owner = caller;
    }
    Insert(context);
    return context;
  }
  // A relative hold is granted even on a file that is open for writing; a client's open of such a
  // file is refused below.
  if (asRelative) {
    ++context->RelativeOpenCount;
    return context;
  }
  if (!context->ReaderWriter->IsReadOnly()) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s is opened in read/write mode, cannot open it in readonly mode", name),
        QorDataStructs::QorDedupedFileOpenedForWrite);
  }
  // One read-only open per caller: insert reports false when the caller is already in the set, and
  // then nothing has changed.
  if (!context->ReadOnlySessions.insert(caller).second) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s is already opened in readonly mode in scope of session %s", name,
                              DfsSessionText(caller.CallerId)),
        QorDataStructs::QorDedupedFileInvalidSession);
  }
  return context;
}

QorDataStructs::DedupedFileInfo DedupedFileService::OpenDedupedFile(const std::string& name, const CallerInfo& caller,
                                                                    int32_t openMode) {
  if (openMode != 1 && openMode != 2) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString("Unknown open mode %d", openMode),
                                             QorDataStructs::QorInvalidParameter);
  }
  const std::string normalized = ClientName(name);
  std::lock_guard lock(mutex_);
  RequireReadUnderLock(caller.CallerId, DedupedFileIo::GetDirectoryName(normalized));
  const ContextPtr context = OpenInternal(normalized, caller, openMode, true, false);
  QorDataStructs::DedupedFileInfo info = context->ReaderWriter->GetInfo();
  info.Handle = static_cast<int64_t>(context->Handle);
  // The mode Insert derived from IsReadOnly, which need not be the openMode that was asked for.
  info.Mode = context->Mode;
  return info;
}

// Works in three steps: check under mutex_, flush without it, then check again and give the hold
// back. Locals are destroyed in reverse order, so CloseMutex is also unlocked while the context
// that contains it still exists.
void DedupedFileService::CloseDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  // Declared first, so that it goes last: a file this close takes out of
  // the table is closed (and synced) once the service's mutex is free.
  ContextPtr context;
  {
    std::lock_guard lock(mutex_);
    context = FindOpenFile(handle.Handle).Context;
    // No flush is needed, so the whole close runs under one hold of the mutex. CloseInternal
    // checks that this session is among the readers.
    if (context->ReaderWriter->IsReadOnly()) {
      CloseInternal(handle.Handle, session, true, false);
      return;
    }
    if (!(context->Owner.CallerId == session.Id)) DfsOtherSession(handle.Handle);
  }
  // The writer's flush makes its records and its index durable: without the
  // service's mutex, so that the closes of other files go on meanwhile; one
  // close of this file at a time.
  std::lock_guard closing(context->CloseMutex);
  // Call it with mutex_ held. It compares the context as well as the handle, so just the entry
  // this close began with counts as open.
  auto stillOpen = [&] {
    const auto found = openFiles_.find(handle.Handle);
    return found != openFiles_.end() && found->second.Context == context;
  };
  {
    // The order is CloseMutex, then mutex_. Taking CloseMutex while holding mutex_ could deadlock
    // with this close.
    std::lock_guard lock(mutex_);
    // Another close of it, or the end of its connection, came first.
    if (!stillOpen()) DfsHandleNotOpen(handle.Handle);
    // Checked a second time because the connection may have ended while this thread waited for
    // CloseMutex. The file can then still be in the table, kept by a relative hold, but without an
    // owner.
    if (!(context->Owner.CallerId == session.Id)) DfsOtherSession(handle.Handle);
  }
  // A failed flush leaves the file open for another close.
  if (context->ReaderWriter->IsOpen()) context->ReaderWriter->Flush(session, true);
  std::lock_guard lock(mutex_);
  // Its connection ended during the flush, which released it: what the flush
  // made durable stays, and nothing is left to close.
  if (!stillOpen() || !(context->Owner.CallerId == session.Id)) return;
  // The last argument says the flush is done, so CloseInternal does not repeat it under the
  // service's mutex.
  CloseInternal(handle.Handle, session, true, false, true);
}

// Gives back one hold and takes the file out of service when none is left. Call it with mutex_
// held. A file with two readers and one relative hold needs three calls: the first two return at
// the unheld check, and the third erases the entry or queues it for deletion.
void DedupedFileService::CloseInternal(uint64_t handle, const WriteSession& session, bool final, bool asRelative,
                                       bool flushed) {
  const ContextPtr context = FindOpenFile(handle).Context;
  DedupedFileIo::IDedupedFileReaderWriter& readerWriter = *context->ReaderWriter;
  if (asRelative) {
    // Never goes below zero, so a surplus close does not spoil the test for remaining holds.
    if (context->RelativeOpenCount > 0) --context->RelativeOpenCount;
  } else if (!readerWriter.IsReadOnly()) {
    if (!(context->Owner.CallerId == session.Id)) DfsOtherSession(handle);
    // Before anything changes: a failed flush leaves the file open for
    // another close.
    if (!flushed && readerWriter.IsOpen()) readerWriter.Flush(session, true);
    context->Owner = CallerInfo{};
  } else {
    // Only CallerId is filled in, so this works only as long as the set tells callers apart by
    // that field alone. Comparing SessionId or RemoteEndpoint there would make every such close
    // fail.
    CallerInfo key;
    key.CallerId = session.Id;
    if (context->ReadOnlySessions.erase(key) == 0) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Deduped file handle %llu was not opened in readonly mode in scope of session %s",
                                handle, DfsSessionText(session.Id)),
          QorDataStructs::QorDedupedFileNotOpened);
    }
  }
  const bool unheld =
      context->RelativeOpenCount == 0 && context->ReadOnlySessions.empty() && IsEmptyCaller(context->Owner);
  if (!unheld) return;
  // With final false, as when OpenRelatives undoes a hold, a marked file is only dropped from the
  // table and not queued.
  if (final && readerWriter.IsMarkedForDeletion()) {
    // Kept in the table, under a relative hold, until the deletion loop has
    // deleted it.
    context->RelativeOpenCount = 1;
    QueueForDeletion(context);
    return;
  }
  openFiles_.erase(handle);
  // The last reference to the context closes the file: a data operation in
  // progress keeps it until it is done.
}

// Looks the file up under the mutex and flushes without it, so other files are not held up. The
// shared pointer keeps the context alive if the file is closed meanwhile. The final argument false
// sets this apart from the flush of a close, which passes true.
void DedupedFileService::FlushDedupedFile(const DedupedFileHandle& handle, const WriteSession& session) {
  ContextPtr context;
  {
    std::lock_guard lock(mutex_);
    context = FindOpenFile(handle.Handle).Context;
    if (!context->ReaderWriter->IsReadOnly() && !(context->Owner.CallerId == session.Id)) {
      DfsOtherSession(handle.Handle);
    }
  }
  // Release may have closed the file since the mutex was let go, even though this pointer still
  // refers to it; then there is nothing to flush.
  if (context->ReaderWriter->IsOpen()) context->ReaderWriter->Flush(session, false);
}

void DedupedFileService::SetDedupedFileSize(const DedupedFileHandle& handle, uint64_t size,
                                            const WriteSession& session) {
  ContextPtr context;
  {
    std::lock_guard lock(mutex_);
    context = FindOpenFile(handle.Handle).Context;
    if (!context->ReaderWriter->IsReadOnly() && !(context->Owner.CallerId == session.Id)) {
      DfsOtherSession(handle.Handle);
    }
  }
  // Resizing is a matter of the reader/writer's type, so the object itself is asked; the cast
  // gives null for formats that are not cumulative.
  auto* cumulative = dynamic_cast<DedupedFileIo::IDedupeFileCumulative*>(context->ReaderWriter.get());
  if (cumulative == nullptr) {
    throw QorMisc::InvalidOperationException("Deduped file is not cumulative and does not support resizing",
                                             QorDataStructs::QorDedupedFileDoesNotSupportFunctionality);
  }
  cumulative->SetSize(size, session);
}

QorDataStructs::DedupedFileHandle DedupedFileService::CreateDedupedFileChild(const DedupedFileHandle& parent,
                                                                             const std::string& name,
                                                                             const CallerInfo& caller) {
  const std::string normalized = ClientName(name);
  // Declared first, so that it goes last: a parent its readers closed
  // meanwhile is closed once the service's mutex is free.
  ContextPtr parentContext;
  // The child is made without the service's mutex (it copies the parent's
  // index and syncs five files): its name is reserved meanwhile, as a new
  // file's is, and a relative hold keeps the parent in the table.
  auto lock = NamespaceLock();
  RequireModifyUnderLock(caller.CallerId, DedupedFileIo::GetDirectoryName(normalized));
  parentContext = FindOpenFile(parent.Handle).Context;
  if (!parentContext->ReaderWriter->IsReadOnly() && !(parentContext->Owner.CallerId == caller.CallerId)) {
    DfsOtherSession(parent.Handle);
  }
  auto* cumulative = dynamic_cast<DedupedFileIo::IDedupeFileCumulative*>(parentContext->ReaderWriter.get());
  if (cumulative == nullptr) {
    throw QorMisc::InvalidOperationException("Deduped file is not cumulative and does not support creating child files",
                                             QorDataStructs::QorDedupedFileDoesNotSupportFunctionality);
  }
  const WriteSession session = DfsSessionOf(caller);
  // Keeps the parent in the table while the mutex is free. If its only reader closes now,
  // CloseInternal still finds a count of 1 and leaves the entry alone.
  ++parentContext->RelativeOpenCount;
  creating_.insert(normalized);
  lock.unlock();
  auto context = std::make_shared<OpenDedupedFileContext>();
  try {
    context->ReaderWriter = cumulative->CreateChild(normalized);
    context->ReaderWriter->Load();
  } catch (...) {
    // A child made but not loaded closes before the service is taken again.
    context->ReaderWriter.reset();
    lock.lock();
    EndCreate(normalized);
    // The hold goes back on failure as well; otherwise the count would stay above zero and the
    // parent could not leave the table by ordinary closes.
    CloseInternal(parentContext->Handle, session, true, true);
    throw;
  }
  lock.lock();
  EndCreate(normalized);
  context->Owner = caller;
  Insert(context);
  // Final: a parent marked for deletion meanwhile goes to the deletion
  // queue with its last hold. The child is made and handed out whatever
  // becomes of that hold.
  try {
    CloseInternal(parentContext->Handle, session, true, true);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                      "Failed to give back the hold of deduped file %s", parentContext->ReaderWriter->GetName());
  }
  return openFiles_.at(context->Handle).Handle;
}

// --- Relatives -------------------------------------------------------------------

void DedupedFileService::OpenRelatives(const std::string& parentName, DedupedFileIo::IDedupeFileCumulative*& parent,
                                       const std::vector<std::string>& childNames,
                                       std::vector<DedupedFileIo::IDedupeFileCumulative*>& children,
                                       const WriteSession& session) {
  // The calling thread may already hold mutex_, since a cumulative file opens its relatives while
  // CreateDedupedFile is making it. This is why the mutex is recursive.
  std::lock_guard lock(mutex_);
  const CallerInfo caller = DfsCallerOf(session);
  auto openRelative = [&](const std::string& name, const char* expression) {
    const ContextPtr context = OpenInternal(DedupedFileIo::NormalizeName(name), caller, 1, true, true);
    auto* cumulative = dynamic_cast<DedupedFileIo::IDedupeFileCumulative*>(context->ReaderWriter.get());
    // The hold was taken before the type was known, so it is given back before the call fails.
    if (cumulative == nullptr) {
      CloseInternal(context->Handle, session, false, true);
      QorMisc::FailAssertion("QorCore::DedupedFileService::OpenRelatives", expression);
    }
    return cumulative;
  };
  // The results are filled in one at a time. If a later name fails, parent and children show which
  // holds were already taken, in the form the pointer variant of CloseRelatives accepts.
  parent = nullptr;
  if (!parentName.empty()) parent = openRelative(parentName, "parent != nullptr && \"parent != nullptr\"");
  for (const std::string& childName : childNames) {
    children.push_back(openRelative(childName, "child != nullptr && \"child != nullptr\""));
  }
}

// Stops at the first name that is not open: the parent and the children before it are already
// released, those after it keep their holds.
void DedupedFileService::CloseRelatives(const std::string& parentName, const std::vector<std::string>& childNames,
                                        const WriteSession& session) {
  std::lock_guard lock(mutex_);
  auto closeRelative = [&](const std::string& name, const char* format) {
    const std::string normalized = DedupedFileIo::NormalizeName(name);
    const ContextPtr context = FindOpenFileByName(normalized);
    if (context == nullptr) {
      throw QorMisc::InvalidOperationException(QorMisc::FormatString(format, normalized),
                                               QorDataStructs::QorDedupedFileNotOpened);
    }
    // Final: a relative marked for deletion while it was held goes to the
    // deletion queue with its last hold, as with any other.
    CloseInternal(context->Handle, session, true, true);
  };
  if (!parentName.empty()) closeRelative(parentName, "Parent deduped file %s has not been opened");
  for (const std::string& childName : childNames) closeRelative(childName, "Child deduped file %s has not been opened");
}

void DedupedFileService::CloseRelatives(DedupedFileIo::IDedupeFileCumulative* parent,
                                        const std::vector<DedupedFileIo::IDedupeFileCumulative*>& children,
                                        const WriteSession& session) {
  std::lock_guard lock(mutex_);
  auto closeRelative = [&](DedupedFileIo::IDedupeFileCumulative* file) {
    // Converted to the pointer type the table stores, so that the comparison finds the same object
    // whatever its full type. The name serves only the error message.
    const DedupedFileIo::IDedupedFileReaderWriter* held = file;
    const auto found = std::find_if(openFiles_.begin(), openFiles_.end(), [&](const auto& entry) {
      return entry.second.Context->ReaderWriter.get() == held;
    });
    if (found == openFiles_.end()) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Relative deduped file %s has not been opened", file->GetName()),
          QorDataStructs::QorDedupedFileNotOpened);
    }
    // Final, as by name.
    CloseInternal(found->first, session, true, true);
  };
  if (parent != nullptr) closeRelative(parent);
  for (DedupedFileIo::IDedupeFileCumulative* child : children) closeRelative(child);
}

// A mutex apart from mutex_; the caller owns the returned lock, and the mutex stays taken until
// that lock is released or destroyed.
std::unique_lock<std::mutex> DedupedFileService::LockRelatives() { return std::unique_lock(relativesMutex_); }

// --- Sessions that end ---------------------------------------------------------------

void DedupedFileService::AbandonWriter(OpenDedupedFileContext& context, const WriteSession& ownerSession) {
  DedupedFileIo::IDedupedFileReaderWriter& readerWriter = *context.ReaderWriter;
  // Goes before the flush and before the check for an open file: the writer that would have ended
  // these transactions has gone.
  readerWriter.AbandonTransactions();
  if (!readerWriter.IsOpen()) return;
  try {
    // A failure is logged and not passed on, so that one file does not stop the callers' loops
    // over the others.
    readerWriter.Flush(ownerSession, true);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                      "Failed to write the header of deduped file %s whose writer has gone", readerWriter.GetName());
  }
}

// For a file whose last hold went with its connection; call it with mutex_ held. Unlike
// CloseInternal, which leaves closing to the last reference, this closes explicitly, so the file
// closes even while another thread still has the context.
void DedupedFileService::Release(uint64_t handle, const ContextPtr& context) {
  DedupedFileIo::IDedupedFileReaderWriter& readerWriter = *context->ReaderWriter;
  if (readerWriter.IsMarkedForDeletion()) {
    try {
      context->RelativeOpenCount = 1;
      QueueForDeletion(context);
      return;
    } catch (const std::exception& e) {
      // Takes back the hold set for the queue; the file is then closed and erased below like an
      // unmarked one.
      context->RelativeOpenCount = 0;
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                        "Deduped file %s stays in the deletion folder until the next start", readerWriter.GetName());
    }
  }
  try {
    readerWriter.Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close deduped file %s",
                      readerWriter.GetName());
  }
  // Reached even when Close failed, so a broken file does not keep its name occupied in the table.
  openFiles_.erase(handle);
}

// Matches by SessionId, where closes match by CallerId, so it releases everything recorded for the
// connection whichever caller id was used. A nil id is turned away because it would match every
// owner or reader recorded without a session.
void DedupedFileService::HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) {
  if (sessionId.IsNil()) return;
  // A file the connection is still creating is released too.
  const auto lock = NamespaceLock();
  for (auto entry = entryLocks_.begin(); entry != entryLocks_.end();) {
    auto& owners = entry->second->LockOwners;
    // A lock with several owners survives the loss of one; it disappears with its last owner,
    // which opens the directory to everyone again.
    std::erase_if(owners, [&](const CallerInfo& owner) { return owner.SessionId == sessionId; });
    entry = owners.empty() ? entryLocks_.erase(entry) : std::next(entry);
  }
  // A copy of the table, because Release erases entries and would invalidate the iterator of a
  // direct walk.
  std::vector<std::pair<uint64_t, ContextPtr>> files;
  files.reserve(openFiles_.size());
  for (const auto& [handle, file] : openFiles_) files.emplace_back(handle, file.Context);
  for (const auto& [handle, context] : files) {
    DedupedFileIo::IDedupedFileReaderWriter& readerWriter = *context->ReaderWriter;
    if (readerWriter.IsReadOnly()) {
      const size_t removed = std::erase_if(context->ReadOnlySessions,
                                           [&](const CallerInfo& opener) { return opener.SessionId == sessionId; });
      if (removed == 0) continue;
    } else {
      if (IsEmptyCaller(context->Owner) || !(context->Owner.SessionId == sessionId)) continue;
      // Taken before Owner is cleared, so that the flush still runs under the identity of the
      // writer that has gone.
      const WriteSession ownerSession = DfsSessionOf(context->Owner);
      context->Owner = CallerInfo{};
      AbandonWriter(*context, ownerSession);
    }
    // A file still held as a relative stays: its relatives refer to it.
    if (context->ReadOnlySessions.empty() && IsEmptyCaller(context->Owner) && context->RelativeOpenCount == 0) {
      Release(handle, context);
    }
  }
}

// Flushes and closes the table's files regardless of remaining holds, and lets no exception out.
// NamespaceLock first waits for creates in progress, so their files are in the table and are
// handled too.
void DedupedFileService::FlushPendingFiles() {
  try {
    const auto lock = NamespaceLock();
    for (auto& [handle, file] : openFiles_) {
      OpenDedupedFileContext& context = *file.Context;
      DedupedFileIo::IDedupedFileReaderWriter& readerWriter = *context.ReaderWriter;
      try {
        if (!readerWriter.IsReadOnly()) {
          const WriteSession ownerSession = DfsSessionOf(context.Owner);
          AbandonWriter(context, ownerSession);
        }
        // A file waiting in the deletion queue stays there; with the
        // deletion thread stopped, the next start finds it again.
        if (context.QueuedForDeletion) continue;
        if (readerWriter.IsMarkedForDeletion()) {
          // The queue takes files without client holds, as in CloseInternal, so readers and owner
          // are dropped first.
          context.ReadOnlySessions.clear();
          context.Owner = CallerInfo{};
          try {
            QueueForDeletion(file.Context);
            // Skips the Close below: a file that was queued is left to the deletion queue.
            continue;
          } catch (const std::exception& e) {
            QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                              "Deduped file %s stays in the deletion folder until the next start",
                              readerWriter.GetName());
          }
        }
        readerWriter.Close();
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close deduped file %s",
                          readerWriter.GetName());
      }
    }
    // Errors of single files are caught inside the loop, so the table is emptied even if some did
    // not close. The rehash brings it back to about the size the constructor gave it.
    openFiles_.clear();
    openFiles_.rehash(8);
  } catch (const std::exception& e) {
    try {
      // Logging can throw as well, hence a try block of its own inside the handler.
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "%s",
                        "Failed to close the open deduped files");
    } catch (...) {
    }
  } catch (...) {
  }
}

// Raises the flag before stopping the deletion thread. Open files are not touched here. The
// destructor calls this again, so it runs twice when the owner has already stopped the service.
void DedupedFileService::Stop() {
  stopped_.exchange(true);
  StopDeletionThread();
}

}  // namespace QorCore
