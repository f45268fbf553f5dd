/*
 * Offers file and directory operations on the page blobs of one storage container, where a
 * directory is nothing but a name prefix. The constructor builds the shared client and creates the
 * container, which later operations rely on. An operation typically turns its path into a blob
 * name or prefix, runs its cloud calls as a lambda through Convert, and then books counters for
 * the write session, so a failed call counts nothing. Convert repeats the lambda after a transient
 * failure, hence a lambda must bear being run again, and whatever has to outlive one attempt is
 * declared outside it. The opening methods and Rename share Open.
 */
#include "plugins/azure/FileFactoryPageBlobBased.h"

#include "plugins/azure/CloudPageBlobReference.h"
#include "plugins/azure/PageBlobPath.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IWriteSessionStatService.h"
#include "server/foundation/util/RandomUuid.h"

#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace QorAzure::Filesystem {

using QorAzureStorage::StorageException;
using QorAzureStorage::TransportFailure;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::CreateMode;
using QorMisc::Filesystem::OpenMode;
using QorMisc::Filesystem::WriteSessionId;
using Stats = QorDataStructs::WriteSessionStats;

namespace {

constexpr const char* OpenFunctionText = "get_directory_reference,get_page_blob_reference,exists,create";
// The text of an exception without the type and code lines a QorException
// appends: the message is converted, not nested.
std::string PlainText(const std::exception& e) {
  std::string text = e.what();
  // Only exceptions of our own hierarchy are cut; a foreign one whose text happens to hold the
  // same words stays whole.
  if (dynamic_cast<const QorMisc::QorException*>(&e) != nullptr) {
    const size_t typeLine = text.find("\nException type: ");
    if (typeLine != std::string::npos) text.resize(typeLine);
  }
  return text;
}

// The result includes the dot, and a dot inside a directory name does not count: "a/b.tar.gz"
// gives ".gz", "a.d/file" gives an empty string.
std::string Extension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);
}

}  // namespace

// Splits the work between two lambdas: attempt runs the action and converts final failures, warn
// reports the ones Retry is about to repeat. There is no limit on the number of tries, so a
// lasting outage keeps the calling thread here, waiting through sleeper between tries. The action
// starts from its beginning each time and must reset any result it half built.
void FileFactoryPageBlobBased::ExecuteWithAzureErrorConversion(const std::function<void()>& action,
                                                               const std::string& file, const char* function,
                                                               const QorAzureStorage::Sleeper& sleeper) {
  // Only a failure worth another try leaves the attempt as it came; every
  // other one is logged and converted inside.
  const auto attempt = [&] {
    try {
      action();
    } catch (const StorageException& e) {
      // Must come before the logging and conversion: Retry recognises a repeatable failure by its
      // StorageException, so a converted one would end the loop at the first hiccup.
      if (QorAzureStorage::IsTransient(e)) throw;
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                        "Action: File manipulations. Http status: %d function %s", e.HttpStatus(), function);
      const std::string message = QorMisc::FormatString(
          "Azure storage error occurred. HTTP status code: %d, Extended error message %s, code %s, Inner "
          "exception what %s",
          e.HttpStatus(), e.ErrorMessage(), e.ErrorCode(), "");
      QOR_LOG(LogService::Unspecified, LogSeverity::Error, "%s", message);
      // The cloud storage failed: its code, so that callers can tell an
      // outage from a fault of their own.
      throw QorMisc::FilesystemException::OfStorage(message, QorDataStructs::QorAzureStorageError);
    } catch (const QorMisc::FilesystemException& e) {
      // Errors an action raises itself, such as "File '%s' already exists.", arrive here and keep
      // their type and text. The FilesystemException thrown by the handler above does not pass
      // through here, since handlers of one try block do not catch each other's exceptions.
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "%s", "Action: File manipulations.");
      throw;
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "%s", "Action: File manipulations.");
      // The log line above keeps the full exception; the caller gets only the shortened message in
      // the one type it has to handle.
      throw QorMisc::FilesystemException(PlainText(e));
    } catch (...) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Error, "%s",
              "Caught unidentified exception. Action: File manipulations.");
      throw QorMisc::FilesystemException("");
    }
  };
  const auto warn = [&](const StorageException& e, int, std::chrono::milliseconds pause) {
    // A request without an answer is an error of its own before it is retried.
    if (e.Transport() != TransportFailure::None) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e,
                        "Action: File manipulations. Http status: %d function %s", e.HttpStatus(), function);
    }
    // The pause is cut to whole seconds for the text, so a pause of 1000 ms is printed as 1.
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
            "Got retryable error %d, will try again in %d seconds file %s function %s",
            QorAzureStorage::ReportedFailureCode(e),
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()), file, function);
  };
  QorAzureStorage::Retry(QorAzureStorage::RetryPolicy::EverySecondForever(), sleeper, attempt,
                         QorAzureStorage::IsTransient, warn);
}

