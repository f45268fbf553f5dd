#include "server/foundation/tests/support/FaultInjectingFileFactory.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace QorTest {

using namespace QorMisc::Filesystem;

// Named, not anonymous: the foundation's tests compile this file in unity
// batches with others.
namespace FaultInjectingFiles {

namespace fs = std::filesystem;

const char* OperationName(FileFault operation) {
  switch (operation) {
    case FileFault::Open:
      return "open";
    case FileFault::Read:
      return "read";
    case FileFault::Write:
      return "write";
    case FileFault::Flush:
      return "flush";
    case FileFault::Resize:
      return "resize";
    case FileFault::Close:
      return "close";
    case FileFault::Rename:
      return "rename";
    case FileFault::Remove:
      return "remove";
    case FileFault::MakeDirectory:
      return "make-directory";
    case FileFault::SyncDirectory:
      return "sync-directory";
    case FileFault::Any:
      return "any";
    case FileFault::ImplicitSync:
      return "implicit sync";
    case FileFault::Status:
      return "status";
  }
  return "unknown";
}

[[noreturn]] void ThrowCrashed(const std::string& path) {
  throw QorMisc::FilesystemException("Simulated crash: " + path + " is no longer open");
}

// Raw access to a path beside the tracked File's own descriptor (which holds
// the exclusive lock; flock is advisory, so these opens are not refused).
class RawFile {
 public:
  RawFile(const std::string& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) throw QorMisc::FilesystemException(QorMisc::FormatString("journal open failed with %d for %s", errno, path));
  }
  ~RawFile() { ::close(fd_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

uint64_t SizeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

std::string ReadAll(const std::string& path) {
  RawFile raw(path, O_RDONLY);
  std::string content(SizeOf(path), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::pread(raw.Get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  return content;
}

void WriteAll(const std::string& path, const std::string& content) {
  RawFile raw(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  [[maybe_unused]] auto written = ::pwrite(raw.Get(), content.data(), content.size(), 0);
}

// The one spelling of a path the journal compares: absolute, without "." or
// ".." and without a trailing separator.
fs::path Normal(const std::string& path) {
  fs::path normal = fs::absolute(path).lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool IsAtOrBelow(const fs::path& path, const fs::path& top) {
  return std::mismatch(top.begin(), top.end(), path.begin(), path.end()).first == top.end();
}

// What one non-durable write replaced.
struct UndoEntry {
  uint64_t offset;
  std::string oldBytes;  // the bytes the write covered that existed before it
  uint64_t oldSize;
  uint64_t length = 0;   // the bytes written (none for the cut of an open)
};

// What the disk keeps, by offset, where a failed flush dropped the writes.
using DroppedBytes = std::map<uint64_t, char>;

void ApplyDropped(std::string& content, const DroppedBytes& dropped) {
  for (const auto& [offset, byte] : dropped) {
    if (offset < content.size()) content[offset] = byte;
  }
}

void ApplyUndo(std::string& content, const std::vector<UndoEntry>& undo) {
  for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
    if (content.size() < entry->offset + entry->oldBytes.size()) content.resize(entry->offset + entry->oldBytes.size());
    std::copy(entry->oldBytes.begin(), entry->oldBytes.end(), content.begin() + static_cast<ptrdiff_t>(entry->offset));
    content.resize(entry->oldSize);
  }
}

// A name as it last was durably: a file's bytes, or a directory with what lay
// below it (directories before their content).
struct SnapshotItem {
  fs::path relative;  // empty for the name itself
  bool directory = false;
  std::string content;
};
using EntrySnapshot = std::vector<SnapshotItem>;

void Restore(const fs::path& path, const EntrySnapshot& snapshot) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  for (const auto& item : snapshot) {
    const fs::path target = item.relative.empty() ? path : path / item.relative;
    if (item.directory) {
      fs::create_directory(target, error);
    } else {
      try {
        WriteAll(target.string(), item.content);
      } catch (const std::exception&) {
        // Best effort, like the rest of the undo.
      }
    }
  }
}

// A change of a directory entry that has not lasted yet.
struct EntryChange {
  enum class Kind { Created, Renamed, Removed };
  Kind kind;
  fs::path path;    // the name created or removed; the target of a rename
  fs::path source;  // a rename's source
  std::optional<EntrySnapshot> previous;  // what a removal took, or what a rename replaced
  std::set<fs::path> unsynced;            // the parent directories still to sync
};

void Undo(const EntryChange& change) {
  std::error_code error;
  switch (change.kind) {
    case EntryChange::Kind::Created:
      fs::remove_all(change.path, error);
      break;
    case EntryChange::Kind::Renamed:
      if (Exists(change.path)) {
        fs::create_directories(change.source.parent_path(), error);
        fs::rename(change.path, change.source, error);
      }
      if (change.previous && !Exists(change.path)) Restore(change.path, *change.previous);
      break;
    case EntryChange::Kind::Removed:
      if (change.previous && !Exists(change.path)) Restore(change.path, *change.previous);
      break;
  }
}

}  // namespace FaultInjectingFiles

using namespace FaultInjectingFiles;

// One file opened through the factory, shared by its wrapper and the factory.
struct TrackedFile {
  std::mutex mutex;
  std::unique_ptr<IFile> inner;
  std::string path;        // as opened: what GetPath answers
  fs::path location;       // where it is now (renames move it)
  bool detached = false;   // its name was removed or replaced: nothing of it is journaled
  std::vector<UndoEntry> undo;
  DroppedBytes dropped;
  bool crashed = false;

  void Durable() { undo.clear(); }

  // A failed flush dropped the writes not yet durable: the disk keeps what
  // it held before them.
  void Drop() {
    if (detached || undo.empty()) return;
    std::string durable = ReadAll(location.string());
    ApplyUndo(durable, undo);
    for (const UndoEntry& entry : undo) {
      for (uint64_t offset = entry.offset; offset < entry.offset + entry.length; ++offset) {
        dropped.emplace(offset, offset < durable.size() ? durable[offset] : '\0');
      }
    }
  }

  void Rewritten(uint64_t offset, uint64_t length) {
    dropped.erase(dropped.lower_bound(offset), dropped.lower_bound(offset + length));
  }

  void Cut(uint64_t size) { dropped.erase(dropped.lower_bound(size), dropped.end()); }

  void Remember(uint64_t offset, uint64_t length) {
    if (detached) return;
    const std::string where = location.string();
    const uint64_t size = SizeOf(where);
    UndoEntry entry{offset, {}, size, length};
    if (offset < size) {
      entry.oldBytes.resize(std::min(length, size - offset));
      RawFile raw(where, O_RDONLY);
      if (::pread(raw.Get(), entry.oldBytes.data(), entry.oldBytes.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(entry.oldBytes.size())) {
        throw QorMisc::FilesystemException("journal read failed for " + where);
      }
    }
    undo.push_back(std::move(entry));
  }

  void RollBack() {
    if ((!undo.empty() || !dropped.empty()) && !detached) {
      RawFile raw(location.string(), O_WRONLY);
      for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
        if (!entry->oldBytes.empty()) {
          [[maybe_unused]] auto written =
              ::pwrite(raw.Get(), entry->oldBytes.data(), entry->oldBytes.size(), static_cast<off_t>(entry->offset));
        }
        [[maybe_unused]] int cut = ::ftruncate(raw.Get(), static_cast<off_t>(entry->oldSize));
      }
      const uint64_t size = SizeOf(location.string());
      for (const auto& [offset, byte] : dropped) {
        if (offset >= size) break;
        [[maybe_unused]] auto written = ::pwrite(raw.Get(), &byte, 1, static_cast<off_t>(offset));
      }
      ::fsync(raw.Get());
    }
    undo.clear();
    dropped.clear();
  }
};

struct FaultInjectingFileFactory::State {
  explicit State(DirectoryEntries entries) : journalEntries(entries == DirectoryEntries::DurableAfterSync) {}

  const bool journalEntries;
  std::mutex mutex;
  std::vector<FaultRule> rules;
  std::map<FileFault, uint64_t> counts;
  std::vector<FaultInjectingFileFactory::FailedCall> failed;
  std::vector<std::weak_ptr<TrackedFile>> files;
  // Closed files whose failed sync dropped writes: the disk still lacks
  // those bytes, which the crash shows, until they are written again.
  std::vector<std::shared_ptr<TrackedFile>> dropping;
  std::vector<EntryChange> changes;  // oldest first

  // The rule that fails this call, if any. Counts the call.
  std::optional<FaultRule> Match(FileFault operation, const std::string& path) {
    std::lock_guard lock(mutex);
    const bool inAny = operation != FileFault::ImplicitSync && operation != FileFault::Status;
    ++counts[operation];
    if (inAny) ++counts[FileFault::Any];
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
      if (rule->operation != operation && !(rule->operation == FileFault::Any && inAny)) continue;
      if (!rule->pathPart.empty() && path.find(rule->pathPart) == std::string::npos) continue;
      if (rule->skip > 0) {
        --rule->skip;
        return std::nullopt;
      }
      FaultRule fired = *rule;
      fired.operation = operation;
      failed.push_back({operation, path});
      if (rule->times > 0 && --rule->times == 0) rules.erase(rule);
      return fired;
    }
    return std::nullopt;
  }

  void Check(FileFault operation, const std::string& path) {
    if (auto rule = Match(operation, path)) Throw(*rule, path);
  }

  [[noreturn]] static void Throw(const FaultRule& rule, const std::string& path) {
    // Coded as the real files code the same error (ENOSPC as no free space).
    throw QorMisc::FilesystemException::FromSystemError(
        QorMisc::FormatString("Injected %s failure:", OperationName(rule.operation)), rule.error, path);
  }

  // The open files, taken under the factory's mutex and used without it: a
  // file's mutex is always taken before the factory's.
  std::vector<std::shared_ptr<TrackedFile>> LiveFiles() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<TrackedFile>> live;
    for (auto& weak : files) {
      if (auto file = weak.lock()) live.push_back(std::move(file));
    }
    return live;
  }

  // A file's bytes as they last were durably: what is on disk, less the
  // writes of its open files not yet made durable.
  std::string DurableContentOf(const fs::path& path) {
    std::string content = ReadAll(path.string());
    for (const auto& file : LiveFiles()) {
      std::lock_guard lock(file->mutex);
      if (!file->crashed && !file->detached && file->location == path) {
        ApplyUndo(content, file->undo);
        ApplyDropped(content, file->dropped);
      }
    }
    return content;
  }

  std::optional<EntrySnapshot> SnapshotOf(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (!fs::exists(status)) return std::nullopt;
    EntrySnapshot snapshot;
    if (!fs::is_directory(status)) {
      snapshot.push_back({{}, false, DurableContentOf(path)});
      return snapshot;
    }
    snapshot.push_back({{}, true, {}});
    for (fs::recursive_directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
      const bool directory = entry->is_directory(error);
      snapshot.push_back({fs::relative(entry->path(), path), directory,
                          directory ? std::string() : DurableContentOf(entry->path())});
    }
    return snapshot;
  }

  // Open files whose name is `path` or lies below it: their names are gone
  // (removed, or replaced by a rename), so their writes can no longer be seen
  // through a name.
  void Detach(const fs::path& path) {
    for (const auto& file : LiveFiles()) {
      std::lock_guard lock(file->mutex);
      if (IsAtOrBelow(file->location, path)) file->detached = true;
    }
  }

  void Move(const fs::path& source, const fs::path& target) {
    for (const auto& file : LiveFiles()) {
      std::lock_guard lock(file->mutex);
      if (file->detached || !IsAtOrBelow(file->location, source)) continue;
      file->location = target / fs::relative(file->location, source);
      file->location = file->location.lexically_normal();
      if (!file->location.has_filename()) file->location = file->location.parent_path();
    }
  }

  // Keeps a closed file whose writes a failed sync dropped (see dropping).
  void KeepDropped(const std::shared_ptr<TrackedFile>& file) {
    std::lock_guard lock(mutex);
    dropping.push_back(file);
  }

  std::vector<std::shared_ptr<TrackedFile>> DroppingFiles() {
    std::lock_guard lock(mutex);
    return dropping;
  }

  // What another open of the same file wrote or cut: the closed files' dropped
  // bytes there are what the disk gets now. The caller holds its own file's
  // mutex; a closed file's is never held while another is taken.
  void Rewritten(const TrackedFile& by, uint64_t offset, uint64_t length) {
    for (const auto& file : DroppingFiles()) {
      if (file.get() == &by) continue;
      std::lock_guard lock(file->mutex);
      if (!file->crashed && file->location == by.location) file->Rewritten(offset, length);
    }
  }

  void Cut(const fs::path& location, uint64_t size) {
    for (const auto& file : DroppingFiles()) {
      std::lock_guard lock(file->mutex);
      if (!file->crashed && file->location == location) file->Cut(size);
    }
  }

  void Record(EntryChange change) {
    if (!journalEntries) return;
    std::lock_guard lock(mutex);
    changes.push_back(std::move(change));
  }

  void RecordCreated(const fs::path& path) {
    Record({EntryChange::Kind::Created, path, {}, std::nullopt, {path.parent_path()}});
  }

  void Synced(const fs::path& directory) {
    std::lock_guard lock(mutex);
    for (auto& change : changes) change.unsynced.erase(directory);
    std::erase_if(changes, [](const EntryChange& change) { return change.unsynced.empty(); });
  }

  std::vector<EntryChange> TakeChanges() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, {});
  }
};

