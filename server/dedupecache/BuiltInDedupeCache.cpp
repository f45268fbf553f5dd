#include "server/dedupecache/BuiltInDedupeCache.h"

#include "platform/dataprocessor/DataProcessorApi.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/util/OnScopeExit.h"

#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace QorCore {

using QorDataStructs::Md5Key;
using QorDataStructs::QorRecordId;
using QorMisc::FormatString;
using QorMisc::InvalidOperationException;
namespace Filesystem = QorMisc::Filesystem;

BuiltInDedupeCache::BuiltInDedupeCache(Filesystem::IFileFactory& files) : files_(files) {}

BuiltInDedupeCache::~BuiltInDedupeCache() = default;

Filesystem::IFileFactory& BuiltInDedupeCache::FileFactory() const { return files_; }

size_t BuiltInDedupeCache::Md5KeyHash::operator()(const Md5Key& key) const {
  // Dedupe keys are MD5 digests: any 8 of their bytes are spread evenly.
  uint64_t value = 0;
  std::memcpy(&value, key.Bytes.data(), sizeof(value));
  return static_cast<size_t>(value);
}

ReadWriteLock::ReadGuard BuiltInDedupeCache::LockForKeys() {
  // Counted before the announcement is looked at, and the announcer looks
  // at the count after announcing: either this sees the announcement, or
  // the long operation waits until this has its shared hold. Otherwise a
  // shared hold asked for once the long operation waits for the lock would
  // queue up behind it and wait it out whole.
  {
    ++enteringKeyOperations_;
    QorMisc::OnScopeExit entered([this] { --enteringKeyOperations_; });
    if (!longHoldAnnounced_.load() && !(lock_.IsWriteLocked() && briefHolds_.load() == 0)) return lock_.LockShared();
  }
  // Uncounted before the refusal is built: callers turned away again and
  // again would otherwise keep the count above 0 for the announcer.
  throw InvalidOperationException("Built-in cache is locked", QorDataStructs::QorBuiltInDedupeCacheUnavailable);
}

BuiltInDedupeCache::LongHoldAnnouncement::LongHoldAnnouncement(BuiltInDedupeCache& cache) : cache_(cache) {
  cache_.longHoldAnnounced_ = true;
  // Only key operations that missed the announcement are counted here for
  // long: each is about to take a shared hold, which no writer delays now
  // (whole-table operations run one at a time).
  while (cache_.enteringKeyOperations_.load() != 0) std::this_thread::yield();
}

BuiltInDedupeCache::LongHoldAnnouncement::~LongHoldAnnouncement() { cache_.longHoldAnnounced_ = false; }

QorRecordId BuiltInDedupeCache::HeldOrStored(BuiltInDedupeCacheTable& table, const Md5Key& key) const {
  const auto held = held_.find(key);
  return held != held_.end() ? held->second : table.Peek(key);
}

size_t BuiltInDedupeCache::ApplyHeldChanges() {
  std::lock_guard lock(heldMutex_);
  const size_t count = held_.size();
  for (const auto& [key, recordId] : held_) {
    if (recordId.IsEmpty()) {
      table_->Delete(key);
    } else {
      table_->Insert(key, recordId);
    }
  }
  held_.clear();
  return count;
}

void BuiltInDedupeCache::DeleteUnderSharedHold(BuiltInDedupeCacheTable& table, const std::vector<Md5Key>& keys,
                                               const std::vector<QorRecordId>& recordIds) {
  if (persisting_) {
    std::lock_guard held(heldMutex_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const QorRecordId current = HeldOrStored(table, keys[i]);
      if (!current.IsEmpty() && current == recordIds[i]) held_[keys[i]] = QorDataStructs::gEmptyRecordId;
    }
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) table.DeleteIfHolds(keys[i], recordIds[i]);
}

void BuiltInDedupeCache::DeferDeletes(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  std::lock_guard lock(deferredMutex_);
  KeepChanges(keys, recordIds, false);
}