// Construction already talks to the service, so it can block through an outage and throws
// FilesystemException when the container cannot be created. Parsing the connection string happens
// inside Convert too, which gives its exceptions the same type.
FileFactoryPageBlobBased::FileFactoryPageBlobBased(const std::string& rootPath, const std::string& connectionString,
                                                   QorMisc::IStatService* statService, Options options)
    : container_(PageBlobPath::ContainerOf(rootPath)), statService_(statService), options_(std::move(options)) {
  // Made once, before the retried part, so that repeated attempts build a new client on the same
  // transport.
  auto transport = options_.Transport ? options_.Transport : std::make_shared<QorAzureStorage::CurlHttpTransport>();
  Convert(
      [&] {
        client_ = std::make_shared<const QorAzureStorage::BlobClient>(
            std::make_shared<const QorAzureStorage::StorageAccount>(
                QorAzureStorage::StorageAccount::Parse(connectionString)),
            transport);
        client_->CreateContainer(container_);
      },
      rootPath, "create_if_not_exists");
}

void FileFactoryPageBlobBased::Convert(const std::function<void()>& action, const std::string& path,
                                       const char* function) const {
  ExecuteWithAzureErrorConversion(action, path, function, options_.Sleeper);
}

// Without a stat service, or when it has no write session part, the update is silently dropped.
// Callers use this after Convert has returned, so an operation counts once however many tries it
// took.
void FileFactoryPageBlobBased::AddStats(const WriteSessionId& session, const std::function<void(Stats&)>& update) const {
  if (statService_ == nullptr || statService_->GetWriteSessionStatService() == nullptr) return;
  statService_->GetWriteSessionStatService()->UpdateWriteSessionStats(session, update);
}

// Gives a separate object at each call, so retried lambdas that call it work on a new reference in
// each attempt.
std::shared_ptr<IPageBlobReference> FileFactoryPageBlobBased::Reference(const std::string& blobName) const {
  return std::make_shared<CloudPageBlobReference>(client_, container_, blobName);
}

