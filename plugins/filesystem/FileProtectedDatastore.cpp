#include "plugins/filesystem/FileProtectedDatastore.h"

#include "qor/QorRecordRawMetadata.h"
#include "plugins/filesystem/DatastoreFilesRewrite.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace QorFilesystem {

using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::IFile;

namespace {

// No metadata file is longer than the blob of a datastore holding every
// record index: commits and rewrites write a whole blob into an empty file,
// and in-place changes stay inside the one there. Bytes past that are damage
// and must not size the buffer the file is read into.
constexpr uint64_t LargestMetadataBlob = QorCore::DatastoreMetadataBlobOverhead +
                                         uint64_t{65535} * std::max(sizeof(QorDataStructs::QorRecordRawMetadata),
                                                                    sizeof(QorDataStructs::QorUglyRecordRawMetadata));

// The first line of an exception's text (a QorException appends its type and
// code on further lines).
std::string FirstLine(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

}  // namespace

FileProtectedDatastore::FileProtectedDatastore(const std::filesystem::path& dataRoot,
                                               const std::filesystem::path& metadataRoot,
                                               const FileDatastoreParameters& parameters,
                                               std::shared_ptr<DatastoreMetadata> metadata,
                                               const QorMisc::Filesystem::WriteSessionId& session,
                                               QorMisc::IStatService* statService,
                                               std::shared_ptr<QorMisc::Filesystem::IFileFactory> files)
    : id_(parameters.GetDatastoreId()),
      session_(session),
      statService_(statService),
      files_(std::move(files)),
      paths_(parameters, dataRoot, metadataRoot),
      loaded_(metadata != nullptr),
      metadata_(std::move(metadata)) {
  {
    DatastoreFilesLock lock(paths_.Data);
    RecoverInterruptedRewrite(paths_, *files_, session_, id_.ToUInt64());
  }
  if (!files_->FileExists(paths_.Metadata, session_)) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist,
                                      "Requested datastore metadata file doesn't exist.", id_.ToUInt64(),
                                      "FileProtectedDatastore ctor");
  }
  if (!files_->FileExists(paths_.Data, session_)) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist,
                                      "Requested datastore data file doesn't exist.", id_.ToUInt64(),
                                      "FileProtectedDatastore ctor");
  }
}

FileProtectedDatastore::~FileProtectedDatastore() {
  if (!dataReader_) return;
  try {
    dataReader_->Close();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataReadingService, QorLogger::LogSeverity::Error, e,
                      "Failed to close file %s.", dataReader_->GetPath());
  }
}

std::unique_ptr<IFile> FileProtectedDatastore::OpenReader(const std::string& path, const char* functionName) {
  try {
    return files_->OpenSharedForReading(path, session_);
  } catch (const std::exception& e) {
    if (auto* log = QorLogger::LogWriter::GetInstance(); log != nullptr && log->IsEnabled(QorLogger::LogSeverity::Error)) {
      log->WriteException(QorLogger::LogService::DataReadingService, functionName, QorLogger::LogSeverity::Error,
                          QorMisc::FormatString("Failed to open file %s in %s mode.", path, "readonly"), e);
    }
    throw;
  }
}

IFile& FileProtectedDatastore::GetDataFileReader() {
  std::lock_guard lock(readerMutex_);
  if (!dataReader_) dataReader_ = OpenReader(paths_.Data, "QorFilesystem::FileProtectedDatastore::GetDataFileReader");
  return *dataReader_;
}

