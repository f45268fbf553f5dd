/*
 * Keeps metadata pointers in a locked map and logs removals for the test to inspect.
 */
#include "tests/fakes/FakeMetadataCache.h"

namespace QorTest {

FakeMetadataCache::MetadataPtr FakeMetadataCache::Get(uint64_t datastoreId) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(datastoreId);
  return found == entries_.end() ? nullptr : found->second;
}

FakeMetadataCache::MetadataPtr FakeMetadataCache::GetRecordsMetadata(uint64_t datastoreId,
                                                                    const std::vector<QorDataStructs::QorRecordId>&,
                                                                    bool& readFromFile) {
  // readFromFile is written only on this path, so the caller must set it to false beforehand.
  // FileAnswer is returned whatever id is asked for.
  if (FileAnswer) {
    readFromFile = true;
    return FileAnswer;
  }
  return Get(datastoreId);
}

void FakeMetadataCache::Put(uint64_t datastoreId, MetadataPtr metadata) {
  // Runs before the lock, so the hook may call the cache; if it throws, the earlier entry stays.
  if (BeforePut) BeforePut(datastoreId);
  std::lock_guard lock(mutex_);
  entries_[datastoreId] = std::move(metadata);
}

void FakeMetadataCache::Remove(const uint64_t& datastoreId) {
  std::lock_guard lock(mutex_);
  entries_.erase(datastoreId);
  // Logged even when the id was not cached.
  removed_.push_back(datastoreId);
}

void FakeMetadataCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<uint64_t> FakeMetadataCache::Removed() {
  std::lock_guard lock(mutex_);
  return removed_;
}

}  // namespace QorTest