namespace {

class JournaledFile : public IFile {
 public:
  JournaledFile(std::shared_ptr<TrackedFile> file, std::shared_ptr<FaultInjectingFileFactory::State> state)
      : file_(std::move(file)), state_(std::move(state)) {}

  ~JournaledFile() override {
    try {
      Close();
    } catch (...) {
      // A destructor's close failure is the wrapped File's to log; here it
      // only had to be possible to inject.
    }
    std::unique_lock lock(file_->mutex);
    if (file_->crashed || file_->dropped.empty()) return;
    // The descriptor goes as the local File's destructor lets it go; what
    // the failed sync dropped stays missing from the disk.
    auto inner = std::move(file_->inner);
    lock.unlock();
    inner.reset();
    state_->KeepDropped(file_);
  }

  uint64_t GetSize() override {
    auto lock = Lock();
    ImplicitSync();
    const uint64_t size = file_->inner->GetSize();
    file_->Durable();
    return size;
  }

  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override {
    auto lock = Lock();
    state_->Check(FileFault::Read, file_->path);
    ImplicitSync();
    const uint64_t read = file_->inner->Read(offset, length, buffer, origin);
    file_->Durable();
    return read;
  }

  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override {
    auto lock = Lock();
    const uint64_t start = Absolute(offset, origin);
    const auto fault = state_->Match(FileFault::Write, file_->path);
    const uint64_t landing = fault ? std::min(fault->tornBytes, length) : length;
    if (landing > 0) {
      file_->Remember(start, landing);
      file_->inner->Write(start, landing, source, FileIoOrigin::Start);
      file_->Rewritten(start, landing);
      state_->Rewritten(*file_, start, landing);
    }
    if (fault) FaultInjectingFileFactory::State::Throw(*fault, file_->path);
  }

