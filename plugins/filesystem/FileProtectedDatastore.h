#pragma once
// A committed datastore opened for reading. Its files are read with
// positioned reads through shared readers of the file factory (no mapping,
// no exclusive lock: any number of readers and the one writer of a file may
// have it open at once): the metadata file once, in one read, the data file
// through one reader opened on first use and kept for the object's life (a
// reader of metadata alone never opens the data file). The mutable datastore
// builds on it and writes through its own files.
//
// Opening resolves what an interrupted rewrite left behind (see
// DatastoreFilesRewrite.h), then requires both files: a missing metadata file
// is DatastoreException 56 "Requested datastore metadata file doesn't
// exist.", then a missing data file the same code with "Requested datastore
// data file doesn't exist." ("FileProtectedDatastore ctor").
//
// Metadata is given by the opener or read from the metadata file once, on
// first use, no further than the blob of a datastore with every record index
// can reach (a longer file is damaged past its blob). A metadata file that
// cannot hold a whole blob (a datastore never committed leaves an empty one),
// or whose blob does not parse, or one of whose entries names a position
// other than its own (a count change writes the entry back there, over
// another record's entry), is DatastoreException 57 (QorDatastoreCorrupted);
// a record type other than 1 and 2 is InvalidOperationException "Invalid
// record type". A failed load leaves the metadata unloaded, so the next
// request reads the file again.
//
// Thread safety: the metadata load and the opening of the data file happen
// once under the object's mutexes; data reads afterwards are positioned reads
// and may run on several threads. The returned metadata object is shared and
// not copied.

#include "plugins/filesystem/DatastoreFilePaths.h"
#include "plugins/filesystem/FileDatastoreParameters.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/stats/IStatService.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

namespace QorFilesystem {

class FileProtectedDatastore : public QorCore::IProtectedDatastore {
 public:
  // `metadata` null: read from the metadata file on first use.
  FileProtectedDatastore(const std::filesystem::path& dataRoot, const std::filesystem::path& metadataRoot,
                         const FileDatastoreParameters& parameters,
                         std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata,
                         const QorMisc::Filesystem::WriteSessionId& session, QorMisc::IStatService* statService,
                         std::shared_ptr<QorMisc::Filesystem::IFileFactory> files);
  // Closes the data file's reader; a failure is logged.
  ~FileProtectedDatastore() override;
  FileProtectedDatastore(const FileProtectedDatastore&) = delete;
  FileProtectedDatastore& operator=(const FileProtectedDatastore&) = delete;

  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override;
  // Reads straight into `buffer`; adds `length` to the session's ReadBytes.
  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override;
  QorDataStructs::DatastoreHeader GetHeader() override;
  bool IsActive() const override { return false; }
  // The data file's last-write time.
  uint64_t ModificationTime() override;
  bool SupportsSingleLargeRead() const override { return false; }

  // The data file's reader, opened on first use. A failure to open is logged
  // ("Failed to open file %s in readonly mode.") and thrown; a later call
  // tries again.
  QorMisc::Filesystem::IFile& GetDataFileReader();

  // For the mutable datastore.
  void LoadMetadata();
  // Makes `metadata` the datastore's metadata (loaded).
  void ReplaceMetadata(std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata);
  // Closes the data file's reader; it reopens on the next read.
  void CloseFiles();
  const DatastoreFilePaths& GetPaths() const { return paths_; }
  QorDataStructs::QorDatastoreId GetDatastoreId() const { return id_; }
  const QorMisc::Filesystem::WriteSessionId& GetSession() const { return session_; }
  QorMisc::IStatService* GetStatService() const { return statService_; }
  QorMisc::Filesystem::IFileFactory& GetFiles() const { return *files_; }

 private:
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenReader(const std::string& path, const char* functionName);
  // Throws DatastoreException 57 unless the k-th entry of a parsed blob of
  // normal records names position k.
  void CheckEntryPositions(const QorDataStructs::DatastoreHeader& header, std::span<const uint8_t> blob) const;

  const QorDataStructs::QorDatastoreId id_;
  const QorMisc::Filesystem::WriteSessionId session_;
  QorMisc::IStatService* const statService_;
  const std::shared_ptr<QorMisc::Filesystem::IFileFactory> files_;
  const DatastoreFilePaths paths_;

  std::mutex metadataMutex_;
  std::atomic<bool> loaded_;
  std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata_;

  std::mutex readerMutex_;
  std::unique_ptr<QorMisc::Filesystem::IFile> dataReader_;
};

}  // namespace QorFilesystem
