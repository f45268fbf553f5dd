#pragma once
// The 66,510-byte payload of a MigrateDedupeCache request: the storage API's
// migration request (two lists of 250 Redis instances and their used counts,
// 66,008 bytes) followed by 502 bytes that senders fill as they like and
// receivers never read. Packed, little-endian.
//
// The counts come from a peer: at most MaxInstances each, checked before any
// list is read. The entries hold Redis passwords, which are never logged.

#include "qor/DedupeCacheMigrationRequest.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct MigrateDedupeCacheRequest {
  static constexpr size_t UnusedTailSize = 502;

  QorDataStructs::DedupeCacheMigrationRequest Migration;
  std::array<uint8_t, UnusedTailSize> Unused{};

  // Both counts within their lists.
  bool CountsFit() const {
    return Migration.ExistingCount <= QorDataStructs::DedupeCacheMigrationRequest::MaxInstances &&
           Migration.NewCount <= QorDataStructs::DedupeCacheMigrationRequest::MaxInstances;
  }
};
#pragma pack(pop)

static_assert(sizeof(MigrateDedupeCacheRequest) == 66510);
static_assert(offsetof(MigrateDedupeCacheRequest, Migration) == 0);
static_assert(offsetof(MigrateDedupeCacheRequest, Unused) == 66008);
static_assert(offsetof(MigrateDedupeCacheRequest, Migration.New) == 33000);
static_assert(offsetof(MigrateDedupeCacheRequest, Migration.ExistingCount) == 66000);
static_assert(offsetof(MigrateDedupeCacheRequest, Migration.NewCount) == 66004);

}  // namespace QorRemoteCommon::OverNetworkStructures
