// The simple file service's byte moving: reads and writes (plain, chunked, on
// the queue "SimpleFileIo"), copies, and the local working copies of backed
// files (filled at the first open, written back at the last close and at the
// next start).
#include "server/simplefiles/service/SimpleFileService.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>

namespace QorCore {

namespace {

using ExecutionQueueItems::SimpleFileIo;
using ExecutionQueueItems::SimpleFileIoResult;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::WriteSessionId;

constexpr uint32_t kSfsCopyBlockSize = 8u * 1024 * 1024;
constexpr const char* kSfsReadFailed = "Simple file %s read has failed";
constexpr const char* kSfsWriteFailed = "Simple file %s write has failed";
constexpr const char* kSfsNotOpenForIo = "Simple file %s has not been open";

WriteSessionId SfsIoNoCaller() { return WriteSessionId{}; }

void SfsCheckOrigin(FileIoOrigin origin) {
  if (origin != FileIoOrigin::Start && origin != FileIoOrigin::Current && origin != FileIoOrigin::End) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Unknown file origin %d", static_cast<int32_t>(origin)),
        QorDataStructs::QorInvalidParameter);
  }
}

}  // namespace

template <typename Transfer>
QorDataStructs::QorErrorCodes SimpleFileService::RunTransfer(const char* failedText, const std::string& path,
                                                             Transfer&& transfer) {
  try {
    transfer();
    return QorDataStructs::QorNoError;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    if (failure.Exception != nullptr) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, *failure.Exception, failedText, path);
    } else {
      QOR_LOG(LogService::SimpleFileService, LogSeverity::Error, failedText, path);
    }
    return failure.Code;
  }
}

QorDataStructs::QorErrorCodes SimpleFileService::ReadSimpleFile(void* buffer, const std::string& path, uint64_t offset,
                                                                uint32_t size, FileIoOrigin origin) {
  return RunTransfer(kSfsReadFailed, path, [&] {
    SfsCheckOrigin(origin);
    OpenFileOf(path, kSfsNotOpenForIo)->Read(offset, size, buffer, origin);
  });
}

QorDataStructs::QorErrorCodes SimpleFileService::WriteSimpleFile(const void* buffer, const std::string& path,
                                                                 uint64_t offset, uint32_t size, FileIoOrigin origin) {
  return RunTransfer(kSfsWriteFailed, path, [&] {
    SfsCheckOrigin(origin);
    ChangeOfOpenFile(*this, path, kSfsNotOpenForIo).File().Write(offset, size, buffer, origin);
  });
}

QorDataStructs::QorErrorCodes SimpleFileService::ReadSimpleFileChunked(void* buffer,
                                                                       const std::vector<SimpleFileChunk>& chunks,
                                                                       const std::string& path) {
  return RunTransfer(kSfsReadFailed, path, [&] {
    const FilePtr file = OpenFileOf(path, kSfsNotOpenForIo);
    // 64-bit: the chunks of one request may add up past 2 GiB.
    uint64_t position = 0;
    for (const SimpleFileChunk& chunk : chunks) {
      const auto length = static_cast<uint32_t>(chunk.Size);
      file->Read(chunk.Offset, length, static_cast<uint8_t*>(buffer) + position, FileIoOrigin::Start);
      position += length;
    }
  });
}

QorDataStructs::QorErrorCodes SimpleFileService::WriteSimpleFileChunked(const void* buffer,
                                                                        const std::vector<SimpleFileChunk>& chunks,
                                                                        const std::string& path) {
  return RunTransfer(kSfsWriteFailed, path, [&] {
    const ChangeOfOpenFile change(*this, path, kSfsNotOpenForIo);
    uint64_t position = 0;
    for (const SimpleFileChunk& chunk : chunks) {
      const auto length = static_cast<uint32_t>(chunk.Size);
      change.File().Write(chunk.Offset, length, static_cast<const uint8_t*>(buffer) + position, FileIoOrigin::Start);
      position += length;
    }
  });
}

std::shared_ptr<SimpleFileIoResult> SimpleFileService::DoWriteSimpleFileWorkAsync(
    std::shared_ptr<ExecutionQueueItems::SimpleFileWrite> item) {
  return RunOnQueue(std::move(item), true);
}

std::shared_ptr<SimpleFileIoResult> SimpleFileService::DoReadSimpleFileWorkAsync(
    std::shared_ptr<ExecutionQueueItems::SimpleFileRead> item) {
  return RunOnQueue(std::move(item), false);
}

