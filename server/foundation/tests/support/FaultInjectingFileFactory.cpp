#include "server/foundation/tests/support/FaultInjectingFileFactory.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace QorTest {

using namespace QorMisc::Filesystem;

namespace {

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
  RawFile(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) throw QorMisc::FilesystemException(QorMisc::FormatString("journal open failed with %d for %s", errno, path));
  }
  ~RawFile() { ::close(fd_); }
  int Get() const { return fd_; }

 private:
  int fd_;
};

uint64_t SizeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

}  // namespace

// What one non-durable write replaced.
struct UndoEntry {
  uint64_t offset;
  std::string oldBytes;  // the bytes the write covered that existed before it
  uint64_t oldSize;
};

// One file opened through the factory, shared by its wrapper and the factory.
struct TrackedFile {
  std::mutex mutex;
  std::unique_ptr<IFile> inner;
  std::string path;
  std::vector<UndoEntry> undo;
  bool crashed = false;

  void Durable() { undo.clear(); }

  void Remember(uint64_t offset, uint64_t length) {
    const uint64_t size = SizeOf(path);
    UndoEntry entry{offset, {}, size};
    if (offset < size) {
      entry.oldBytes.resize(std::min(length, size - offset));
      RawFile raw(path, O_RDONLY);
      if (::pread(raw.Get(), entry.oldBytes.data(), entry.oldBytes.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(entry.oldBytes.size())) {
        throw QorMisc::FilesystemException("journal read failed for " + path);
      }
    }
    undo.push_back(std::move(entry));
  }

  void RollBack() {
    if (!undo.empty()) {
      RawFile raw(path, O_WRONLY);
      for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
        if (!entry->oldBytes.empty()) {
          [[maybe_unused]] auto written =
              ::pwrite(raw.Get(), entry->oldBytes.data(), entry->oldBytes.size(), static_cast<off_t>(entry->offset));
        }
        [[maybe_unused]] int cut = ::ftruncate(raw.Get(), static_cast<off_t>(entry->oldSize));
      }
      ::fsync(raw.Get());
    }
    undo.clear();
  }
};

struct FaultInjectingFileFactory::State {
  std::mutex mutex;
  std::vector<FaultRule> rules;
  std::map<FileFault, uint64_t> counts;
  std::vector<std::weak_ptr<TrackedFile>> files;

  // The rule that fails this call, if any. Counts the call.
  std::optional<FaultRule> Match(FileFault operation, const std::string& path) {
    std::lock_guard lock(mutex);
    ++counts[operation];
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
      if (rule->operation != operation) continue;
      if (!rule->pathPart.empty() && path.find(rule->pathPart) == std::string::npos) continue;
      if (rule->skip > 0) {
        --rule->skip;
        return std::nullopt;
      }
      FaultRule fired = *rule;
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
  }

  uint64_t GetSize() override {
    auto lock = Lock();
    const uint64_t size = file_->inner->GetSize();
    file_->Durable();
    return size;
  }

  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override {
    auto lock = Lock();
    state_->Check(FileFault::Read, file_->path);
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
    }
    if (fault) FaultInjectingFileFactory::State::Throw(*fault, file_->path);
  }

  bool SupportsUnalignedIo() const override { return file_->inner->SupportsUnalignedIo(); }
  uint64_t AlignSize(uint64_t size) const override { return file_->inner->AlignSize(size); }
  FileStorageType GetStorageType() const override { return file_->inner->GetStorageType(); }

  void Flush() override {
    auto lock = Lock();
    state_->Check(FileFault::Flush, file_->path);
    file_->inner->Flush();
    file_->Durable();
  }

  void Close() override {
    std::lock_guard lock(file_->mutex);
    if (file_->crashed || closed_) return;
    state_->Check(FileFault::Close, file_->path);
    file_->inner->Close();
    file_->Durable();
    closed_ = true;
  }

  void Resize(uint64_t newSize) override {
    auto lock = Lock();
    state_->Check(FileFault::Resize, file_->path);
    file_->inner->Resize(newSize);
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
        return SizeOf(file_->path) + offset;
      default:
        throw QorMisc::InvalidOperationException("Files of the fault-injecting factory take the Start and End origins");
    }
  }

  std::shared_ptr<TrackedFile> file_;
  std::shared_ptr<FaultInjectingFileFactory::State> state_;
  bool closed_ = false;
};

}  // namespace

FaultInjectingFileFactory::FaultInjectingFileFactory(std::shared_ptr<IFileFactory> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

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

void FaultInjectingFileFactory::SimulateCrash() {
  std::vector<std::shared_ptr<TrackedFile>> files;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->files) {
      if (auto file = weak.lock()) files.push_back(std::move(file));
    }
    state_->files.clear();
  }
  for (auto& file : files) {
    std::lock_guard lock(file->mutex);
    if (file->crashed) continue;
    file->RollBack();
    try {
      file->inner->Close();  // releases the descriptor and its lock
    } catch (...) {
      // A dead process does not get to see its close fail.
    }
    file->crashed = true;
  }
}

std::unique_ptr<IFile> FaultInjectingFileFactory::Track(std::unique_ptr<IFile> inner) {
  auto file = std::make_shared<TrackedFile>();
  file->path = inner->GetPath();
  file->inner = std::move(inner);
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
  return Track(inner_->OpenOrCreateWithParents(path, expectedSize, created, session));
}

std::unique_ptr<IFile> FaultInjectingFileFactory::OpenOrCreateFile(const std::string& path, OpenMode openMode,
                                                                   CreateMode createMode,
                                                                   const WriteSessionId& session) {
  state_->Check(FileFault::Open, path);
  return Track(inner_->OpenOrCreateFile(path, openMode, createMode, session));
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
  return Track(inner_->OpenOrCreateSimple(path, expectedSize, created, session));
}

void FaultInjectingFileFactory::RemoveFile(const std::string& path, const WriteSessionId& session) {
  state_->Check(FileFault::Remove, path);
  inner_->RemoveFile(path, session);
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
  inner_->RemoveAll(path, session);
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
  inner_->Rename(sourcePath, targetPath, session);
}

void FaultInjectingFileFactory::SyncDirectory(const std::string& directory, const WriteSessionId& session) {
  inner_->SyncDirectory(directory, session);
}

void FaultInjectingFileFactory::ForEachFile(const std::string& directory, const std::string& excludedExtension,
                                            std::function<void(const std::string&)> callback,
                                            const WriteSessionId& session, bool includeFiles,
                                            bool includeDirectories, bool recursive) {
  inner_->ForEachFile(directory, excludedExtension, std::move(callback), session, includeFiles, includeDirectories,
                      recursive);
}

std::time_t FaultInjectingFileFactory::GetLastWriteTime(const std::string& path) {
  return inner_->GetLastWriteTime(path);
}

void FaultInjectingFileFactory::WaitForPendingOperations() { inner_->WaitForPendingOperations(); }

}  // namespace QorTest
