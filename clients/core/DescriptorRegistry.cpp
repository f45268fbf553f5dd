/*
 * Implements the id-to-descriptor map and its lookups. Callers receive shared pointers, so a
 * descriptor found under the lock stays alive after its entry is erased or replaced. FindLocked is
 * Find wrapped in a read hold.
 */
#include "clients/core/DescriptorRegistry.h"

#include "qor/HostStatus.h"

namespace QorCoreClient {

size_t InstanceIdHash::operator()(uint8_t id) const noexcept {
  uint64_t hash = 0xcbf29ce484222325ull;
  hash ^= id;
  hash *= 0x100000001b3ull;
  return static_cast<size_t>(hash);
}

DescriptorRegistry::DescriptorRegistry() : descriptors_(MakeMap()) {}

DescriptorRegistry::Map DescriptorRegistry::MakeMap() {
  Map map(8);
  map.max_load_factor(1.0f);
  return map;
}

DescriptorPtr DescriptorRegistry::Find(uint8_t id, uint64_t& status) const {
  status = QorHostStatus::Success;
  const auto found = descriptors_.find(id);
  if (found == descriptors_.end()) {
    status = QorHostStatus::NoSuchInstance;
    return nullptr;
  }
  return found->second;
}

DescriptorPtr DescriptorRegistry::FindLocked(uint8_t id, uint64_t& status) {
  const auto hold = lock_.LockShared();
  return Find(id, status);
}

std::vector<DescriptorPtr> DescriptorRegistry::Snapshot() {
  const auto hold = lock_.LockShared();
  std::vector<DescriptorPtr> all;
  all.reserve(descriptors_.size());
  for (const auto& [id, descriptor] : descriptors_) all.push_back(descriptor);
  return all;
}

void DescriptorRegistry::Insert(DescriptorPtr descriptor) {
  // The id is copied before the pointer is moved away; a null descriptor would fail here.
  const uint8_t id = descriptor->InstanceId;
  descriptors_.insert_or_assign(id, std::move(descriptor));
}

void DescriptorRegistry::Erase(uint8_t id) { descriptors_.erase(id); }

std::vector<DescriptorPtr> DescriptorRegistry::TakeAll() {
  std::vector<DescriptorPtr> all;
  all.reserve(descriptors_.size());
  for (const auto& [id, descriptor] : descriptors_) all.push_back(descriptor);
  // A fresh map is assigned because clear() would typically keep the grown bucket array. The
  // returned vector keeps the descriptors alive, so the caller decides when they are released.
  descriptors_ = MakeMap();
  return all;
}

}  // namespace QorCoreClient