std::shared_ptr<SimpleFileIoResult> SimpleFileService::RunOnQueue(std::shared_ptr<SimpleFileIo> item, bool write) {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  std::shared_ptr<SimpleFileIoResult> result;
  // Made before the push, so that the callback allocates nothing.
  auto fallback = std::make_shared<SimpleFileIoResult>(QorDataStructs::QorGenericError);
  queue_->Push(
      std::move(item),
      [this, write](const SimpleFileIo& request) {
        const std::string path = SimpleFilePathText(request.Path);
        const auto origin = static_cast<FileIoOrigin>(request.SeekOrigin);
        QorDataStructs::QorErrorCodes code;
        if (write) {
          code = request.IsChunked() ? WriteSimpleFileChunked(request.Buffer, request.Chunks, path)
                                     : WriteSimpleFile(request.Buffer, path, request.Offset, request.ByteCount, origin);
        } else {
          code = request.IsChunked() ? ReadSimpleFileChunked(request.Buffer, request.Chunks, path)
                                     : ReadSimpleFile(request.Buffer, path, request.Offset, request.ByteCount, origin);
        }
        return std::make_shared<SimpleFileIoResult>(code);
      },
      [&](std::shared_ptr<SimpleFileIoResult> outcome, std::exception_ptr error) {
        if (error) {
          // The transfers catch their own failures: only making the result
          // can get here.
          const QorMisc::Failure failure = QorMisc::ClassifyFailure(error);
          if (failure.Exception != nullptr) {
            try {
              QOR_LOG(LogService::SimpleFileService, LogSeverity::Fatal, "Got exception where it should not appear %s",
                      failure.Exception->what());
              fallback->Outcome = failure.Code;
            } catch (...) {
            }
          }
          outcome = fallback;
        }
        std::lock_guard lock(mutex);
        result = std::move(outcome);
        done = true;
        // Under the mutex: the waiter, and with it the condition variable,
        // cannot go before this returns.
        condition.notify_all();
      });
  std::unique_lock lock(mutex);
  condition.wait(lock, [&] { return done; });
  return result;
}

void SimpleFileService::CopySimpleFile(const std::string& from, const std::string& to) {
  // Both must be open before anything is written.
  const FilePtr source = OpenFileOf(from, "Simple file %s is not open");
  OpenFileOf(to, "Simple file %s is not open");
  const uint64_t size = source->GetSize();
  if (size == 0) return;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(std::min<uint64_t>(size, kSfsCopyBlockSize));
  for (uint64_t offset = 0; offset < size;) {
    const auto block = static_cast<uint32_t>(std::min<uint64_t>(kSfsCopyBlockSize, size - offset));
    auto code = ReadSimpleFile(buffer.get(), from, offset, block, FileIoOrigin::Start);
    if (code == QorDataStructs::QorNoError)
      code = WriteSimpleFile(buffer.get(), to, offset, block, FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Failed to copy simple file %s to %s at offset %d", from, to, offset), code);
    }
    offset += block;
  }
}

// --- Working copies of backed files -------------------------------------------------

SimpleFileService::FilePtr SimpleFileService::OpenFileObject(const ContextPtr& context) {
  auto& files = services_.SimpleFiles;
  // A copy a failed write-back left holds acknowledged writes, and is the
  // only copy of a file created with backing whose first write-back failed:
  // it goes out first, or this open would miss the writes (or the file), and
  // the next start would write the copy over this open's changes.
  std::string leftover;
  if (LeftoverOf(context->Name, leftover)) FlushLeftover(context->Name, leftover);
  if (!files.FileExists(context->Name, SfsIoNoCaller())) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString("Simple file %s does not exist", context->Name),
                                             QorDataStructs::QorSimpleFileDoesNotExist);
  }
  if (!context->Backed) {
    return Checked(files.OpenOrCreateFile(context->Name, QorMisc::Filesystem::OpenMode::Write,
                                          QorMisc::Filesystem::CreateMode::OpenExisting, SfsIoNoCaller()),
                   context->Name, false, false);
  }
  auto& local = services_.LocalFiles;
  bool created = false;
  FilePtr file = local.OpenOrCreateWithParents(context->LocalPath, 0, created, SfsIoNoCaller());
  PopulateBackingFileWithChanges(context, file);
  // Filling wrote through the file object; a fresh one counts only the
  // opener's changes, so that a close without writes leaves the external file
  // alone.
  file.reset();
  return Checked(local.OpenOrCreateFile(context->LocalPath, QorMisc::Filesystem::OpenMode::Write,
                                        QorMisc::Filesystem::CreateMode::OpenExisting, SfsIoNoCaller()),
                 context->Name, true, created);
}

