// The simple file service: start-up, the id counter, the open-file table
// (create, open, close, delete, the end of a remoting session, rename) and the
// operations on paths. Reads, writes and the working copies of backed files
// are in SimpleFileServiceIo.cpp.
#include "server/simplefiles/service/SimpleFileService.h"

#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/foundation/concurrency/ConcurrentSteps.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/simplefiles/service/SyncCheckedFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>

namespace QorCore {

namespace {

using QorDataStructs::CallerInfo;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::WriteSessionId;

constexpr uint32_t kSfsBackedLocationType = 2;

// The caller id the file factories are handed: the creator's where a create
// has one, else all zero.
WriteSessionId SfsCallerId(const CallerInfo& caller) { return QorMisc::ToBoostUuid(caller.CallerId); }
WriteSessionId SfsNoCaller() { return WriteSessionId{}; }

[[noreturn]] void SfsThrow(const char* format, const std::string& path, QorDataStructs::QorErrorCodes code) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString(format, path), code);
}

// The name of a file's registry row: the path's lexically normal spelling, so
// that a delete or a rename under any other spelling of the path finds it (a
// trailing separator stays: such a path names no file).
std::string SfsRowName(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Whether `path` ends in a separator or "." ("d/f/", "d/f/."): it names no
// file, and making one there would make "d/f" a directory on the way, in the
// place of a file of that name that may still have to go out from its
// working copy.
bool SfsNamesNoFile(const std::string& path) { return !std::filesystem::path(path).lexically_normal().has_filename(); }

std::string SfsJoin(const std::string& directory, const std::filesystem::path& name) {
  return (std::filesystem::path(directory) / name).string();
}

// The number a file name starts with, as strtoull reads it (leading blanks,
// then digits up to the first other character: "12.x" is 12); none for a
// name without digits, a negative one or one out of range.
bool SfsNumberOfName(const std::string& name, uint64_t& number) {
  size_t first = 0;
  while (first < name.size() && std::isspace(static_cast<unsigned char>(name[first])) != 0) ++first;
  if (first == name.size() || std::isdigit(static_cast<unsigned char>(name[first])) == 0) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(name.c_str() + first, &end, 10);
  if (errno == ERANGE) return false;
  number = value;
  return true;
}

}  // namespace

SimpleFileService::SimpleFileService(SimpleFileServiceConfig config, const SimpleFileServices& services)
    : config_(std::move(config)), services_(services) {
  if (config_.SimpleFilesLocation.empty()) throw QorMisc::ArgumentException("SimpleFilesLocation");
  if (config_.LocalLocation.empty()) throw QorMisc::ArgumentException("SimpleFilesTempLocalLocation");
  queue_ = std::make_unique<Queue>(config_.QueueSize.Size, QorMisc::SimpleFileIo);

  auto& files = services_.SimpleFiles;
  if (!files.DirectoryExists(config_.SimpleFilesLocation, SfsNoCaller())) {
    files.MakeSurePathExist(config_.SimpleFilesLocation, SfsNoCaller());
  }
  auto& local = services_.LocalFiles;
  bool uncommittedFound = false;
  if (local.DirectoryExists(config_.LocalLocation, SfsNoCaller())) uncommittedFound = FlushBackedWithLocalFiles();
  local.MakeSurePathExist(config_.LocalLocation, SfsNoCaller());
  ReadOrRestoreCurrentSimpleFileId(uncommittedFound);
}

SimpleFileService::~SimpleFileService() {
  // The queue first: requests already queued still run against the table.
  queue_.reset();
  table_.clear();
}

// --- The id counter ------------------------------------------------------------

void SimpleFileService::ReadOrRestoreCurrentSimpleFileId(bool uncommittedFound) {
  std::lock_guard lock(idMutex_);
  // Every id is saved before a file carries it, so the saved counter is never
  // behind an id handed out, whatever way the last run ended; the names in
  // the location still count after an unclean end (a counter saved by an
  // older run could lag behind them).
  const uint64_t persisted = services_.InstanceRegistry.ReadSimpleFileId();
  if (persisted != 0 && services_.InstanceRegistry.WasCleanShutdown() && !uncommittedFound) {
    currentId_ = persisted;
    QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Read persisted current simple file id (%d) successfully.",
            currentId_);
    return;
  }
  // The id of a file deleted before the end may be larger than every name
  // left: the saved counter keeps it from being handed out again.
  currentId_ = std::max(RestoreCurrentSimpleFileId(), persisted);
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Restored current simple file id (%d).", currentId_);
}

uint64_t SimpleFileService::RestoreCurrentSimpleFileId() {
  uint64_t largest = 0;
  services_.SimpleFiles.ForEachFile(
      config_.SimpleFilesLocation, std::string(),
      [&largest](const std::string& path) {
        uint64_t number = 0;
        if (!SfsNumberOfName(std::filesystem::path(path).filename().string(), number)) return;
        // The counter continues after the largest number; after the largest
        // u64 it would wrap to 0, which stands for "no file".
        if (number == std::numeric_limits<uint64_t>::max()) return;
        largest = std::max(largest, number);
      },
      SfsNoCaller(), true, false, true);
  return largest;
}

