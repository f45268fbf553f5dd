#pragma once
// A file factory for tests: wraps a real factory, makes chosen calls fail, and
// simulates a power loss that drops every write not yet made durable.
//
// Faults: InjectFault(rule) arms a rule; the calls it matches (by operation
// and, when given, a part of the path) throw FilesystemException
// "Injected <operation> failure: failed with <error> for <path>: <reason>",
// coded as a real failure with that error (ENOSPC gives 107). A rule can
// let a number of matching calls through first, fire a number of times (or for
// ever), and for writes land the first bytes before failing (a torn write).
//
// Crash: files opened through this factory remember what each write replaced
// until the file becomes durable. A file is durable after every Flush, Close,
// Resize, Read and GetSize, because the local File syncs before each of them.
// SimulateCrash() puts back what the non-durable writes replaced (content and
// length), closes the files as a dying process would (their locks go away)
// and makes every later call on them throw FilesystemException "Simulated
// crash". Files opened afterwards work normally, so a test reopens the paths
// through any factory and checks recovery. Directory operations (create,
// rename, remove) are durable at once. Memory-mapped files pass through
// unjournaled: only opening them can be made to fail. Shared readers
// (OpenSharedForReading) write nothing: their opens and reads can be made to
// fail, and after a crash their reads throw "Simulated crash" too.
//
// Files of this factory accept the Start and End origins (callers use Start).
// Thread-safe like the factory it wraps; the files and the factory may be
// destroyed in any order.

#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/files/IFileFactory.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace QorTest {

enum class FileFault {
  Open,           // OpenOrCreateWithParents, OpenOrCreateFile, OpenOrCreateSimple, OpenOrCreateMemoryMappedFile,
                  // OpenSharedForReading
  Read,
  Write,
  Flush,
  Resize,
  Close,          // also the close of the file's destructor (the error is then swallowed)
  Rename,         // matched against "<source> to <target>"
  Remove,         // RemoveFile, RemoveAll
  MakeDirectory,  // MakeSurePathExist
};

struct FaultRule {
  FileFault operation = FileFault::Write;
  std::string pathPart = {};  // empty: every path
  uint64_t skip = 0;       // matching calls let through before the first failure
  uint64_t times = 1;      // failures before the rule is spent; 0: for ever
  int error = EIO;         // the error number in the message
  uint64_t tornBytes = 0;  // Write only: bytes that land before the failure
};

class FaultInjectingFileFactory : public QorMisc::Filesystem::IFileFactory {
 public:
  explicit FaultInjectingFileFactory(
      std::shared_ptr<QorMisc::Filesystem::IFileFactory> inner = std::make_shared<QorMisc::Filesystem::FileFactory>());
  ~FaultInjectingFileFactory() override;

  void InjectFault(FaultRule rule);
  void ClearFaults();
  // Calls of an operation so far, failed ones included.
  uint64_t CallCount(FileFault operation) const;
  void SimulateCrash();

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
  std::time_t GetLastWriteTime(const std::string& path) override;
  void WaitForPendingOperations() override;

  struct State;

 private:
  std::unique_ptr<QorMisc::Filesystem::IFile> Track(std::unique_ptr<QorMisc::Filesystem::IFile> file);

  std::shared_ptr<QorMisc::Filesystem::IFileFactory> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace QorTest