void SimpleFileService::PopulateBackingFileWithChanges(const ContextPtr& context, FilePtr& local) {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Started populating file %s from external storage at path %s",
          context->LocalPath, context->Name);
  try {
    bool created = false;
    auto external =
        services_.SimpleFiles.OpenOrCreateWithParents(context->Name, local->GetSize(), created, SfsIoNoCaller());
    external->CopyTo(*local);
    local->Flush();
    QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Finished populating file %s from external storage",
            context->LocalPath);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, e,
                      "Failed to populate file %s from external storage. File will be deleted", context->LocalPath);
    local.reset();
    try {
      services_.LocalFiles.RemoveFile(context->LocalPath, SfsIoNoCaller());
      // Its name may be durable already (any sync of the directory makes it
      // so): a copy a power loss brought back would be written over the
      // file at the next start, with what little of it the copy holds.
      localNames_.MakeDurable(DirectoryOf(context->LocalPath), localNames_.Stamp());
    } catch (const std::exception& removal) {
      QOR_LOG_EXCEPTION(LogService::SimpleFileService, LogSeverity::Error, removal, "Failed to remove file %s",
                        context->LocalPath);
    }
    throw;
  }
}

void SimpleFileService::FlushBackingFile(const ContextPtr& context, bool force) {
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Started flushing file %s to external storage at path %s",
          context->LocalPath, context->Name);
  FilePtr local;
  bool externalMissing = false;
  {
    std::lock_guard lock(context->Mutex);
    local = context->File;
    externalMissing = context->ExternalMissing;
  }
  // A created file goes out even unwritten: the create promised a file.
  if (local && (force || externalMissing || local->IsModified())) {
    const uint64_t size = local->GetSize();
    bool created = false;
    auto external = services_.SimpleFiles.OpenOrCreateWithParents(context->Name, size, created, SfsIoNoCaller());
    // The external name may not be durable even when it was there already:
    // a write-back that failed, or a run that ended before a flush of the
    // file, may have made it without a sync. Syncs of one directory are
    // shared.
    const uint64_t stamp = simpleNames_.Stamp();
    // Cut first: a file that shrank must leave no stale tail behind.
    if (external->GetSize() != size) external->Resize(size);
    local->CopyTo(*external);
    // Durable, under its name, before the working copy, the only other copy,
    // goes.
    external->Flush();
    simpleNames_.MakeDurable(DirectoryOf(context->Name), stamp);
  }
  {
    std::lock_guard lock(context->Mutex);
    context->File.reset();
  }
  local.reset();
  services_.LocalFiles.RemoveFile(context->LocalPath, SfsIoNoCaller());
  // A copy that a power loss brought back would be written out again by the
  // next start, over whatever the file holds by then.
  localNames_.MakeDurable(DirectoryOf(context->LocalPath), localNames_.Stamp());
  QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Finished flushing file %s to external storage",
          context->LocalPath);
}

bool SimpleFileService::LeftoverOf(const std::string& path, std::string& localPath) const {
  return BackingConfigured() && FindLocalPath(path, localPath) &&
         services_.LocalFiles.FileExists(localPath, SfsIoNoCaller());
}

void SimpleFileService::FlushLeftover(const std::string& path, const std::string& localPath) {
  auto context = std::make_shared<Context>(path, localPath, true);
  context->File = services_.LocalFiles.OpenOrCreateFile(localPath, QorMisc::Filesystem::OpenMode::Write,
                                                        QorMisc::Filesystem::CreateMode::OpenExisting, SfsIoNoCaller());
  context->CurrentState = Context::State::Closing;
  FlushBackingFile(context, true);
}

bool SimpleFileService::FlushBackedWithLocalFiles() {
  std::vector<std::string> leftovers;
  services_.LocalFiles.ForEachFile(
      config_.LocalLocation, std::string(), [&leftovers](const std::string& path) { leftovers.push_back(path); },
      SfsIoNoCaller(), true, false, true);
  if (leftovers.empty()) return false;
  QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%d uncommitted simple files has been found",
          leftovers.size());
  for (const auto& localPath : leftovers) {
    const auto relative = std::filesystem::path(localPath).lexically_relative(config_.LocalLocation);
    FlushLeftover((std::filesystem::path(config_.SimpleFilesLocation) / relative).string(), localPath);
  }
  return true;
}

}  // namespace QorCore