std::string SimpleFileService::GetSimpleFilePath(const uint64_t& id) {
  return SfsJoin(config_.SimpleFilesLocation, std::to_string(id));
}

// --- Create ------------------------------------------------------------------------

bool SimpleFileService::BackingConfigured() const {
  return services_.Configuration.GetConfiguration()->GetSimpleFilesLocationType() == kSfsBackedLocationType;
}

bool SimpleFileService::FindLocalPath(const std::string& path, std::string& localPath) const {
  // Compared in normal form: a spelling with "." components in the location's
  // part ("/x/./simple/1") is the file all the same, and its working copy
  // must be found for it. A trailing separator stays, as in the registry
  // row's name: such a path names no file, and a delete of it must not take
  // the copy of the file without the separator.
  const auto relative = std::filesystem::path(path).lexically_normal().lexically_relative(
      std::filesystem::path(config_.SimpleFilesLocation).lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == ".." || !relative.has_filename()) return false;
  localPath = SfsJoin(config_.LocalLocation, relative);
  return true;
}

std::string SimpleFileService::DirectoryOf(const std::string& path) {
  const std::filesystem::path named(path);
  return named.has_parent_path() ? named.parent_path().string() : std::string(".");
}

std::string SimpleFileService::LocalPathOf(const std::string& path) const {
  if (SfsNamesNoFile(path)) SfsThrow("Simple file path %s names no file", path, QorDataStructs::QorInvalidParameter);
  std::string localPath;
  if (!FindLocalPath(path, localPath)) {
    SfsThrow("Simple file %s is not in the simple files location", path, QorDataStructs::QorInvalidParameter);
  }
  return localPath;
}

uint64_t SimpleFileService::CreateSimpleFile(uint64_t initialSize, const CallerInfo& caller) {
  return CreateNumbered(initialSize, caller, false);
}

uint64_t SimpleFileService::CreateSimpleFile(uint64_t initialSize) {
  return CreateNumbered(initialSize, CallerInfo::None(), false);
}

uint64_t SimpleFileService::CreateSimpleFileWithBackingLocalFile(uint64_t initialSize, const CallerInfo& caller) {
  return CreateNumbered(initialSize, caller, true);
}

std::string SimpleFileService::CreateSimpleFileNamed(const std::string& path, uint64_t initialSize,
                                                     const CallerInfo& caller) {
  CreateAtPath(path, std::string(), initialSize, caller, false);
  return path;
}

std::string SimpleFileService::CreateSimpleFileNamed(const std::string& path, uint64_t initialSize) {
  return CreateSimpleFileNamed(path, initialSize, CallerInfo::None());
}

uint64_t SimpleFileService::CreateNumbered(uint64_t initialSize, const CallerInfo& caller, bool backingAsked) {
  std::lock_guard lock(idMutex_);
  const bool backed = backingAsked && BackingConfigured();
  const auto attempt = [&](uint64_t id) {
    const std::string path = GetSimpleFilePath(id);
    CreateAtPath(path, backed ? LocalPathOf(path) : std::string(), initialSize, caller, backed);
  };
  // An id is handed out once only: it is saved before any file carries it. A
  // counter that cannot be saved fails the create before anything is made.
  const auto reserve = [&](uint64_t after) {
    if (after == std::numeric_limits<uint64_t>::max()) {
      throw QorMisc::InvalidOperationException("Simple file ids are exhausted");
    }
    services_.InstanceRegistry.PersistSimpleFileId(after + 1);
    currentId_ = after + 1;
  };
  reserve(currentId_);
  try {
    attempt(currentId_);
  } catch (const QorMisc::QorException& e) {
    if (e.GetErrorCode() != QorDataStructs::QorSimpleFileExists) throw;
    // Numbered files exist beyond the counter (written by a run that did not
    // save its counter): continue after the largest of them.
    reserve(std::max(RestoreCurrentSimpleFileId(), currentId_));
    attempt(currentId_);
  }
  return currentId_;
}

