#pragma once
// The archiver of the server's own log files: lists the files of the
// configured log folder ("LocalLogFilePath") and saves one of them into the
// store as a deduped file of index format 1 (records of 2048 bytes, the last
// one zero-padded, compressed with zstd, not encrypted) under a fresh name
// "tmp/<uuid>", which the client then reads with the ordinary deduped-file
// operations. The workflow facade makes one for each call.
//
// Names are those of LogFolder: relative to the log folder, so a file in a
// sub-folder is listed and saved as "old/<name>"; unsafe names are refused
// with 8 before anything is opened.
//
// A save copies exactly the bytes the file held when it was opened: the log
// writer's file output waits only while the file is opened and its size
// taken, never while the archive is written, so logging during a save (this
// thread's own included) can neither deadlock nor lose records. The file is
// read and processed in pieces of at most 1024 records (2 MiB). The first
// piece is processed before the archive is created, so a save whose
// processing fails at once creates no archive; a save that fails later
// closes and deletes the archive it created (its name was never returned),
// so no failed save leaves an archive behind.
//
// Errors: the file factory's FilesystemException (14; "File '<path>' does
// not exist." for a missing file), InvalidOperationException 8 for a refused
// name, 7 with "Failed to process log file data for write. Error code: %d."
// or "Failed to write log file data. Error code: %d." (both also logged),
// 7 "Deduped file service is not available" for a save on a server without
// deduped files, and the deduped file service's codes.
//
// Ownership and threads: keeps the services, which outlive it; one retriever
// serves one thread at a time, and any number of retrievers may work at once.

#include "qor/LogFileDescription.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/files/IFileFactory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QorMisc {
class IServiceConfigurationProvider;
}  // namespace QorMisc

namespace QorCore {

class IDataCompressor;
class IDedupedFileService;
class IExecutionQueueItemsFactory;

// The services a retriever works through. None is owned; all outlive it.
struct LogFileRetrieverServices {
  // Names the log folder.
  QorMisc::IServiceConfigurationProvider& Configuration;
  const IDataCompressor& Compressor;
  IExecutionQueueItemsFactory& WorkItems;
  // Null on a server without deduped files: a save is then refused.
  IDedupedFileService* DedupedFiles = nullptr;
};

class LogFileRetriever {
 public:
  static constexpr uint32_t BlockSize = 2048;
  static constexpr uint64_t MaxRecordsPerWrite = 1024;
  // zstd at the data compressor's configured level.
  static constexpr uint32_t ProcessingFlags = 8;

  // `files`: the local file factory to read the log folder with; null for
  // this retriever's own.
  explicit LogFileRetriever(const LogFileRetrieverServices& services,
                            QorMisc::Filesystem::IFileFactory* files = nullptr);

  // Replaces `descriptions` with one record per listed file: its name, size
  // and last write time (seconds since 1970). Empty after a failure.
  void GetLogFilesDescriptionsList(std::vector<QorDataStructs::LogFileDescription>& descriptions);

  // Saves the named log file; returns the archive's name relative to the
  // deduped-files root.
  std::string SaveLogFileToDedupedFile(const std::string& fileName);

 private:
  LogFileRetrieverServices services_;
  QorMisc::Filesystem::FileFactory localFiles_;
  QorMisc::Filesystem::IFileFactory* files_;
};

}  // namespace QorCore