void FileProtectedDatastore::LoadMetadata() {
  if (loaded_.load()) return;
  std::lock_guard lock(metadataMutex_);
  if (loaded_.load()) return;

  // A blob is at least a header and a footer; shorter files cannot be mapped
  // or parsed, and come from datastores whose commit never happened.
  const uint64_t size = files_->GetFileSize(paths_.Metadata, session_);
  if (size < QorCore::DatastoreMetadataBlobOverhead) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted,
                                      QorMisc::FormatString("Datastore metadata file is too short (%llu bytes).", size),
                                      id_.ToUInt64(), "LoadMetadata");
  }
  std::vector<uint8_t> bytes;
  {
    const std::unique_ptr<IFile> reader =
        OpenReader(paths_.Metadata, "QorFilesystem::FileProtectedDatastore::LoadMetadata");
    // The length of the file as opened: it may have changed since the size
    // was asked for. A blob never reaches past the largest one.
    const uint64_t length = std::min(reader->GetSize(), LargestMetadataBlob);
    if (length < QorCore::DatastoreMetadataBlobOverhead) {
      throw QorCore::DatastoreException(
          QorDataStructs::QorDatastoreCorrupted,
          QorMisc::FormatString("Datastore metadata file is too short (%llu bytes).", length), id_.ToUInt64(),
          "LoadMetadata");
    }
    bytes.resize(length);
    reader->Read(0, length, bytes.data(), FileIoOrigin::Start);
    reader->Close();
  }
  const std::span<const uint8_t> blob(bytes.data(), bytes.size());

  const DatastoreHeader header = DatastoreHeader::ReadFrom(blob.data());
  if (header.RecordType != 1 && header.RecordType != 2) {
    throw QorMisc::InvalidOperationException("Invalid record type");
  }
  auto loaded = std::make_shared<DatastoreMetadata>();
  try {
    QorCore::ExtractDatastoreMetadata(*loaded, blob);
  } catch (const QorMisc::InvalidOperationException& e) {
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted,
                                      "Datastore metadata file is corrupted: " + FirstLine(e), id_.ToUInt64(),
                                      "LoadMetadata");
  }
  CheckEntryPositions(header, blob);
  metadata_ = std::move(loaded);
  loaded_.store(true);
}

void FileProtectedDatastore::CheckEntryPositions(const DatastoreHeader& header, std::span<const uint8_t> blob) const {
  // A count change writes an entry back at the position stored in it, so a
  // damaged position would put it over another record's entry. Every store
  // keeps the entry at position k as its k-th entry: positions follow the
  // index order without gaps from the commit on, and each compaction numbers
  // them afresh. Entry bytes lie inside the blob: the parse checked them.
  if (header.RecordType != 1) return;
  const uint8_t* entries = blob.data() + DatastoreHeader::Size;
  for (uint32_t k = 0; k < header.EntryCount; ++k) {
    const uint8_t* entry = entries + static_cast<size_t>(k) * sizeof(QorRecordRawMetadata);
    uint16_t index = 0;
    uint16_t position = 0;
    std::memcpy(&index, entry + offsetof(QorRecordRawMetadata, Index), sizeof(index));
    std::memcpy(&position, entry + offsetof(QorRecordRawMetadata, ZeroBasedIndex), sizeof(position));
    // An entry without an index holds no record and is never written back.
    if (index == 0 || position == k) continue;
    throw QorCore::DatastoreException(
        QorDataStructs::QorDatastoreCorrupted,
        QorMisc::FormatString("Datastore metadata file is corrupted: entry %u of record %u names position %u.", k,
                              static_cast<uint32_t>(index), static_cast<uint32_t>(position)),
        id_.ToUInt64(), "LoadMetadata");
  }
}

void FileProtectedDatastore::ReplaceMetadata(std::shared_ptr<DatastoreMetadata> metadata) {
  std::lock_guard lock(metadataMutex_);
  metadata_ = std::move(metadata);
  loaded_.store(true);
}

void FileProtectedDatastore::CloseFiles() {
  std::lock_guard lock(readerMutex_);
  if (!dataReader_) return;
  dataReader_->Close();
  dataReader_.reset();
}

std::shared_ptr<DatastoreMetadata> FileProtectedDatastore::ReadFullMetadata() {
  LoadMetadata();
  std::lock_guard lock(metadataMutex_);
  return metadata_;
}

void FileProtectedDatastore::ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) {
  if (length == 0) return;
  GetDataFileReader().Read(offset, length, buffer, FileIoOrigin::Start);
  if (statService_ != nullptr) {
    statService_->GetWriteSessionStatService()->UpdateWriteSessionStats(
        session_, [length](QorDataStructs::WriteSessionStats& stats) { stats.ReadBytes += length; });
  }
}

DatastoreHeader FileProtectedDatastore::GetHeader() {
  LoadMetadata();
  std::lock_guard lock(metadataMutex_);
  return metadata_->Header;
}

uint64_t FileProtectedDatastore::ModificationTime() {
  return static_cast<uint64_t>(files_->GetLastWriteTime(paths_.Data));
}

}  // namespace QorFilesystem