void SimpleFileService::CreateAtPath(const std::string& path, const std::string& localPath, uint64_t initialSize,
                                     const CallerInfo& caller, bool backed) {
  CheckSimpleFilePath(path);
  const WriteSessionId callerId = SfsCallerId(caller);
  // The name is taken in the table before anything is made on disk: until
  // the create ends, an open or a rename of it waits or is refused, and a
  // delete is refused, rather than meet a file that is not open yet.
  auto context = std::make_shared<Context>(path, localPath, backed);
  context->Creating = true;
  const std::string key = SimpleFilePathKey(path);
  {
    std::unique_lock table(tableMutex_);
    for (;;) {
      const auto found = table_.find(key);
      if (found == table_.end()) break;
      const ContextPtr other = found->second;
      std::unique_lock lock(other->Mutex);
      if (!other->Deleting) SfsThrow("File %s already exists.", path, QorDataStructs::QorSimpleFileExists);
      // A delete of the name is under way: the create comes after it.
      QOR_SYNC_POINT("SimpleFileService::WaitsForBusyName");
      table.unlock();
      other->WaitWhileBusy(lock);
      lock.unlock();
      table.lock();
    }
    table_.emplace(key, context);
  }
  const auto giveUp = [&] {
    std::lock_guard table(tableMutex_);
    DetachLocked(context);
  };
  auto& factory = backed ? services_.LocalFiles : services_.SimpleFiles;
  auto& names = backed ? localNames_ : simpleNames_;
  const std::string& target = backed ? localPath : path;
  FilePtr file;
  try {
    // A backed file is made as its working copy alone; the external file
    // comes with the first write-back, and must not be there yet. A working
    // copy left without its external file (its first write-back failed) is
    // a file of that name too: a plain create would make one the copy is
    // written over at the next start.
    if (SfsNamesNoFile(path)) SfsThrow("Simple file path %s names no file", path, QorDataStructs::QorInvalidParameter);
    std::string leftover;
    if ((backed && services_.SimpleFiles.FileExists(path, callerId)) || (!backed && LeftoverOf(path, leftover))) {
      SfsThrow("File %s already exists.", path, QorDataStructs::QorSimpleFileExists);
    }
    bool created = false;
    auto opened = factory.OpenOrCreateWithParents(target, initialSize, created, callerId);
    if (!created) {
      opened.reset();
      SfsThrow("File %s already exists.", path, QorDataStructs::QorSimpleFileExists);
    }
    file = Checked(std::move(opened), path, backed, true);
  } catch (...) {
    giveUp();
    throw;
  }
  context->NameStamp = names.Stamp();
  // A working copy's name matters only until its write-back.
  context->CloseSyncsName = !backed;
  context->ExternalMissing = backed;

  // The new file is ours: a create either leaves an open, registered file or
  // nothing at all.
  auto& registry = services_.ObjectsRegistry;
  bool registered = false;
  try {
    if (initialSize != 0) file->Resize(initialSize);
    // The new file promises nothing before its first sync: its row need not
    // either, and is made durable before that sync (MakeRegistered). A
    // working copy's file is synced out of the service's sight: its row is
    // durable at once.
    const uint64_t mark = RegisterNewName(
        FileSystemObject(SfsRowName(path), file->GetLastWriteTime(), FileSystemObjectType::SimpleFile), backed);
    registered = true;
    std::lock_guard lock(context->Mutex);
    context->RegistryMark = mark;
    context->File = std::move(file);
    context->Openers.push_back(caller);
    context->Creating = false;
    context->SetState(Context::State::Open);
  } catch (...) {
    file.reset();
    // Undone while the name is still taken: no other create can have made a
    // file of that name meanwhile.
    try {
      if (registered) registry.RemoveObject(FileSystemObject(SfsRowName(path), 0, FileSystemObjectType::SimpleFile));
      factory.RemoveFile(target, callerId);
      // Any sync of the directory may have made the name durable meanwhile:
      // a file (or a working copy, which the next start writes out) a power
      // loss brought back would be one the create reported it did not make.
      names.MakeDurable(DirectoryOf(target), names.Stamp());
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                        "Failed to remove simple file %s after its creation failed", path);
    }
    giveUp();
    throw;
  }
}

SimpleFileService::FilePtr SimpleFileService::Checked(std::unique_ptr<QorMisc::Filesystem::IFile> file,
                                                      const std::string& name, bool local, bool created) {
  const auto store = local ? SimpleFileSyncFailures::Store::LocalFiles : SimpleFileSyncFailures::Store::SimpleFiles;
  // A new file may have the id of a removed one whose sync failed.
  if (created && !syncFailures_->Empty()) syncFailures_->Forget(SimpleFileSyncFailures::KeyOf(store, *file));
  return std::make_shared<SyncCheckedFile>(std::move(file), name, store, syncFailures_);
}

void SimpleFileService::MakeRegistered(Context& context) {
  const uint64_t mark = context.RegistryMark.load();
  if (mark == 0) return;
  services_.ObjectsRegistry.MakeDurable(mark);
  context.RegistryMark = 0;
}

void SimpleFileService::MakeNameDurable(Context& context) {
  uint64_t stamp = context.NameStamp.load();
  if (stamp == 0) return;
  std::string directory;
  {
    std::lock_guard lock(context.Mutex);
    directory = DirectoryOf(context.Backed ? context.LocalPath : context.Name);
  }
  (context.Backed ? localNames_ : simpleNames_).MakeDurable(directory, stamp);
  // Unless a rename made a new name meanwhile.
  context.NameStamp.compare_exchange_strong(stamp, 0);
  SettleRenames();
}

// --- Open, close, delete --------------------------------------------------------------

