#pragma once
// The server's file interface over the page blobs of one cloud container:
// a file is one page blob (FilePageBlobBased), a directory is a blob-name
// prefix, and the container, named by the first element of every path, is
// the root and exists once the factory is built. Paths are those of
// PageBlobPath ("c/a/b.dat" and "c\a\b.dat" name the blob a/b.dat).
//
// Every operation keeps the meaning IFileFactory gives it, except that
// memory mapping is refused (InvalidOperationException 7 "Memory-mapping is
// not supprted by Azure page blobs"), DirectoryExists is always true
// (directories are not objects) and WaitForPendingOperations returns at once
// (nothing runs in the background). GetFileSize is the logical length and
// times are seconds since 1970. Rename copies the blob, waits for the copy
// (polled every 100 ms, for at most 60 s) and then deletes the source.
//
// Every cloud call runs inside ExecuteWithAzureErrorConversion: HTTP 500,
// 502, 503, 206 and 408, transport time-outs, unresolved names and reads
// whose connection broke are retried without limit, one second apart, with
// a warning each; any other
// answer or transport failure of the cloud storage is logged and thrown as
// FilesystemException with the cloud storage's code (58), other failures as
// FilesystemException (14). Operations that take
// a write session add to its statistics after their cloud calls succeeded.
// An open that creates reports `created` for the blob its create made even
// when that create's answer was lost and the retry found the blob, or the
// transport sent the create twice and the second answer said it exists: its
// creates mark the blob with a random "creator" metadata entry of the open,
// and one still empty with that mark is taken for its own (a CreateNew open
// opens it). One another creator made is not, however empty (a CreateNew
// open refuses it as existing).
//
// Ownership: the caller owns the factory and the files it opens; files keep
// a share of the storage client and may outlive the factory. Thread-safe: the
// factory holds no mutable state.

#include "plugins/azure/FilePageBlobBased.h"
#include "plugins/azure/IPageBlobReference.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/stats/IStatService.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace QorAzure::Filesystem {

// What the factory runs on; the defaults are production's.
struct PageBlobFactoryOptions {
  // Null: the production HTTP transport.
  std::shared_ptr<QorAzureStorage::IHttpTransport> Transport;
  // Waits between tries; null: the calling thread sleeps.
  QorAzureStorage::Sleeper Sleeper;
  std::chrono::milliseconds CopyPollInterval{100};
  std::chrono::milliseconds CopyTimeout{60000};
};

class FileFactoryPageBlobBased : public QorMisc::Filesystem::IFileFactory {
 public:
  static constexpr const char* MemoryMappingText = "Memory-mapping is not supprted by Azure page blobs";

  using Options = PageBlobFactoryOptions;

  // `rootPath`'s first element names the container, which is created when
  // missing (a failure ends the construction with FilesystemException). The
  // connection string never appears in an error.
  FileFactoryPageBlobBased(const std::string& rootPath, const std::string& connectionString,
                           QorMisc::IStatService* statService, Options options = {});

  // Runs `action`, retrying transient failures as described above and
  // converting every other failure into FilesystemException. `file` and
  // `function` name the work in log records and messages.
  static void ExecuteWithAzureErrorConversion(const std::function<void()>& action, const std::string& file,
                                              const char* function, const QorAzureStorage::Sleeper& sleeper = nullptr);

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
  bool DirectoryExists(const std::string&, const QorMisc::Filesystem::WriteSessionId&) override { return true; }
  void Rename(const std::string& sourcePath, const std::string& targetPath,
              const QorMisc::Filesystem::WriteSessionId& session) override;
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback, const QorMisc::Filesystem::WriteSessionId& session,
                   bool includeFiles, bool includeDirectories, bool recursive) override;
  std::time_t GetLastWriteTime(const std::string& path) override;
  void WaitForPendingOperations() override {}

  // Deletes the whole container with every file in it; a missing container
  // is no error. File operations fail until MakeSurePathExist (or a new
  // factory) creates it again.
  void CleanupRemoteResources();

  const std::string& ContainerName() const { return container_; }

 private:
  enum class OpenRule { CreateNew, OpenExisting, OpenOrCreate, CreateOrTruncate };
  std::unique_ptr<FilePageBlobBased> Open(const std::string& path, OpenRule rule, bool* created,
                                          const QorMisc::Filesystem::WriteSessionId& session);
  std::shared_ptr<IPageBlobReference> Reference(const std::string& blobName) const;
  void Convert(const std::function<void()>& action, const std::string& path, const char* function) const;
  void AddStats(const QorMisc::Filesystem::WriteSessionId& session,
                const std::function<void(QorDataStructs::WriteSessionStats&)>& update) const;

  std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  std::string container_;
  QorMisc::IStatService* statService_;
  Options options_;
};

}  // namespace QorAzure::Filesystem
