#pragma once
// A file factory for tests: wraps a real factory, makes chosen calls fail, and
// simulates a power loss that drops every change not yet made durable.
//
// Faults: InjectFault(rule) arms a rule; the calls it matches (by operation
// and, when given, a part of the path) throw FilesystemException
// "Injected <operation> failure: failed with <error> for <path>: <reason>",
// coded as a real failure with that error (ENOSPC gives 107). A rule can
// let a number of matching calls through first, fire a number of times (or for
// ever), and for writes land the first bytes before failing (a torn write). A
// rule for FileFault::Any matches every call below in call order, which is
// what a sweep over "fail the n-th call" needs; CallCount(Any) counts them
// all.
//
// Crash: files opened through this factory remember what each write replaced
// until the file becomes durable. A file is durable after every Flush, Close,
// Resize, Read and GetSize, because the local File syncs before each of them.
// The write-back hint (StartWriteback) is ignored: it makes nothing durable;
// WriteBack(pathPart) does, for the files a test names.
// SimulateCrash() puts back what the non-durable writes replaced (content and
// length), closes the files as a dying process would (their locks go away)
// and makes every later call on them throw FilesystemException "Simulated
// crash". Files opened afterwards work normally, so a test reopens the paths
// through any factory and checks recovery.
//
// Directory entries: with DirectoryEntries::DurableAfterSync, a file name
// this factory creates, a name it renames and one it removes last only once
// their parent directory was synced through SyncDirectory (both parents, for
// a rename between two directories). SimulateCrash undoes the others, newest
// first: a created file goes, a renamed name goes back (and what it replaced
// comes back), a removed one comes back as it last was durably. The cut of an
// existing file opened with CreateMode::CreateAlways lasts only once the file
// is durable, like a write. Directories made on the way (MakeSurePathExist,
// the parents of a file or of a rename's target) last at once: the local
// factory syncs them. With DirectoryEntries::DurableAtOnce, the default, every
// change of a name lasts at once, as the tests written before the model
// expect. Changes made around the factory (std::filesystem, another factory)
// are not journaled: they count as durable.
//
// Memory-mapped files pass through unjournaled: only opening them can be made
// to fail. Shared readers (OpenSharedForReading) write nothing: their opens
// and reads can be made to fail, and after a crash their reads throw
// "Simulated crash" too.
//
// Files of this factory accept the Start and End origins (callers use Start).
// Thread-safe like the factory it wraps; the files and the factory may be
// destroyed in any order. Directory operations on one path from several
// threads at once are journaled in some order of the two.

#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/files/IFileFactory.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QorTest {

enum class FileFault {
  Open,  // OpenOrCreateWithParents, OpenOrCreateFile, OpenOrCreateSimple, OpenOrCreateMemoryMappedFile,
         // OpenSharedForReading
  Read,
  Write,
  Flush,
  Resize,
  Close,          // also the close of the file's destructor (the error is then swallowed)
  Rename,         // matched against "<source> to <target>"
  Remove,         // RemoveFile, RemoveAll
  MakeDirectory,  // MakeSurePathExist
  SyncDirectory,
  Any,  // every operation above
  // The sync the local File makes before GetSize, Read and Resize of a file
  // with writes not yet durable (never matched by Any, not counted in it).
  // As the local File, the next Flush or Close of the file then fails once
  // with the same failure.
  ImplicitSync,
  // The type a walk of a directory takes of each entry it lists (ForEachFile,
  // ForEachFileOrUnknown; matched against the entry's path; never matched by
  // Any, not counted in it). As the local factory, ForEachFile then skips
  // the entry, and ForEachFileOrUnknown hands it to `unknown`.
  Status,
};

struct FaultRule {
  FileFault operation = FileFault::Write;
  std::string pathPart = {};  // empty: every path
  uint64_t skip = 0;       // matching calls let through before the first failure
  uint64_t times = 1;      // failures before the rule is spent; 0: for ever
  int error = EIO;         // the error number in the message
  uint64_t tornBytes = 0;  // a write it fails: bytes that land before the failure
  // A flush or close it fails drops what it could not write, as Linux does
  // after a failed fsync (it marks the pages clean): the bytes written since
  // the file was last durable still read back, but a crash, even after a
  // later flush or close that succeeded, leaves what the disk held before
  // them (zeros past its old end) unless a later write through any open of
  // the file covered them again.
  bool dropsWrites = false;
};

enum class DirectoryEntries {
  DurableAtOnce,     // created, renamed and removed names last at once
  DurableAfterSync,  // they last once their parent directory is synced
};

class FaultInjectingFileFactory : public QorMisc::Filesystem::IFileFactory {
 public:
  explicit FaultInjectingFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory> inner = std::make_shared<QorMisc::Filesystem::FileFactory>(),
      DirectoryEntries entries = DirectoryEntries::DurableAtOnce);
  ~FaultInjectingFileFactory() override;

  void InjectFault(FaultRule rule);
  void ClearFaults();
  // Calls of an operation so far, failed ones included; Any: of all of them.
  uint64_t CallCount(FileFault operation) const;
  // The calls failed so far, oldest first: their operation and path.
  struct FailedCall {
    FileFault operation;
    std::string path;
  };
  std::vector<FailedCall> FailedCalls() const;
  void SimulateCrash();
  // The system wrote back what was written so far to the open files whose
  // path contains `pathPart`, as it may at any time: a crash keeps it.
  void WriteBack(const std::string& pathPart);

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override;
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override;
  std::unique_ptr<QorMisc::Filesystem::IFileMmf> OpenOrCreateMemoryMappedFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override;
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenSharedForReading(
      const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateSimple(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override;
  void RemoveFile(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  uint64_t GetFileSize(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  void MakeSurePathExist(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  void RemoveAll(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  bool IsDirectoryEmpty(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  bool FileExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  bool DirectoryExists(const std::string& path, const QorMisc::Filesystem::WriteSessionId& session) override;
  void Rename(const std::string& sourcePath, const std::string& targetPath,
              const QorMisc::Filesystem::WriteSessionId& session) override;
  void SyncDirectory(const std::string& directory, const QorMisc::Filesystem::WriteSessionId& session) override;
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback,
                   const QorMisc::Filesystem::WriteSessionId& session, bool includeFiles, bool includeDirectories,
                   bool recursive) override;
  void ForEachFileOrUnknown(const std::string& directory, const std::function<void(const std::string&)>& callback,
                            const std::function<void(const std::string&, const std::exception&)>& unknown,
                            const QorMisc::Filesystem::WriteSessionId& session) override;
  std::time_t GetLastWriteTime(const std::string& path) override;
  void WaitForPendingOperations() override;

  struct State;

 private:
  // `cut`: what an existing file held before its open cut it.
  std::unique_ptr<QorMisc::Filesystem::IFile> Track(std::unique_ptr<QorMisc::Filesystem::IFile> file,
                                                    const std::string* cut = nullptr);

  std::shared_ptr<QorMisc::Filesystem::IFileFactory> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace QorTest