SimpleFileService::ContextPtr SimpleFileService::LockOpen(std::unique_lock<std::mutex>& table, const std::string& path,
                                                          std::unique_lock<std::mutex>& contextLock) {
  const std::string key = SimpleFilePathKey(path);
  for (;;) {
    const auto found = table_.find(key);
    if (found == table_.end()) return nullptr;
    ContextPtr context = found->second;
    std::unique_lock lock(context->Mutex);
    if (context->CurrentState == Context::State::Open) {
      contextLock = std::move(lock);
      return context;
    }
    // Being created, opened, written back or deleted: wait without the
    // table, then look again.
    QOR_SYNC_POINT("SimpleFileService::WaitsForBusyName");
    table.unlock();
    context->WaitWhileBusy(lock);
    lock.unlock();
    table.lock();
  }
}

void SimpleFileService::DetachLocked(const ContextPtr& context) {
  std::lock_guard lock(context->Mutex);
  context->SetState(Context::State::Detached);
  const auto found = table_.find(SimpleFilePathKey(context->Name));
  if (found != table_.end() && found->second == context) table_.erase(found);
}

void SimpleFileService::OpenSimpleFile(const std::string& path, const CallerInfo& caller) { Open(path, caller, false); }

void SimpleFileService::OpenSimpleFile(const std::string& path) { Open(path, CallerInfo::None(), false); }

void SimpleFileService::OpenSimpleFileWithBackingLocalFile(const std::string& path, const CallerInfo& caller) {
  Open(path, caller, BackingConfigured());
}

void SimpleFileService::Open(const std::string& path, const CallerInfo& caller, bool backed) {
  CheckSimpleFilePath(path);
  const std::string localPath = backed ? LocalPathOf(path) : std::string();
  ContextPtr context;
  {
    std::unique_lock table(tableMutex_);
    std::unique_lock<std::mutex> contextLock;
    if (auto open = LockOpen(table, path, contextLock)) {
      if (open->Backed != backed) {
        SfsThrow("Simple file %s has been opened not in backed mode", path, QorDataStructs::QorSimpleFileCurrentlyOpen);
      }
      open->Openers.push_back(caller);
      return;
    }
    // First opener: the context holds the path (Preparing) while the file is
    // opened, or its working copy filled, without the table.
    context = std::make_shared<Context>(path, localPath, backed);
    table_.emplace(SimpleFilePathKey(path), context);
  }
  FilePtr file;
  try {
    file = OpenFileObject(context);
  } catch (...) {
    std::lock_guard table(tableMutex_);
    DetachLocked(context);
    throw;
  }
  // The name may be one a process that ended before its first flush left
  // unsynced (a working copy's is new).
  context->NameStamp = (backed ? localNames_ : simpleNames_).Stamp();
  std::lock_guard lock(context->Mutex);
  context->File = std::move(file);
  context->Openers.push_back(caller);
  context->SetState(Context::State::Open);
}

void SimpleFileService::CloseSimpleFile(const std::string& path, const CallerInfo& caller) {
  CheckSimpleFilePath(path);
  ContextPtr closing;
  ContextPtr detached;
  FilePtr released;
  {
    std::unique_lock table(tableMutex_);
    std::unique_lock<std::mutex> contextLock;
    const ContextPtr context = LockOpen(table, path, contextLock);
    if (!context) SfsThrow("Simple file %s is not open", path, QorDataStructs::QorSimpleFileNotOpen);
    auto& openers = context->Openers;
    // The caller's entry of its own session first: a client that reconnected
    // has the same caller id in the session that ended, whose entry the end
    // of that session is still to drop.
    auto opener = std::find_if(openers.begin(), openers.end(), [&](const CallerInfo& entry) {
      return entry.CallerId == caller.CallerId && entry.SessionId == caller.SessionId;
    });
    if (opener == openers.end()) {
      opener = std::find_if(openers.begin(), openers.end(),
                            [&](const CallerInfo& entry) { return entry.CallerId == caller.CallerId; });
    }
    if (opener == openers.end()) {
      SfsThrow("Simple file %s was opened in different session", path, QorDataStructs::QorSimpleFileNotOpen);
    }
    openers.erase(opener);
    if (!openers.empty()) return;
    if (context->Backed) {
      context->SetState(Context::State::Closing);
      closing = context;
    } else {
      context->SetState(Context::State::Detached);
      released = std::move(context->File);
      detached = context;
      table_.erase(SimpleFilePathKey(path));
    }
  }
  // Closing a file syncs it: outside the locks, its registry row first, and
  // the name of a file created here. A reader may still hold the file
  // object; it closes after that reader.
  if (detached) {
    MakeRegistered(*detached);
    // The close promises a file created here durable: the file object is
    // closed (which syncs what is unsynced) here, where a failure reaches the
    // caller, not at its last release, which only logs it. A transfer still
    // using it (no new one can take it now) keeps it open until the
    // transfer's release: it is synced here instead, as a flush would.
    if (detached->CloseSyncsName.load()) {
      if (!released) {
        // A rename that failed closed the file object and could not open the
        // file again: nothing here can sync it or see how its last sync went.
        MakeNameDurable(*detached);
        SfsThrow("Simple file %s was closed by a failed rename and could not be synced", path,
                 QorDataStructs::QorSimpleFileNotOpen);
      }
      const auto sync = [&, last = released.use_count() == 1] { last ? released->Close() : released->Flush(); };
      QorMisc::Concurrency::ConcurrentSteps::Run({sync, [&] { MakeNameDurable(*detached); }});
    }
  }
  released.reset();
  if (closing) FinishClosing(closing);
}