  bool SupportsUnalignedIo() const override { return file_->inner->SupportsUnalignedIo(); }
  uint64_t AlignSize(uint64_t size) const override { return file_->inner->AlignSize(size); }
  FileStorageType GetStorageType() const override { return file_->inner->GetStorageType(); }

  void Flush() override {
    auto lock = Lock();
    if (const auto fault = state_->Match(FileFault::Flush, file_->path)) {
      if (fault->dropsWrites) file_->Drop();
      unreported_.reset();
      FaultInjectingFileFactory::State::Throw(*fault, file_->path);
    }
    file_->inner->Flush();
    file_->Durable();
    ThrowUnreported();
  }

  void Close() override {
    std::lock_guard lock(file_->mutex);
    if (file_->crashed || closed_) return;
    if (const auto fault = state_->Match(FileFault::Close, file_->path)) {
      // A close syncs first: a failed one can drop the writes as a flush can.
      if (fault->dropsWrites) file_->Drop();
      FaultInjectingFileFactory::State::Throw(*fault, file_->path);
    }
    // As the local File: the file stays open, and a later close goes on.
    ThrowUnreported();
    file_->inner->Close();
    file_->Durable();
    closed_ = true;
  }

  void Resize(uint64_t newSize) override {
    auto lock = Lock();
    state_->Check(FileFault::Resize, file_->path);
    ImplicitSync();
    file_->inner->Resize(newSize);
    file_->Cut(newSize);
    state_->Cut(file_->location, newSize);
    file_->Durable();
  }