void BuiltInDedupeCache::KeepChanges(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds,
                                     bool puts) {
  if (keys.empty()) return;
  deferredKeys_.insert(deferredKeys_.end(), keys.begin(), keys.end());
  deferredIds_.insert(deferredIds_.end(), recordIds.begin(),
                      recordIds.begin() + static_cast<std::ptrdiff_t>(keys.size()));
  deferredPuts_.insert(deferredPuts_.end(), keys.size(), puts);
  hasDeferred_ = true;
}

void BuiltInDedupeCache::ApplyDeferredDeletesShared(BuiltInDedupeCacheTable& table) {
  if (keepingForResize_) return;
  // Applied before the flag drops, under the mutex: an operation that saw
  // the flag waits here and then reads a table without these keys. Puts are
  // kept only while a resize keeps changes, and the exclusive hold that ends
  // the keeping applies and forgets them: only deletions are left here.
  std::lock_guard lock(deferredMutex_);
  DeleteUnderSharedHold(table, deferredKeys_, deferredIds_);
  deferredKeys_.clear();
  deferredIds_.clear();
  deferredPuts_.clear();
  hasDeferred_ = false;
}

void BuiltInDedupeCache::ApplyDeferredDeletesExclusive(bool endResize) {
  std::lock_guard lock(deferredMutex_);
  if (endResize) keepingForResize_ = false;
  if (table_) {
    // In the order the changes came: the table they were made on answers
    // these keys as it did.
    for (size_t i = 0; i < deferredKeys_.size(); ++i) {
      if (deferredPuts_[i]) {
        table_->Insert(deferredKeys_[i], deferredIds_[i]);
      } else {
        table_->DeleteIfHolds(deferredKeys_[i], deferredIds_[i]);
      }
    }
  }
  if (keepingForResize_) return;
  deferredKeys_.clear();
  deferredIds_.clear();
  deferredPuts_.clear();
  hasDeferred_ = false;
}

BuiltInDedupeCacheTable& BuiltInDedupeCache::TableForKeys() {
  // Only a failed load leaves the cache without a table; until its owner
  // builds a new one the cache is as good as unavailable.
  if (!table_) {
    throw InvalidOperationException("Built-in cache has no table", QorDataStructs::QorBuiltInDedupeCacheUnavailable);
  }
  return *table_;
}

void BuiltInDedupeCache::Create(uint64_t sizeInBytes) {
  std::lock_guard whole(wholeTableMutex_);
  LongHoldAnnouncement announced(*this);
  auto guard = lock_.LockExclusive();
  // An empty table has no key to forget.
  QorMisc::OnScopeExit settle([this] { ApplyDeferredDeletesExclusive(true); });
  table_.reset();
  sizeInBytes_ = 0;
  const uint64_t buckets = BuiltInDedupeCacheTable::BucketsForSize(sizeInBytes);
  if (buckets == 0) {
    throw InvalidOperationException(FormatString("Failed to create dedupe cache of size %d. A size below %d bytes "
                                                 "holds no bucket",
                                                 sizeInBytes, BuiltInDedupeCacheTable::BytesPerBucket));
  }
  table_ = BuiltInDedupeCacheTable::CreateOwned(buckets, BuiltInDedupeCacheTable::DefaultEntriesPerBucket);
  if (!table_) throw InvalidOperationException(FormatString("Failed to create dedupe cache of size %d", sizeInBytes));
  sizeInBytes_ = sizeInBytes;
}

void BuiltInDedupeCache::Get(const std::vector<Md5Key>& keys, std::vector<QorRecordId>& results) {
  auto guard = LockForKeys();
  auto& table = TableForKeys();
  results.assign(keys.size(), QorDataStructs::gEmptyRecordId);
  if (hasDeferred_) ApplyDeferredDeletesShared(table);
  if (persisting_) {
    std::lock_guard held(heldMutex_);
    for (size_t i = 0; i < keys.size(); ++i) results[i] = HeldOrStored(table, keys[i]);
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) results[i] = table.Lookup(keys[i]);
}

void BuiltInDedupeCache::InsertOrReplace(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  InsertOrReplace(keys, recordIds, nullptr);
}