void SimpleFileService::CloseSimpleFile(const std::string& path) { CloseSimpleFile(path, CallerInfo::None()); }

void SimpleFileService::FinishClosing(const ContextPtr& context) {
  {
    // Closing: no change can start now.
    std::unique_lock lock(context->Mutex);
    context->Changed.wait(lock, [&] {
      if (context->Changes == 0) return true;
      QOR_SYNC_POINT("SimpleFileService::CloseWaitsForWrites");
      return false;
    });
  }
  try {
    FlushBackingFile(context, false);
  } catch (...) {
    // Closed all the same: the working copy stays for the next open or start.
    std::lock_guard table(tableMutex_);
    DetachLocked(context);
    throw;
  }
  std::lock_guard table(tableMutex_);
  DetachLocked(context);
}

void SimpleFileService::DeleteSimpleFile(const std::string& path) {
  CheckSimpleFilePath(path);
  // The name stays taken until the file and its row are gone: an open or a
  // create of it meanwhile waits, and then finds no file or makes a new one,
  // instead of reaching the file that is being removed.
  auto deleting = std::make_shared<Context>(path, std::string(), false);
  deleting->Deleting = true;
  const std::string key = SimpleFilePathKey(path);
  {
    std::unique_lock table(tableMutex_);
    if (const auto found = table_.find(key); found != table_.end()) {
      std::lock_guard lock(found->second->Mutex);
      // The create ends with the file open, which a delete may not remove.
      if (found->second->Creating) {
        SfsThrow("Simple file %s is being created and cannot be deleted", path,
                 QorDataStructs::QorSimpleFileCurrentlyOpen);
      }
    }
    std::unique_lock<std::mutex> contextLock;
    if (const ContextPtr context = LockOpen(table, path, contextLock)) {
      if (!context->Openers.empty()) {
        throw QorMisc::InvalidOperationException(
            QorMisc::FormatString("Simple file %s cannot be deleted with ref-count %s", path,
                                  std::to_string(context->Openers.size())),
            QorDataStructs::QorSimpleFileCurrentlyOpen);
      }
      context->SetState(Context::State::Detached);
      table_.erase(key);
    }
    table_.emplace(key, deleting);
  }
  const QorMisc::OnScopeExit release([&] {
    std::lock_guard table(tableMutex_);
    DetachLocked(deleting);
  });
  RemoveRows(path);
  // The removal is made durable, or a power loss would bring the file back,
  // unregistered, and keep its name from a create. A name nothing had costs
  // no sync (a delete of a name that may be taken is common).
  const bool present = services_.SimpleFiles.FileExists(path, SfsNoCaller());
  services_.SimpleFiles.RemoveFile(path, SfsNoCaller());
  MakeRemovalDurable(simpleNames_, DirectoryOf(path), present);
  // A working copy whose write-back failed would bring the file back at the
  // next start. Outside the simple-files location no working copy can exist.
  std::string localPath;
  if (FindLocalPath(path, localPath)) {
    const bool left = services_.LocalFiles.FileExists(localPath, SfsNoCaller());
    if (left) services_.LocalFiles.RemoveFile(localPath, SfsNoCaller());
    MakeRemovalDurable(localNames_, DirectoryOf(localPath), left);
  }
}

void SimpleFileService::MakeRemovalDurable(QorMisc::Filesystem::DirectoryEntrySyncs& names,
                                           const std::string& directory, bool removed) {
  // A delete whose sync failed has removed its file all the same: its retry
  // finds nothing to remove, and must not return before that removal is
  // durable.
  const uint64_t stamp = removed ? names.Stamp() : names.Owed(directory);
  if (stamp == 0) return;
  names.MakeDurable(directory, stamp);
  SettleRenames();
}

void SimpleFileService::HandleConnectionFinished(const QorDataStructs::Uuid& sessionId) {
  // In-process callers all carry the zero session id: it names no session.
  if (sessionId.IsNil()) return;
  std::vector<ContextPtr> closing;
  std::vector<ContextPtr> detached;
  std::vector<FilePtr> released;
  {
    std::lock_guard table(tableMutex_);
    std::vector<std::string> emptied;
    for (auto entry = table_.begin(); entry != table_.end(); ++entry) {
      const ContextPtr& context = entry->second;
      std::lock_guard lock(context->Mutex);
      if (context->CurrentState != Context::State::Open) continue;
      auto& openers = context->Openers;
      const size_t before = openers.size();
      std::erase_if(openers, [&](const CallerInfo& opener) { return opener.SessionId == sessionId; });
      if (openers.size() == before || !openers.empty()) continue;
      if (context->Backed) {
        context->SetState(Context::State::Closing);
        closing.push_back(context);
      } else {
        context->SetState(Context::State::Detached);
        released.push_back(std::move(context->File));
        emptied.push_back(entry->first);
        detached.push_back(context);
      }
    }
    for (const auto& path : emptied) table_.erase(path);
  }
  for (const auto& context : detached) {
    try {
      MakeRegistered(*context);
      if (context->CloseSyncsName.load()) MakeNameDurable(*context);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                        "Failed to make the registry row or the name of simple file %s durable at the end of its "
                        "session",
                        context->Name);
    }
  }
  released.clear();
  // What the session's writes left in working copies was acknowledged: it is
  // written out as a last close would.
  for (const auto& context : closing) {
    try {
      FinishClosing(context);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                        "Failed to flush simple file %s to external storage at the end of its session", context->Name);
    }
  }
}

