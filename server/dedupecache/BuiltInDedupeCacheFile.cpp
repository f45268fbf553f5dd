// The file of the built-in dedupe cache: Load, Persist and the writing of a
// table that both Persist and Resize use.

#include "platform/dataprocessor/DataProcessorApi.h"
#include "server/dedupecache/BuiltInDedupeCache.h"
#include "server/foundation/concurrency/ThreadPool.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

namespace QorCore {

using QorDataStructs::BuiltInDedupeCacheFileHeader;
using QorMisc::FormatString;
using QorMisc::InvalidOperationException;
namespace Filesystem = QorMisc::Filesystem;

namespace {

constexpr uint64_t HeaderSize = BuiltInDedupeCacheFileHeader::Size;
const Filesystem::WriteSessionId NoSession{};

uint64_t ChunksCount(uint64_t dataSize) {
  return std::max<uint64_t>(1, (dataSize + BuiltInDedupeCache::TransferChunkSize - 1) /
                                   BuiltInDedupeCache::TransferChunkSize);
}

// Runs `transfer(fileOffset, dataOffset, length)` for every 4 MiB chunk of
// the data block on the global pool; failures come back together after all
// chunks ran.
template <typename Transfer>
void ForEachChunk(uint64_t dataSize, Transfer&& transfer) {
  QorMisc::Concurrency::ParallelFor(0, ChunksCount(dataSize), [&](uint64_t chunk) {
    const uint64_t offset = chunk * BuiltInDedupeCache::TransferChunkSize;
    const uint64_t length = std::min(BuiltInDedupeCache::TransferChunkSize, dataSize - offset);
    transfer(HeaderSize + offset, offset, length);
  });
}

std::array<uint8_t, 16> Digest(const uint8_t* data, uint64_t length, const char* errorFormat) {
  std::array<uint8_t, 16> digest{};
  const int32_t status = CalculateLargeMD5Digest(data, length, digest.data());
  if (status != 0) throw InvalidOperationException(FormatString(errorFormat, status));
  return digest;
}

constexpr const char* DigestFailedFormat = "Failed to calculate MD5 of dedupe cache data with IPP error %d";

}  // namespace

BuiltInDedupeCacheFileHeader BuiltInDedupeCache::MakeHeader(const BuiltInDedupeCacheTable& table, uint64_t sizeInBytes,
                                                            uint64_t coveredGeneration) {
  BuiltInDedupeCacheFileHeader header;
  header.BucketsCount = table.GetBucketsCount();
  header.EntriesPerBucket = table.GetEntriesPerBucket();
  header.DataSize = table.GetDataSize();
  header.SizeInBytes = sizeInBytes;
  header.EntriesCount = table.GetEntriesCount();
  header.OverwriteCount = table.GetOverwriteCount();
  header.CoveredGeneration = coveredGeneration;
  return header;
}

void BuiltInDedupeCache::RemoveCacheFile(std::unique_ptr<Filesystem::IFile>& file) {
  const std::string path = file->GetPath();
  file->Close();
  file.reset();
  FileFactory().RemoveFile(path, NoSession);
}

void BuiltInDedupeCache::Persist(const std::string& path) {
  std::lock_guard whole(wholeTableMutex_);
  // The two exclusive holds are announced before they are asked for and
  // withdrawn after their release: a key operation that meets one knows it
  // lasts a moment, and waits.
  uint64_t covered = 0;
  {
    ++briefHolds_;
    QorMisc::OnScopeExit announced([this] { --briefHolds_; });
    auto guard = lock_.LockExclusive();
    if (!table_) throw InvalidOperationException("Dedupe cache has no table to persist");
    // Deletions deferred past a whole-table operation belong in the file.
    ApplyDeferredDeletesExclusive(false);
    persisting_ = true;
    // Keys learned from now on belong to the next generation (they are held
    // aside while the file is written); the file covers this one.
    covered = generation_.fetch_add(1);
    covered = std::min(covered, coveredLimit_.load());
  }
  // From here on the table holds still (key operations keep their changes
  // aside) while the file is written from it.
  std::exception_ptr failure;
  {
    auto guard = lock_.LockShared();
    try {
      PersistTable(*table_, path, sizeInBytes_, covered);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  size_t held = 0;
  {
    ++briefHolds_;
    QorMisc::OnScopeExit announced([this] { --briefHolds_; });
    auto guard = lock_.LockExclusive();
    // A failed persist keeps the changes recorded; the held ones are new
    // changes either way.
    if (!failure) {
      table_->ClearChangedBuckets();
      std::lock_guard covering(fileCoveredMutex_);
      fileCovered_ = covered;
    }
    persisting_ = false;
    held = ApplyHeldChanges();
  }
  if (held != 0) {
    QOR_LOG(QorLogger::LogService::DedupeCacheService, QorLogger::LogSeverity::Info,
            "Changes of %llu dedupe cache keys arrived while the cache was persisted; they were held and applied "
            "after it",
            static_cast<unsigned long long>(held));
  }
  if (failure) std::rethrow_exception(failure);
}

void BuiltInDedupeCache::PersistTable(const BuiltInDedupeCacheTable& table, const std::string& path,
                                      uint64_t sizeInBytes, uint64_t coveredGeneration) {
  auto& factory = FileFactory();
  const uint64_t dataLength = table.GetEntriesCount() != 0 ? table.GetDataSize() : 0;
  auto header = MakeHeader(table, sizeInBytes, coveredGeneration);
  if (dataLength != 0) header.Md5 = Digest(table.GetData(), dataLength, DigestFailedFormat);

  // The previous file stays untouched until the new one is complete: a crash
  // or a failed write leaves at worst a stale temporary file, which the next
  // persist overwrites.
  const std::string temporaryPath = path + ".tmp";
  bool created = false;
  auto file = factory.OpenOrCreateWithParents(temporaryPath, dataLength + HeaderSize, created, NoSession);
  try {
    file->Resize(dataLength + HeaderSize);
    std::array<uint8_t, HeaderSize> headerBytes{};
    header.WriteTo(headerBytes.data());
    file->Write(0, HeaderSize, headerBytes.data(), Filesystem::FileIoOrigin::Start);
    if (dataLength != 0) {
      const uint8_t* data = table.GetData();
      ForEachChunk(dataLength, [&](uint64_t fileOffset, uint64_t dataOffset, uint64_t length) {
        file->Write(fileOffset, length, data + dataOffset, Filesystem::FileIoOrigin::Start);
      });
    }
    file->Flush();
    file->Close();
    file.reset();
    factory.Rename(temporaryPath, path, NoSession);
  } catch (...) {
    file.reset();
    try {
      factory.RemoveFile(temporaryPath, NoSession);
    } catch (...) {
      // The failure that matters is the one being raised.
    }
    throw;
  }
  // The new name must last as the bytes do before the persist returns.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  factory.SyncDirectory(directory.empty() ? std::string(".") : directory, NoSession);
}

std::unique_ptr<BuiltInDedupeCacheTable> BuiltInDedupeCache::ReadTableFile(const std::string& path,
                                                                           BuiltInDedupeCacheFileHeader& header,
                                                                           const std::function<void()>& checked) {
  auto& factory = FileFactory();
  bool created = false;
  auto file = factory.OpenOrCreateWithParents(path, 0, created, NoSession);
  auto reject = [&](const std::string& message) {
    RemoveCacheFile(file);
    throw InvalidOperationException(message);
  };
  if (created) reject(FormatString("Failed to load dedupe cache from file '%s' that does not exist", path));
  const uint64_t fileSize = file->GetSize();
  if (fileSize < HeaderSize) reject(FormatString("Failed to load dedupe cache from file '%s' that has invalid size", path));

  std::array<uint8_t, HeaderSize> headerBytes{};
  file->Read(0, HeaderSize, headerBytes.data(), Filesystem::FileIoOrigin::Start);
  header = BuiltInDedupeCacheFileHeader::ReadFrom(headerBytes.data());
  if (!header.HasValidMagic()) {
    reject(FormatString("Failed to load dedupe cache from file '%s'. Magic value is invalid", path));
  }
  // A table of no bucket or no slot cannot hold a key, and a data size that
  // does not match the geometry means the header itself is damaged.
  const uint64_t dataSize = BuiltInDedupeCacheTable::DataSizeFor(header.BucketsCount, header.EntriesPerBucket);
  if (header.BucketsCount == 0 || dataSize == 0 || header.DataSize != dataSize ||
      header.EntriesCount > header.BucketsCount * header.EntriesPerBucket) {
    reject(FormatString("Failed to load dedupe cache from file '%s'. Header is invalid", path));
  }
  const bool dataInFile = fileSize - HeaderSize >= header.DataSize;
  if (header.EntriesCount != 0 && !dataInFile) {
    reject(FormatString("Failed to load dedupe cache from file '%s' that has invalid size", path));
  }
  // The file of an empty table is its header alone, with no digest. A file
  // that holds the data block and its digest is read and checked whatever
  // its count says: a count damaged to 0 would otherwise drop every key
  // unchecked while the file still claims to cover their generation, so a
  // start would not learn them again.
  const bool readData = header.EntriesCount != 0 || (dataInFile && header.Md5 != std::array<uint8_t, 16>{});

  checked();
  auto table = BuiltInDedupeCacheTable::CreateOwned(header.BucketsCount, header.EntriesPerBucket);
  if (!table) {
    throw InvalidOperationException(
        FormatString("Failed to load dedupe cache from file '%s'. Its table cannot be allocated", path));
  }
  table->SetCounters(header.EntriesCount, header.OverwriteCount);
  if (readData) {
    uint8_t* data = table->GetData();
    ForEachChunk(dataSize, [&](uint64_t fileOffset, uint64_t dataOffset, uint64_t length) {
      file->Read(fileOffset, length, data + dataOffset, Filesystem::FileIoOrigin::Start);
    });
    if (Digest(data, dataSize, DigestFailedFormat) != header.Md5) {
      reject("Dedupe cache chechsum is invalid. Cache is corrupted");
    }
    // The digest does not cover the header: its count could be damaged
    // unnoticed, and a resize copies only as many entries as the count says.
    table->SetCounters(table->CountOccupiedSlots(), header.OverwriteCount);
  }
  file->Close();
  return table;
}

void BuiltInDedupeCache::InstallLoadedTable(std::unique_ptr<BuiltInDedupeCacheTable> table,
                                            const BuiltInDedupeCacheFileHeader& header) {
  table_ = std::move(table);
  sizeInBytes_ = header.SizeInBytes;
  loadedCoveredGeneration_ = header.CoveredGeneration;
  if (generation_.load() <= header.CoveredGeneration) generation_ = header.CoveredGeneration + 1;
}

void BuiltInDedupeCache::Load(const std::string& path) {
  std::lock_guard whole(wholeTableMutex_);
  LongHoldAnnouncement announced(*this);
  auto guard = lock_.LockExclusive();
  // Whatever table this leaves, deletions that waited for it apply to it.
  QorMisc::OnScopeExit settle([this] { ApplyDeferredDeletesExclusive(true); });
  BuiltInDedupeCacheFileHeader header;
  // A file that passed its checks replaces the table: the old one goes
  // before the new one is allocated.
  auto table = ReadTableFile(path, header, [this] {
    table_.reset();
    sizeInBytes_ = 0;
  });
  InstallLoadedTable(std::move(table), header);
  std::lock_guard covering(fileCoveredMutex_);
  fileCovered_ = header.CoveredGeneration;
}

void BuiltInDedupeCache::LoadResized(const std::string& resizedPath, const std::string& path) {
  std::lock_guard whole(wholeTableMutex_);
  LongHoldAnnouncement announced(*this);
  auto guard = lock_.LockExclusive();
  // The resized table was copied before the deletions since its Resize
  // began: they apply to whichever table this leaves in use.
  QorMisc::OnScopeExit settle([this] { ApplyDeferredDeletesExclusive(true); });
  // Whether or not the rename happened (or lasts), the file at `path`
  // covers no more than it did, nor more than the resized one.
  QorMisc::OnScopeExit installed([this] {
    std::lock_guard lock(fileCoveredMutex_);
    if (resizeCovered_ != 0) fileCovered_ = std::min(fileCovered_, resizeCovered_);
    resizeCovered_ = 0;
  });
  BuiltInDedupeCacheFileHeader header;
  // The current table and the file at `path` stay as they are until the
  // resized file has been read and checked whole: a resize that fails on
  // the way loses no key, neither in memory nor on disk.
  auto table = ReadTableFile(resizedPath, header, [] {});
  auto& factory = FileFactory();
  // One atomic replacement: a crash leaves either the old file or the new
  // one at `path`, never neither.
  factory.Rename(resizedPath, path, NoSession);
  // The file at `path` is the new one from here on; so is the table.
  InstallLoadedTable(std::move(table), header);
  // The new name must last before the resize counts as finished.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  factory.SyncDirectory(directory.empty() ? std::string(".") : directory, NoSession);
}

}  // namespace QorCore