void BuiltInDedupeCache::InsertOrReplace(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds,
                                         const std::function<void(uint64_t generation)>& beforeInsert) {
  if (recordIds.size() < keys.size()) throw QorMisc::ArgumentException("recordIds");
  auto guard = LockForKeys();
  auto& table = TableForKeys();
  if (hasDeferred_) ApplyDeferredDeletesShared(table);
  // The generation cannot change while the shared hold lasts: a persist
  // starts a new one under the exclusive hold.
  if (beforeInsert) beforeInsert(generation_.load());
  std::unique_lock<std::mutex> keeping;
  if (keepingForResize_) {
    // The table a resize copied lacks these puts: they are kept for it, in
    // one order with the deletions kept beside them.
    keeping = std::unique_lock(deferredMutex_);
    KeepChanges(keys, recordIds, true);
  }
  PutUnderSharedHold(table, keys, recordIds);
}

void BuiltInDedupeCache::PutUnderSharedHold(BuiltInDedupeCacheTable& table, const std::vector<Md5Key>& keys,
                                            const std::vector<QorRecordId>& recordIds) {
  if (persisting_) {
    std::lock_guard held(heldMutex_);
    for (size_t i = 0; i < keys.size(); ++i) {
      // The table stores nothing for the empty id either.
      if (!recordIds[i].IsEmpty()) held_[keys[i]] = recordIds[i];
    }
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) table.Insert(keys[i], recordIds[i]);
}

void BuiltInDedupeCache::Delete(const std::vector<Md5Key>& keys, const std::vector<QorRecordId>& recordIds) {
  if (recordIds.size() != keys.size()) throw QorMisc::ArgumentException("recordIds");
  ReadWriteLock::ReadGuard guard;
  try {
    guard = LockForKeys();
  } catch (const InvalidOperationException& error) {
    if (error.GetErrorCode() != QorDataStructs::QorBuiltInDedupeCacheUnavailable) throw;
    // A whole-table operation holds the table: the records are erased
    // already, so the keys must go once it ends rather than never.
    DeferDeletes(keys, recordIds);
    return;
  }
  auto& table = TableForKeys();
  if (hasDeferred_) ApplyDeferredDeletesShared(table);
  std::unique_lock<std::mutex> keeping;
  if (keepingForResize_) {
    // The table a resize copied before now gets these too when it is
    // installed, in the order they reach this one.
    keeping = std::unique_lock(deferredMutex_);
    KeepChanges(keys, recordIds, false);
  }
  DeleteUnderSharedHold(table, keys, recordIds);
}

void BuiltInDedupeCache::Clear() {
  std::lock_guard whole(wholeTableMutex_);
  LongHoldAnnouncement announced(*this);
  auto guard = lock_.LockExclusive();
  if (table_) table_->Clear();
  ApplyDeferredDeletesExclusive(false);
}

uint64_t BuiltInDedupeCache::GetEntriesCount() {
  auto guard = lock_.LockShared();
  return table_ ? table_->GetEntriesCount() : 0;
}

uint64_t BuiltInDedupeCache::GetSizeInBytes() {
  auto guard = lock_.LockShared();
  return sizeInBytes_;
}

QorDataStructs::DedupeCacheProperties& BuiltInDedupeCache::GetProperties(
    QorDataStructs::DedupeCacheProperties& properties) {
  auto guard = lock_.LockShared();
  properties = QorDataStructs::DedupeCacheProperties{};
  if (table_) {
    properties.BucketsCount = table_->GetBucketsCount();
    properties.EntriesPerBucket = table_->GetEntriesPerBucket();
    properties.ChangedBucketsCount = table_->GetChangedBucketsCount();
    properties.EntriesCount = table_->GetEntriesCount();
  }
  properties.SizeInBytes = sizeInBytes_;
  properties.Limit = GetLimit();
  properties.HasLimit = 1;
  return properties;
}

bool BuiltInDedupeCache::HasUnsavedChanges() {
  auto guard = lock_.LockShared();
  if (!table_) return false;
  if (table_->GetChangedBucketsCount() > 0 || hasDeferred_) return true;
  // Changes held during a persist reach the table only when it ends.
  std::lock_guard held(heldMutex_);
  return persisting_ && !held_.empty();
}