// --- Operations on open files and on paths ------------------------------------------

SimpleFileService::ContextPtr SimpleFileService::OpenContextOf(const std::string& path, const char* notOpenText,
                                                               FilePtr& file, bool change) {
  CheckSimpleFilePath(path);
  std::unique_lock table(tableMutex_);
  std::unique_lock<std::mutex> contextLock;
  ContextPtr context = LockOpen(table, path, contextLock);
  // No file object: a rename that could not reopen the file.
  if (!context || !context->File) SfsThrow(notOpenText, path, QorDataStructs::QorSimpleFileNotOpen);
  file = context->File;
  if (change) ++context->Changes;
  return context;
}

SimpleFileService::ChangeOfOpenFile::ChangeOfOpenFile(SimpleFileService& service, const std::string& path,
                                                      const char* notOpenText)
    : context_(service.OpenContextOf(path, notOpenText, file_, true)) {}

SimpleFileService::ChangeOfOpenFile::~ChangeOfOpenFile() {
  std::lock_guard lock(context_->Mutex);
  if (--context_->Changes == 0) context_->Changed.notify_all();
}

SimpleFileService::FilePtr SimpleFileService::OpenFileOf(const std::string& path, const char* notOpenText) {
  FilePtr file;
  OpenContextOf(path, notOpenText, file);
  return file;
}

void SimpleFileService::FlushSimpleFile(const std::string& path) {
  FilePtr file;
  const ContextPtr context = OpenContextOf(path, "Simple file %s is not open", file);
  MakeRegistered(*context);
  if (context->NameStamp.load() == 0) {
    file->Flush();
    return;
  }
  // The name and the content have no order between them (either may reach
  // the disk first anyway): both syncs run at the same time.
  QorMisc::Concurrency::ConcurrentSteps::Run({[&] { file->Flush(); }, [&] { MakeNameDurable(*context); }});
}

void SimpleFileService::MakeSimpleFileRegistered(const std::string& path) {
  FilePtr file;
  const ContextPtr context = OpenContextOf(path, "Simple file %s is not open", file);
  MakeRegistered(*context);
}

uint64_t SimpleFileService::GetSimpleFileSize(const std::string& path) {
  return OpenFileOf(path, "Simple file %s is not open")->GetSize();
}

void SimpleFileService::SetSimpleFileSize(const std::string& path, uint64_t size) {
  ChangeOfOpenFile(*this, path, "Simple file %s is not open").File().Resize(size);
}

uint64_t SimpleFileService::GetSimpleFileId(const std::string& path) {
  return OpenFileOf(path, "Simple file %s has not been open")->GetFileId();
}

bool SimpleFileService::SimpleFileExists(const std::string& path) {
  CheckSimpleFilePath(path);
  if (services_.SimpleFiles.FileExists(path, SfsNoCaller())) return true;
  // The only copy of a backed file whose first write-back failed: an open
  // and a create find the file there too.
  std::string leftover;
  return LeftoverOf(path, leftover);
}

void SimpleFileService::CreateDirectory(const std::string& path) {
  CheckSimpleFilePath(path);
  services_.SimpleFiles.MakeSurePathExist(path, SfsNoCaller());
}

void SimpleFileService::DeleteDirectory(const std::string& path) {
  CheckSimpleFilePath(path);
  services_.SimpleFiles.RemoveAll(path, SfsNoCaller());
}

bool SimpleFileService::DirectoryExists(const std::string& path) {
  CheckSimpleFilePath(path);
  return services_.SimpleFiles.DirectoryExists(path, SfsNoCaller());
}

std::vector<std::string> SimpleFileService::ListSimpleFiles(const QorDataStructs::Uuid& callerId,
                                                            const std::string& directory, bool includeFiles,
                                                            bool includeDirectories, bool recursive, uint64_t maxCount,
                                                            uint64_t& cursor) {
  CheckSimpleFilePath(directory);
  std::vector<std::string> entries;
  if (maxCount == 0) return entries;
  uint64_t remaining = maxCount;
  const uint64_t skip = cursor;
  uint64_t skipped = 0;
  // The factory's walk cannot be cut short (it logs and passes over what a
  // callback throws): entries after the page are only counted past.
  services_.SimpleFiles.ForEachFile(
      directory, std::string(),
      [&](const std::string& entry) {
        if (remaining == 0) return;
        if (skipped < skip) {
          ++skipped;
          return;
        }
        entries.push_back(std::filesystem::path(entry).lexically_relative(directory).string());
        --remaining;
        ++cursor;
      },
      QorMisc::ToBoostUuid(callerId), includeFiles, includeDirectories, recursive);
  return entries;
}