  std::time_t GetLastWriteTime() override {
    auto lock = Lock();
    return file_->inner->GetLastWriteTime();
  }
  std::string GetPath() const override { return file_->path; }
  uint64_t GetFileId() override {
    auto lock = Lock();
    return file_->inner->GetFileId();
  }
  bool IsModified() const override { return file_->inner->IsModified(); }

  void CopyTo(IFile& target) override {
    // The copy reads through this wrapper and writes through the target, so
    // both see their faults and journals.
    const uint64_t size = GetSize();
    if (target.GetSize() != size) target.Resize(size);
    std::string block;
    for (uint64_t offset = 0; offset < size; offset += QorMisc::Filesystem::File::CopyBlockSize) {
      block.resize(std::min<uint64_t>(QorMisc::Filesystem::File::CopyBlockSize, size - offset));
      Read(offset, block.size(), block.data(), FileIoOrigin::Start);
      target.Write(offset, block.size(), block.data(), FileIoOrigin::Start);
    }
  }

 private:
  // Fails as the local File's sync before a size query, read or resize.
  void ImplicitSync() {
    if (file_->undo.empty()) return;
    if (const auto fault = state_->Match(FileFault::ImplicitSync, file_->path)) {
      if (fault->dropsWrites) file_->Drop();
      if (!unreported_) unreported_ = fault;
      FaultInjectingFileFactory::State::Throw(*fault, file_->path);
    }
  }