// Looks whether the blob exists, creates it if the rule allows, and wraps it with a pool of
// references. The hard part is telling whether this call made the blob. Example: with CreateNew
// the create reaches the service but its answer is lost; the retry finds the blob, sees size 0 and
// its own mark, and opens it as new instead of reporting "already exists".
std::unique_ptr<FilePageBlobBased> FileFactoryPageBlobBased::Open(const std::string& path, OpenRule rule,
                                                                  bool* created, const WriteSessionId& session) {
  const std::string blobName = PageBlobPath::FileBlobName(path, container_);
  std::unique_ptr<FilePageBlobBased> file;
  // Kept across attempts: a retry after this call made the blob must not
  // take it for someone else's.
  bool made = false;
  // Set while a create of this call has no answer: one whose answer was lost
  // may have made the blob that the retry finds, or been refused because
  // another creator made it first. The blob is this call's only when it
  // carries the mark this call's creates give it.
  bool createUnanswered = false;
  std::map<std::string, std::string> mark;
  Convert(
      [&] {
        // An attempt can fail after the file was built, for instance in Resize; its leftover is
        // dropped before the next one starts.
        file.reset();
        const auto blob = Reference(blobName);
        const bool existed = blob->Exists();
        // Callers initialise a file they are told is new, and take one said
        // to be old for initialised: a blob still as this call's create left
        // it (empty, with its mark) is this call's.
        const auto carriesMark = [&] {
          QorAzureStorage::BlobProperties properties;
          try {
            properties = blob->DownloadAttributes();
          } catch (const StorageException& e) {
            // Deleted since the service said it exists: nobody's blob now.
            if (e.Transport() == TransportFailure::None && e.HttpStatus() == 404) return false;
            // Any other failure says nothing about who made the blob, so it goes to Convert to be
            // retried or converted instead of being answered with false.
            throw;
          }
          const auto found = properties.Metadata.find(FilePageBlobBased::CreatorMetadataName);
          // Both conditions are needed. The mark alone would also fit a blob that someone has
          // since given content, and reporting that one as new would invite the caller to
          // initialise over it.
          return properties.Size == 0 && found != properties.Metadata.end() &&
                 found->second == mark.at(FilePageBlobBased::CreatorMetadataName);
        };
        // The mark exists whenever createUnanswered is set, so the lookup with at() cannot fail
        // here. The flag is cleared only after carriesMark has answered: if that request fails
        // transiently, the next attempt asks again.
        if (existed && createUnanswered && !made) {
          made = carriesMark();
          createUnanswered = false;
        }
        // A blob made by an earlier attempt of this same call passes, because made survives the
        // retry.
        if (existed && !made && rule == OpenRule::CreateNew) {
          throw QorMisc::FilesystemException(QorMisc::FormatString("File '%s' already exists.", path));
        }
        if (!existed && rule == OpenRule::OpenExisting) {
          throw QorMisc::FilesystemException(QorMisc::FormatString("File '%s' does not exist.", path));
        }
        if (!existed) {
          // One mark serves all attempts of the call. A new one per attempt would make the blob of
          // an earlier, unanswered create look like a stranger's.
          if (mark.empty()) {
            mark.emplace(FilePageBlobBased::CreatorMetadataName, boost::uuids::to_string(QorMisc::NewRandomUuid()));
          }
          // Set before the request goes out, so that an exception from it leaves the flag standing
          // for the next attempt.
          createUnanswered = true;
          // "It exists" may answer this create itself: the transport sends a
          // create again when the server closed the connection unanswered,
          // and the server may have done the first one.
          made = blob->CreateIfNotExists(mark) || made || carriesMark();
          createUnanswered = false;
          // Someone else created the blob between the existence check and our create. For
          // OpenOrCreate and CreateOrTruncate that is no error; they go on with the other
          // creator's blob and made stays false.
          if (!made && rule == OpenRule::CreateNew) {
            throw QorMisc::FilesystemException(QorMisc::FormatString("File '%s' already exists.", path));
          }
        }
        // The pool holds several references to the same blob; the one already used for the checks
        // is its first member.
        std::vector<std::shared_ptr<IPageBlobReference>> pool{blob};
        while (pool.size() < FilePageBlobBased::PoolSize) pool.push_back(Reference(blobName));
        file = std::make_unique<FilePageBlobBased>(std::move(pool), session, statService_, options_.Sleeper);
        // The logical size and the blob's own size are separate values, so both must be 0 before
        // the truncation can be skipped. A file of logical size 0 whose blob still has pages is
        // resized as well.
        if (rule == OpenRule::CreateOrTruncate && (file->GetSize() != 0 || file->BlobSize() != 0)) file->Resize(0);
      },
      path, OpenFunctionText);
  if (created != nullptr) *created = made;
  // Counters 26 and 28 rise with each successful open, 27 only when this call made the blob.
  AddStats(session, [made](Stats& stats) {
    stats.PluginCounter26 += 1;
    stats.PluginCounter28 += 1;
    if (made) stats.PluginCounter27 += 1;
  });
  return file;
}