uint64_t SimpleFileService::RegisterNewName(const FileSystemObject& object, bool durable) {
  auto& registry = services_.ObjectsRegistry;
  const auto add = [&]() -> uint64_t {
    if (durable) {
      registry.AddObject(object);
      return 0;
    }
    return registry.AddObjectUnsynced(object);
  };
  try {
    return add();
  } catch (const QorMisc::QorException& e) {
    if (e.GetErrorCode() != QorDataStructs::QorSQLiteError) throw;
  }
  // No file has the name (the caller checked): a row of that name is left
  // over, and goes.
  registry.RemoveObject(FileSystemObject(object.GetName(), 0, FileSystemObjectType::SimpleFile));
  return add();
}

void SimpleFileService::RemoveRows(const std::string& path) {
  auto& registry = services_.ObjectsRegistry;
  const std::string row = SfsRowName(path);
  registry.RemoveObject(FileSystemObject(row, 0, FileSystemObjectType::SimpleFile));
  // A row an earlier run made under the caller's own spelling.
  if (row != path) registry.RemoveObject(FileSystemObject(path, 0, FileSystemObjectType::SimpleFile));
}

void SimpleFileService::DropRenameRow(const std::string& path, const char* failureText) {
  try {
    RemoveRows(path);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e, failureText, path);
  }
}

void SimpleFileService::DropMovedRow(const std::string& oldPath) {
  try {
    std::lock_guard relock(tableMutex_);
    std::string leftover;
    if (!table_.contains(SimpleFilePathKey(oldPath)) && !services_.SimpleFiles.FileExists(oldPath, SfsNoCaller()) &&
        !LeftoverOf(oldPath, leftover)) {
      DropRenameRow(oldPath, "Failed to remove the registry row of simple file %s after its rename");
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                      "Failed to remove the registry row of simple file %s after its rename", oldPath);
  }
}

void SimpleFileService::SettleRenames() {
  if (!anyUnsettled_.load()) return;
  std::vector<std::string> moved;
  {
    std::lock_guard lock(unsettledMutex_);
    std::erase_if(unsettled_, [&](const UnsettledRename& rename) {
      if (!simpleNames_.Covered(rename.From, rename.Stamp) || !simpleNames_.Covered(rename.To, rename.Stamp)) {
        return false;
      }
      moved.push_back(rename.OldPath);
      return true;
    });
    anyUnsettled_ = !unsettled_.empty();
  }
  for (const std::string& oldPath : moved) DropMovedRow(oldPath);
}

void SimpleFileService::MakeRenamesDurable() {
  if (!anyUnsettled_.load()) return;
  std::vector<UnsettledRename> pending;
  {
    std::lock_guard lock(unsettledMutex_);
    pending.swap(unsettled_);
    anyUnsettled_ = false;
  }
  std::vector<UnsettledRename> left;
  for (UnsettledRename& rename : pending) {
    try {
      simpleNames_.MakeDurable(rename.To, rename.Stamp);
      if (rename.From != rename.To) simpleNames_.MakeDurable(rename.From, rename.Stamp);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                        "Failed to make the rename of simple file %s durable; its old name keeps its registry row",
                        rename.OldPath);
      left.push_back(std::move(rename));
      continue;
    }
    DropMovedRow(rename.OldPath);
  }
  if (left.empty()) return;
  std::lock_guard lock(unsettledMutex_);
  std::move(left.begin(), left.end(), std::back_inserter(unsettled_));
  anyUnsettled_ = true;
}