  // The local File fails the next Flush or Close, once, with a failed sync
  // that only a read, size query or resize has seen.
  void ThrowUnreported() {
    if (!unreported_) return;
    const FaultRule fault = *unreported_;
    unreported_.reset();
    FaultInjectingFileFactory::State::Throw(fault, file_->path);
  }

  std::unique_lock<std::mutex> Lock() const {
    std::unique_lock lock(file_->mutex);
    if (file_->crashed) ThrowCrashed(file_->path);
    return lock;
  }

  uint64_t Absolute(uint64_t offset, FileIoOrigin origin) const {
    switch (origin) {
      case FileIoOrigin::Start:
        return offset;
      case FileIoOrigin::End:
        return SizeOf(file_->location.string()) + offset;
      default:
        throw QorMisc::InvalidOperationException("Files of the fault-injecting factory take the Start and End origins");
    }
  }

  std::shared_ptr<TrackedFile> file_;
  std::shared_ptr<FaultInjectingFileFactory::State> state_;
  bool closed_ = false;
  std::optional<FaultRule> unreported_;
};

}  // namespace

FaultInjectingFileFactory::FaultInjectingFileFactory(std::shared_ptr<IFileFactory> inner, DirectoryEntries entries)
    : inner_(std::move(inner)), state_(std::make_shared<State>(entries)) {}

FaultInjectingFileFactory::~FaultInjectingFileFactory() = default;

void FaultInjectingFileFactory::InjectFault(FaultRule rule) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(std::move(rule));
}

void FaultInjectingFileFactory::ClearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
}

uint64_t FaultInjectingFileFactory::CallCount(FileFault operation) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->counts.find(operation);
  return found == state_->counts.end() ? 0 : found->second;
}

std::vector<FaultInjectingFileFactory::FailedCall> FaultInjectingFileFactory::FailedCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