uint64_t BuiltInDedupeCache::GetLoadedCoveredGeneration() {
  auto guard = lock_.LockShared();
  return loadedCoveredGeneration_;
}

void BuiltInDedupeCache::RaiseGeneration(uint64_t generation) {
  auto guard = lock_.LockExclusive();
  if (generation_.load() < generation) generation_ = generation;
}

void BuiltInDedupeCache::LimitCoveredGeneration(std::optional<uint64_t> generation) {
  coveredLimit_ = generation.value_or(UINT64_MAX);
}

uint64_t BuiltInDedupeCache::GetGeneration() { return generation_.load(); }

uint64_t BuiltInDedupeCache::GetFileCoveredGeneration() {
  std::lock_guard lock(fileCoveredMutex_);
  return resizeCovered_ != 0 ? std::min(fileCovered_, resizeCovered_) : fileCovered_;
}

bool BuiltInDedupeCache::HasTable() {
  auto guard = lock_.LockShared();
  return table_ != nullptr;
}

void BuiltInDedupeCache::ClaimFileBlocks(const std::string& path, uint64_t length) {
  // A write through a mapping into a block the disk has no room for is a bus
  // error that ends the process; an ordinary write of the same block fails
  // with "no space" instead. Zeros are what the mapping would read anyway.
  const std::vector<uint8_t> zeros(std::min<uint64_t>(length, TransferChunkSize), 0);
  auto file = FileFactory().OpenOrCreateFile(path, Filesystem::OpenMode::Write, Filesystem::CreateMode::OpenExisting,
                                             Filesystem::WriteSessionId{});
  for (uint64_t offset = 0; offset < length; offset += zeros.size()) {
    file->Write(offset, std::min<uint64_t>(length - offset, zeros.size()), zeros.data(),
                Filesystem::FileIoOrigin::Start);
  }
  file->Close();
}

