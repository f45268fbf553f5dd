#pragma once
// The 21-byte reply payload of GetIntegrityCheckProgress: datastores to check,
// datastores checked, whether the check has finished, and the OR of the
// per-datastore results. Meaningful only with a Result of 0. Packed,
// little-endian.

#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon::OverNetworkStructures {

#pragma pack(push, 1)
struct IntegrityCheckProgressReply {
  uint64_t Total = 0;
  uint64_t Checked = 0;
  uint8_t Finished = 0;
  int32_t ResultFlags = 0;
};
#pragma pack(pop)

static_assert(sizeof(IntegrityCheckProgressReply) == 21);
static_assert(offsetof(IntegrityCheckProgressReply, Checked) == 8);
static_assert(offsetof(IntegrityCheckProgressReply, Finished) == 16);
static_assert(offsetof(IntegrityCheckProgressReply, ResultFlags) == 17);

}  // namespace QorRemoteCommon::OverNetworkStructures