void FaultInjectingFileFactory::SimulateCrash() {
  std::vector<std::shared_ptr<TrackedFile>> files;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->files) {
      if (auto file = weak.lock()) files.push_back(std::move(file));
    }
    state_->files.clear();
    state_->dropping.clear();
  }
  for (auto& file : files) {
    std::lock_guard lock(file->mutex);
    if (file->crashed) continue;
    file->RollBack();
    try {
      if (file->inner) file->inner->Close();  // releases the descriptor and its lock
    } catch (...) {
      // A dead process does not get to see its close fail.
    }
    file->crashed = true;
  }
  // Then the names, newest change first, so that each undo finds the names
  // as they were right after its change.
  auto changes = state_->TakeChanges();
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) Undo(*change);
}

void FaultInjectingFileFactory::WriteBack(const std::string& pathPart) {
  std::vector<std::shared_ptr<TrackedFile>> files;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->files) {
      if (auto file = weak.lock()) files.push_back(std::move(file));
    }
  }
  for (auto& file : files) {
    std::lock_guard lock(file->mutex);
    if (file->crashed || file->location.string().find(pathPart) == std::string::npos) continue;
    file->Durable();
  }
}

std::unique_ptr<IFile> FaultInjectingFileFactory::Track(std::unique_ptr<IFile> inner, const std::string* cut) {
  auto file = std::make_shared<TrackedFile>();
  file->path = inner->GetPath();
  file->location = Normal(file->path);
  file->inner = std::move(inner);
  if (cut != nullptr) file->undo.push_back({0, *cut, cut->size(), 0});
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->files, [](const auto& weak) { return weak.expired(); });
    state_->files.push_back(file);
  }
  return std::make_unique<JournaledFile>(std::move(file), state_);
}

std::unique_ptr<IFile> FaultInjectingFileFactory::OpenOrCreateWithParents(const std::string& path,
                                                                          uint64_t expectedSize, bool& created,
                                                                          const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  auto file = inner_->OpenOrCreateWithParents(path, expectedSize, created, session);
  if (created) state_->RecordCreated(Normal(path));
  return Track(std::move(file));
}

std::unique_ptr<IFile> FaultInjectingFileFactory::OpenOrCreateFile(const std::string& path, OpenMode openMode,
                                                                   CreateMode createMode,
                                                                   const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  const fs::path where = Normal(path);
  const bool existed = Exists(where);
  // CreateAlways cuts an existing file: what it held lasts until the file is durable.
  std::optional<std::string> cut;
  if (state_->journalEntries && existed && createMode == CreateMode::CreateAlways && fs::is_regular_file(where)) {
    cut = state_->DurableContentOf(where);
  }
  auto file = Track(inner_->OpenOrCreateFile(path, openMode, createMode, session), cut ? &*cut : nullptr);
  // The bytes a closed file's failed sync dropped are cut away with the rest
  // (what the cut undoes holds them as the disk does).
  if (existed && createMode == CreateMode::CreateAlways) state_->Cut(where, 0);
  if (!existed && Exists(where)) state_->RecordCreated(where);
  return file;
}

std::unique_ptr<IFileMmf> FaultInjectingFileFactory::OpenOrCreateMemoryMappedFile(const std::string& path,
                                                                                  OpenMode openMode,
                                                                                  CreateMode createMode,
                                                                                  const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  return inner_->OpenOrCreateMemoryMappedFile(path, openMode, createMode, session);
}

std::unique_ptr<IFile> FaultInjectingFileFactory::OpenSharedForReading(const std::string& path,
                                                                       const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  // Tracked like the journaled files (a crash closes it), with nothing to
  // journal: every write of it fails in the inner file.
  return Track(inner_->OpenSharedForReading(path, session));
}

std::unique_ptr<IFile> FaultInjectingFileFactory::OpenOrCreateSimple(const std::string& path, uint64_t expectedSize,
                                                                     bool& created, const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  auto file = inner_->OpenOrCreateSimple(path, expectedSize, created, session);
  if (created) state_->RecordCreated(Normal(path));
  return Track(std::move(file));
}