// No parent has to be created, since directories exist only as parts of blob names. The expected
// size is ignored: a new blob starts empty.
std::unique_ptr<QorMisc::Filesystem::IFile> FileFactoryPageBlobBased::OpenOrCreateWithParents(
    const std::string& path, uint64_t, bool& created, const WriteSessionId& session) {
  return Open(path, OpenRule::OpenOrCreate, &created, session);
}

std::unique_ptr<QorMisc::Filesystem::IFile> FileFactoryPageBlobBased::OpenOrCreateSimple(
    const std::string& path, uint64_t expectedSize, bool& created, const WriteSessionId& session) {
  return OpenOrCreateWithParents(path, expectedSize, created, session);
}

std::unique_ptr<QorMisc::Filesystem::IFile> FileFactoryPageBlobBased::OpenOrCreateFile(const std::string& path,
                                                                                      OpenMode openMode,
                                                                                      CreateMode createMode,
                                                                                      const WriteSessionId& session) {
  // The plain Read and Write modes are accepted only for files that must already exist. Beyond
  // this check openMode has no effect; Open does not receive it.
  QOR_ASSERT(!((openMode == OpenMode::Read || openMode == OpenMode::Write) && createMode != CreateMode::OpenExisting));
  switch (createMode) {
    case CreateMode::CreateNew:
      return Open(path, OpenRule::CreateNew, nullptr, session);
    case CreateMode::OpenExisting:
      return Open(path, OpenRule::OpenExisting, nullptr, session);
    case CreateMode::CreateAlways:
      return Open(path, OpenRule::CreateOrTruncate, nullptr, session);
  }
  // Reached by the create modes not listed in the switch: an existing file is opened with its
  // content, an absent one is created.
  return Open(path, OpenRule::OpenOrCreate, nullptr, session);
}

std::unique_ptr<QorMisc::Filesystem::IFileMmf> FileFactoryPageBlobBased::OpenOrCreateMemoryMappedFile(
    const std::string&, OpenMode, CreateMode, const WriteSessionId&) {
  // Thrown outside Convert, so callers see InvalidOperationException and not a
  // FilesystemException.
  throw QorMisc::InvalidOperationException(MemoryMappingText);
}

std::unique_ptr<QorMisc::Filesystem::IFile> FileFactoryPageBlobBased::OpenSharedForReading(
    const std::string& path, const WriteSessionId& session) {
  return Open(path, OpenRule::OpenExisting, nullptr, session);
}

// The outcome of the deletion is not looked at, so counter 29 rises by one per call here, whereas
// RemoveAll adds the number of blobs it really deleted.
void FileFactoryPageBlobBased::RemoveFile(const std::string& path, const WriteSessionId& session) {
  const std::string blobName = PageBlobPath::FileBlobName(path, container_);
  Convert([&] { Reference(blobName)->DeleteIfExists(); }, path,
          "get_directory_reference,get_page_blob_reference,delete_blob_if_exists");
  AddStats(session, [](Stats& stats) {
    stats.PluginCounter26 += 1;
    stats.PluginCounter29 += 1;
  });
}

// Returns the logical size worked out from the blob's attributes, which need not equal the size of
// the blob itself. A single request answers both whether the blob exists and how large it is.
uint64_t FileFactoryPageBlobBased::GetFileSize(const std::string& path, const WriteSessionId& session) {
  const std::string blobName = PageBlobPath::FileBlobName(path, container_);
  uint64_t size = 0;
  Convert(
      [&] {
        try {
          size = FilePageBlobBased::LogicalSize(Reference(blobName)->DownloadAttributes());
        } catch (const StorageException& e) {
          // A 404 is translated here, before Convert sees it; otherwise the caller would get a
          // general storage error with the code of an outage. Other failures go on unchanged so
          // that transient ones are still retried.
          if (e.HttpStatus() != 404) throw;
          throw QorMisc::FilesystemException(QorMisc::FormatString("Blob %s does not exist", path));
        }
      },
      path, "get_directory_reference,get_page_blob_reference,exists,download_attributes");
  AddStats(session, [](Stats& stats) {
    stats.PluginCounter23 += 1;
    stats.PluginCounter26 += 1;
    stats.PluginCounter28 += 1;
    stats.PluginCounter30 += 1;
  });
  return size;
}