void BuiltInDedupeCache::Resize(uint64_t newSizeInBytes, const std::string& newPath,
                                ResizeProgressCallback progress) {
  using namespace QorRemoteCommon::OverNetworkStructures;
  std::lock_guard whole(wholeTableMutex_);
  LongHoldAnnouncement announced(*this);
  auto guard = lock_.LockExclusive();
  if (!table_) throw InvalidOperationException("Dedupe cache has no table to resize");
  const uint64_t buckets = BuiltInDedupeCacheTable::BucketsForSize(newSizeInBytes);
  const uint16_t entriesPerBucket = BuiltInDedupeCacheTable::DefaultEntriesPerBucket;
  const uint64_t dataSize = BuiltInDedupeCacheTable::DataSizeFor(buckets, entriesPerBucket);
  if (buckets == 0 || dataSize == 0) {
    throw InvalidOperationException(FormatString("Failed to resize dedupe cache to size %d. A size below %d bytes "
                                                 "holds no bucket",
                                                 newSizeInBytes, BuiltInDedupeCacheTable::BytesPerBucket));
  }
  const BuiltInDedupeCacheTable& oldTable = *table_;
  // The new file holds what the table holds now: every key learned so far.
  uint64_t covered = generation_.fetch_add(1);
  covered = std::min(covered, coveredLimit_.load());
  {
    // A persist before LoadResized covers more than the file it installs.
    std::lock_guard lock(fileCoveredMutex_);
    resizeCovered_ = resizeCovered_ != 0 ? std::min(resizeCovered_, covered) : covered;
  }
  bool resized = false;
  QorMisc::OnScopeExit abandoned([this, &resized] {
    if (resized) return;
    std::lock_guard lock(fileCoveredMutex_);
    resizeCovered_ = 0;
  });
  // Deletions from now on miss the copy: they are kept until LoadResized
  // installs it, and given to the old table when this ends.
  keepingForResize_ = true;
  QorMisc::OnScopeExit settle([this, &resized] { ApplyDeferredDeletesExclusive(!resized); });

  ResizeProgress record;
  record.TotalSlots = oldTable.GetBucketsCount() * oldTable.GetEntriesPerBucket();
  record.EntriesCount = oldTable.GetEntriesCount();
  record.State = ResizeStarted;
  progress(record);

  auto& factory = FileFactory();
  const Filesystem::WriteSessionId noSession{};
  // The cache's directory is made by the first file written into it, and a
  // resize may come before any persist or key did.
  const std::string directory = std::filesystem::path(newPath).parent_path().string();
  if (!directory.empty()) factory.MakeSurePathExist(directory, noSession);
  if (factory.FileExists(newPath, noSession)) factory.RemoveFile(newPath, noSession);
  {
    auto file = factory.OpenOrCreateFile(newPath, Filesystem::OpenMode::ReadWrite, Filesystem::CreateMode::CreateNew,
                                         noSession);
    file->Resize(dataSize + QorDataStructs::BuiltInDedupeCacheFileHeader::Size);
    file->Close();
  }
  std::unique_ptr<Filesystem::IFileMmf> mapped;
  try {
    mapped = factory.OpenOrCreateMemoryMappedFile(newPath, Filesystem::OpenMode::Write,
                                                  Filesystem::CreateMode::OpenExisting, noSession);
  } catch (const InvalidOperationException&) {
    // A factory that cannot map files (cloud page blobs): the new table is
    // built in memory and written as a persist writes.
  }
  std::unique_ptr<BuiltInDedupeCacheTable> newTable;
  if (mapped) {
    if (mapped->GetSize() < dataSize + QorDataStructs::BuiltInDedupeCacheFileHeader::Size ||
        mapped->GetMutableData() == nullptr) {
      throw InvalidOperationException(FormatString("Failed to map the resized dedupe cache file '%s'", newPath));
    }
    try {
      ClaimFileBlocks(newPath, dataSize + QorDataStructs::BuiltInDedupeCacheFileHeader::Size);
    } catch (...) {
      // A file left half-claimed would go on taking up the space.
      mapped.reset();
      try {
        factory.RemoveFile(newPath, noSession);
      } catch (...) {
        // The failure that matters is the one being raised.
      }
      throw;
    }
    newTable = BuiltInDedupeCacheTable::CreateView(
        buckets, entriesPerBucket, mapped->GetMutableData() + QorDataStructs::BuiltInDedupeCacheFileHeader::Size);
  } else {
    newTable = BuiltInDedupeCacheTable::CreateOwned(buckets, entriesPerBucket);
  }
  if (!newTable) {
    throw InvalidOperationException(FormatString("Failed to create dedupe cache of size %d", newSizeInBytes));
  }

  record.State = ResizeCopyingEntries;
  oldTable.Walk(
      [&](const Md5Key& key, QorRecordId recordId) {
        // The first entry of a key is the one lookups answer (an earlier
        // version's file may hold more).
        newTable->InsertIfAbsent(key, recordId);
        ++record.MovedEntries;
        ++record.ProcessedSlots;
        progress(record);
      },
      [&] {
        ++record.ProcessedSlots;
        progress(record);
      });
  record.ProcessedSlots = record.TotalSlots;

  if (mapped) {
    record.State = ResizeWritingFile;
    progress(record);
    auto header = MakeHeader(*newTable, newSizeInBytes, covered);
    const int32_t status = CalculateLargeMD5Digest(newTable->GetData(), newTable->GetDataSize(), header.Md5.data());
    if (status != 0) {
      throw InvalidOperationException(
          FormatString("Failed to calculate MD5 of resized dedupe cache data with IPP error %d", status));
    }
    header.WriteTo(mapped->GetMutableData());
  } else {
    PersistTable(*newTable, newPath, newSizeInBytes, covered);
  }
  progress(record);
  newTable.reset();
  if (mapped) {
    mapped->Close();
    // Bytes written through a mapping reach the disk only when the file is
    // synced, and the caller renames it over the cache file next.
    auto written = factory.OpenOrCreateFile(newPath, Filesystem::OpenMode::Write, Filesystem::CreateMode::OpenExisting,
                                            noSession);
    written->Flush();
    written->Close();
  }
  resized = true;
}

}  // namespace QorCore