void FaultInjectingFileFactory::RemoveFile(const std::string& path, const WriteSessionId& session) {
  state_->Check(FileFault::Remove, path);
  const fs::path where = Normal(path);
  const bool existed = Exists(where);
  auto previous = state_->journalEntries ? state_->SnapshotOf(where) : std::nullopt;
  inner_->RemoveFile(path, session);
  if (existed && !Exists(where)) {
    state_->Detach(where);
    state_->Record({EntryChange::Kind::Removed, where, {}, std::move(previous), {where.parent_path()}});
  }
}

uint64_t FaultInjectingFileFactory::GetFileSize(const std::string& path, const WriteSessionId& session) {
  return inner_->GetFileSize(path, session);
}

void FaultInjectingFileFactory::MakeSurePathExist(const std::string& path, const WriteSessionId& session) {
  state_->Check(FileFault::MakeDirectory, path);
  inner_->MakeSurePathExist(path, session);
}

void FaultInjectingFileFactory::RemoveAll(const std::string& path, const WriteSessionId& session) {
  state_->Check(FileFault::Remove, path);
  const fs::path where = Normal(path);
  const bool existed = Exists(where);
  auto previous = state_->journalEntries ? state_->SnapshotOf(where) : std::nullopt;
  inner_->RemoveAll(path, session);
  if (existed && !Exists(where)) {
    state_->Detach(where);
    state_->Record({EntryChange::Kind::Removed, where, {}, std::move(previous), {where.parent_path()}});
  }
}

bool FaultInjectingFileFactory::IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) {
  return inner_->IsDirectoryEmpty(path, session);
}

bool FaultInjectingFileFactory::FileExists(const std::string& path, const WriteSessionId& session) {
  return inner_->FileExists(path, session);
}

bool FaultInjectingFileFactory::DirectoryExists(const std::string& path, const WriteSessionId& session) {
  return inner_->DirectoryExists(path, session);
}

void FaultInjectingFileFactory::Rename(const std::string& sourcePath, const std::string& targetPath,
                                       const WriteSessionId& session) {
  state_->Check(FileFault::Rename, sourcePath + " to " + targetPath);
  const fs::path source = Normal(sourcePath);
  const fs::path target = Normal(targetPath);
  auto replaced = state_->journalEntries && source != target ? state_->SnapshotOf(target) : std::nullopt;
  inner_->Rename(sourcePath, targetPath, session);
  if (source == target) return;
  state_->Detach(target);
  state_->Move(source, target);
  state_->Record(
      {EntryChange::Kind::Renamed, target, source, std::move(replaced), {source.parent_path(), target.parent_path()}});
}

void FaultInjectingFileFactory::SyncDirectory(const std::string& directory, const WriteSessionId& session) {
  state_->Check(FileFault::SyncDirectory, directory);
  inner_->SyncDirectory(directory, session);
  state_->Synced(Normal(directory));
}

void FaultInjectingFileFactory::ForEachFile(const std::string& directory, const std::string& excludedExtension,
                                            std::function<void(const std::string&)> callback,
                                            const WriteSessionId& session, bool includeFiles,
                                            bool includeDirectories, bool recursive) {
  inner_->ForEachFile(
      directory, excludedExtension,
      [this, &callback](const std::string& path) {
        if (state_->Match(FileFault::Status, path)) return;
        callback(path);
      },
      session, includeFiles, includeDirectories, recursive);
}

void FaultInjectingFileFactory::ForEachFileOrUnknown(
    const std::string& directory, const std::function<void(const std::string&)>& callback,
    const std::function<void(const std::string&, const std::exception&)>& unknown, const WriteSessionId& session) {
  inner_->ForEachFileOrUnknown(
      directory,
      [&](const std::string& path) {
        const auto rule = state_->Match(FileFault::Status, path);
        if (!rule) {
          callback(path);
          return;
        }
        try {
          State::Throw(*rule, path);
        } catch (const std::exception& e) {
          unknown(path, e);
        }
      },
      unknown, session);
}

std::time_t FaultInjectingFileFactory::GetLastWriteTime(const std::string& path) {
  return inner_->GetLastWriteTime(path);
}

void FaultInjectingFileFactory::WaitForPendingOperations() { inner_->WaitForPendingOperations(); }

}  // namespace QorTest