void FileFactoryPageBlobBased::MakeSurePathExist(const std::string& path, const WriteSessionId& session) {
  const std::string containerName = PageBlobPath::ContainerOf(path);
  // A factory serves one container only; a path into another one is a caller's mistake.
  QOR_ASSERT(containerName == container_ && "containerName == _cloudBlobContainer->name()");
  Convert([&] { client_->CreateContainer(container_); }, path, "create_if_not_exists");
  AddStats(session, [](Stats& stats) { stats.PluginCounter22 += 1; });
}

// Deletes the blobs under the directory prefix and then a blob named like the directory itself. It
// is not atomic: if it throws, the blobs deleted so far are gone.
void FileFactoryPageBlobBased::RemoveAll(const std::string& path, const WriteSessionId& session) {
  const std::string prefix = PageBlobPath::DirectoryPrefix(path, container_);
  // Lives outside the lambda so that deletions done before a transient failure stay counted; the
  // retry lists again and goes on with what is left.
  uint64_t deleted = 0;
  Convert(
      [&] {
        for (const std::string& name : client_->ListBlobs(container_, prefix)) {
          if (client_->DeleteBlob(container_, name)) ++deleted;
        }
        // The path may name a file as well as a directory.
        if (prefix.find('/') + 1 < prefix.size() && client_->DeleteBlob(container_, prefix.substr(0, prefix.size() - 1))) {
          ++deleted;
        }
      },
      path, "list_blobs,delete_blob_if_exists");
  AddStats(session, [deleted](Stats& stats) {
    stats.PluginCounter23 += 1;
    stats.PluginCounter24 += 1;
    stats.PluginCounter25 += 1;
    stats.PluginCounter29 += deleted;
  });
}

// A directory that was never used has no blob under its prefix and therefore counts as empty, not
// as an error.
bool FileFactoryPageBlobBased::IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) {
  const std::string prefix = PageBlobPath::DirectoryPrefix(path, container_);
  bool empty = true;
  Convert([&] { empty = client_->ListBlobs(container_, prefix).empty(); }, path, "list_blobs");
  AddStats(session, [](Stats& stats) {
    stats.PluginCounter23 += 1;
    stats.PluginCounter24 += 1;
    stats.PluginCounter25 += 1;
  });
  return empty;
}

bool FileFactoryPageBlobBased::FileExists(const std::string& path, const WriteSessionId& session) {
  const std::string blobName = PageBlobPath::FileBlobName(path, container_);
  bool exists = false;
  Convert([&] { exists = Reference(blobName)->Exists(); }, path,
          "get_directory_reference,get_page_blob_reference,exists");
  AddStats(session, [](Stats& stats) {
    stats.PluginCounter23 += 1;
    stats.PluginCounter26 += 1;
    stats.PluginCounter28 += 1;
  });
  return exists;
}