QorDataStructs::QorErrorCodes SimpleFileService::RenameSimpleFile(const std::string& oldPath,
                                                                  const std::string& newPath) {
  try {
    CheckSimpleFilePath(oldPath);
    CheckSimpleFilePath(newPath);
    if (SfsNamesNoFile(newPath)) {
      SfsThrow("Simple file path %s names no file", newPath, QorDataStructs::QorInvalidParameter);
    }
    auto& files = services_.SimpleFiles;
    // Closing an open file for the move may sync it: its registry row first,
    // without the table.
    ContextPtr pending;
    {
      std::lock_guard table(tableMutex_);
      const auto found = table_.find(SimpleFilePathKey(oldPath));
      if (found != table_.end()) pending = found->second;
    }
    if (pending) MakeRegistered(*pending);
    // A working copy a failed write-back left holds acknowledged writes and
    // goes out before the move, as an open writes it out: without the table,
    // since that copies the whole file out, but with the old name held
    // meanwhile as an open holds it, so that no open, delete or other rename
    // of it comes between.
    std::string left;
    if (!pending && LeftoverOf(oldPath, left)) {
      auto holding = std::make_shared<Context>(oldPath, left, true);
      bool held = false;
      {
        std::lock_guard table(tableMutex_);
        held = table_.emplace(SimpleFilePathKey(oldPath), holding).second;
      }
      if (held) {
        const QorMisc::OnScopeExit release([&] {
          std::lock_guard table(tableMutex_);
          DetachLocked(holding);
        });
        // Looked for again under the hold: an open before it may have
        // written the copy out already.
        if (LeftoverOf(oldPath, left)) FlushLeftover(oldPath, left);
      }
    }
    // The table stays held through the rename: no open of either path may
    // come between the check and the move.
    std::unique_lock table(tableMutex_);
    std::unique_lock<std::mutex> contextLock;
    const ContextPtr context = LockOpen(table, oldPath, contextLock);
    // A working copy left again since (a write-back failed meanwhile) goes
    // out here, so that its writes move with the file and the copy brings no
    // file back under the old name. (An open file has none left: its open
    // wrote it out.)
    if (!context && LeftoverOf(oldPath, left)) FlushLeftover(oldPath, left);
    // A working copy a failed write-back left would be written over the
    // moved file at the next open or start.
    std::string leftover;
    if (table_.contains(SimpleFilePathKey(newPath)) || files.FileExists(newPath, SfsNoCaller()) ||
        LeftoverOf(newPath, leftover)) {
      SfsThrow("File at path '%s' unexpectedly exist or opened", newPath, QorDataStructs::QorSimpleFileExists);
    }
    if (context && context->Backed) {
      // The working copy would be written back under the old name.
      SfsThrow("Simple file %s is open with a local working copy and cannot be renamed", oldPath,
               QorDataStructs::QorSimpleFileCurrentlyOpen);
    }
    // The registry row moves with the file: the new name's row durably
    // before the move, the old name's once the move is durable. Whichever
    // name a crash or a power loss leaves the file under then has its row: at
    // worst the other name keeps one too, which a check reports as missing,
    // but no file is left that a check would not look at.
    RegisterNewName(
        FileSystemObject(SfsRowName(newPath), files.GetLastWriteTime(oldPath), FileSystemObjectType::SimpleFile), true);
    // An open file is closed for the move (a transfer still holding it
    // closes it after itself) and opened again under the new name.
    if (context) context->File.reset();
    bool created = false;
    try {
      files.Rename(oldPath, newPath, SfsNoCaller());
    } catch (...) {
      DropRenameRow(newPath, "Failed to remove the registry row of simple file %s after its rename failed");
      if (context) {
        context->File = Checked(files.OpenOrCreateWithParents(oldPath, 0, created, SfsNoCaller()), oldPath, false,
                                created);
      }
      throw;
    }
    const uint64_t stamp = simpleNames_.Stamp();
    const std::string to = DirectoryOf(newPath);
    const std::string from = DirectoryOf(oldPath);
    // The file has its new name from here: should what follows fail, the
    // old name's row goes once later syncs make the move durable.
    bool settled = false;
    const QorMisc::OnScopeExit unsettled([&] {
      if (settled) return;
      std::lock_guard lock(unsettledMutex_);
      unsettled_.push_back(UnsettledRename{oldPath, from, to, stamp});
      anyUnsettled_ = true;
    });
    if (context) {
      context->Name = newPath;
      table_.erase(SimpleFilePathKey(oldPath));
      table_.emplace(SimpleFilePathKey(newPath), context);
      // Until the syncs below: a flush meanwhile makes the new name durable
      // itself.
      context->NameStamp = stamp;
      try {
        context->File = Checked(files.OpenOrCreateWithParents(newPath, 0, created, SfsNoCaller()), newPath, false,
                                created);
      } catch (...) {
        // Moved but not reopened: the file is no longer open.
        context->SetState(Context::State::Detached);
        table_.erase(SimpleFilePathKey(newPath));
        throw;
      }
    }
    // The move is made durable without the table: a failure to is the
    // rename's, though the file has its new name (and stays open under it).
    if (contextLock.owns_lock()) contextLock.unlock();
    table.unlock();
    if (to == from) {
      simpleNames_.MakeDurable(to, stamp);
    } else {
      QorMisc::Concurrency::ConcurrentSteps::Run(
          {[&] { simpleNames_.MakeDurable(to, stamp); }, [&] { simpleNames_.MakeDurable(from, stamp); }});
    }
    if (context) {
      uint64_t named = stamp;
      context->NameStamp.compare_exchange_strong(named, 0);
    }
    settled = true;
    QOR_SYNC_POINT("SimpleFileService::RenameMadeDurable");
    // The move is durable: the old name's row goes. A row the old name keeps
    // is only reported missing by a check, which does not make the rename a
    // failure.
    DropMovedRow(oldPath);
    SettleRenames();
    return QorDataStructs::QorNoError;
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e, "Failed to rename simple file '%s' to '%s'",
                      oldPath, newPath);
    return QorMisc::ErrorCodeOf(e);
  }
}

}  // namespace QorCore