// Copies the blob on the service, waits for the copy, then deletes the source. Until the last step
// both names can exist, and a throw before it leaves the source in place, possibly beside an
// unfinished target.
void FileFactoryPageBlobBased::Rename(const std::string& sourcePath, const std::string& targetPath,
                                      const WriteSessionId& session) {
  // Opened first so that an absent source fails before the target is touched; the same object
  // deletes the source at the end. This open also adds to the session's counters.
  auto source = Open(sourcePath, OpenRule::OpenExisting, nullptr, session);
  const std::string sourceName = PageBlobPath::FileBlobName(sourcePath, container_);
  const std::string targetName = PageBlobPath::FileBlobName(targetPath, container_);
  const std::string failed = QorMisc::FormatString("Failed to rename blob %s to blob %s", sourcePath, targetPath);
  std::string state;
  Convert([&] { state = client_->StartCopy(container_, sourceName, targetName); }, sourcePath, "start_copy");
  // The clock starts once the service has accepted the copy, so time spent retrying the start is
  // not charged. It is read only between polls, so a poll stuck in retries can overrun the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + options_.CopyTimeout;
  while (state != "success") {
    // Any state other than these two and "success" counts as still running and leads to another
    // poll.
    if (state == "aborted" || state == "failed") throw QorMisc::FilesystemException(failed);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw QorMisc::FilesystemException(failed + ": the copy did not finish in time");
    }
    std::this_thread::sleep_for(options_.CopyPollInterval);
    // The progress of a copy is kept in the attributes of the target blob, hence the target is
    // asked and not the source.
    Convert([&] { state = Reference(targetName)->DownloadAttributes().CopyStatus; }, targetPath,
            "download_attributes");
  }
  source->Delete();
}

// Derives directories from blob names, so one without blobs is never reported. The names are
// collected completely before the first callback, which may therefore delete the files it is
// given. Callbacks run outside Convert and are not repeated.
void FileFactoryPageBlobBased::ForEachFile(const std::string& directory, const std::string& excludedExtension,
                                           std::function<void(const std::string&)> callback,
                                           const WriteSessionId& session, bool includeFiles, bool includeDirectories,
                                           bool recursive) {
  const std::string prefix = PageBlobPath::DirectoryPrefix(directory, container_);
  std::vector<std::string> names;
  Convert([&] { names = client_->ListBlobs(container_, prefix); }, directory, "list_blobs");
  AddStats(session, [](Stats& stats) {
    stats.PluginCounter23 += 1;
    stats.PluginCounter24 += 1;
    stats.PluginCounter25 += 1;
  });
  const std::string base = container_ + "/" + prefix;
  std::set<std::string> reported;
  const auto report = [&](const std::string& path) {
    // A failing callback is logged and the walk goes on; the caller does not learn of it through
    // an exception.
    try {
      callback(path);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, "Failed to handle %s", path);
    } catch (...) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Error, "Failed to handle %s", path);
    }
  };
  for (const std::string& name : names) {
    const std::string relative = name.substr(prefix.size());
    // Every directory between the listed one and the file, once, before its content.
    size_t slash = relative.find('/');
    // For relative name "a/b/c.txt" a recursive walk reports "a", then "a/b", then the file, each
    // prefixed with base. A walk that is not recursive stops after "a", and the file is skipped
    // below as nested.
    while (slash != std::string::npos) {
      const std::string subdirectory = relative.substr(0, slash);
      // The set keeps a directory holding several files from being reported again for each of
      // them.
      if (includeDirectories && reported.insert(subdirectory).second) report(base + subdirectory);
      if (!recursive) break;
      slash = relative.find('/', slash + 1);
    }
    const bool nested = relative.find('/') != std::string::npos;
    if (!includeFiles || (nested && !recursive)) continue;
    // Compared exactly, with the dot and in the same case: ".tmp" excludes "x.tmp", while "tmp"
    // excludes nothing. Directories are not filtered.
    if (!excludedExtension.empty() && Extension(relative) == excludedExtension) continue;
    report(base + relative);
  }
}

// Takes no session and so counts nothing. Unlike in GetFileSize, an absent blob is not translated
// here and surfaces as the general storage error.
std::time_t FileFactoryPageBlobBased::GetLastWriteTime(const std::string& path) {
  const std::string blobName = PageBlobPath::FileBlobName(path, container_);
  std::time_t time = 0;
  Convert([&] { time = Reference(blobName)->DownloadAttributes().LastModified; }, path, "");
  return time;
}

// Removes the container with all its blobs, including those outside the root path the factory was
// built with. MakeSurePathExist is the call that creates it again.
void FileFactoryPageBlobBased::CleanupRemoteResources() {
  Convert([&] { client_->DeleteContainer(container_); }, container_, "delete_container_if_exists");
}

}  // namespace QorAzure::Filesystem
