#pragma once
// The storage API's request to move a Redis dedupe cache from one list of
// Redis instances to another: 66,008 packed little-endian bytes.
//       0 RedisInstanceEntry Existing[250]
//   33000 RedisInstanceEntry New[250]
//   66000 u32 ExistingCount    entries used in Existing
//   66004 u32 NewCount         entries used in New
// RedisInstanceEntry (132 bytes): char Host[64], char Password[64], i32 Port;
// the texts are NUL-terminated within their fields.
//
// Passwords are secrets: never logged.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct RedisInstanceEntry {
  static constexpr size_t TextCapacity = 64;

  char Host[TextCapacity] = {};
  char Password[TextCapacity] = {};
  int32_t Port = 0;
};

struct DedupeCacheMigrationRequest {
  static constexpr uint32_t MaxInstances = 250;

  RedisInstanceEntry Existing[MaxInstances] = {};
  RedisInstanceEntry New[MaxInstances] = {};
  uint32_t ExistingCount = 0;
  uint32_t NewCount = 0;
};
#pragma pack(pop)
static_assert(sizeof(RedisInstanceEntry) == 132);
static_assert(offsetof(RedisInstanceEntry, Password) == 64);
static_assert(offsetof(RedisInstanceEntry, Port) == 128);
static_assert(offsetof(DedupeCacheMigrationRequest, New) == 33000);
static_assert(offsetof(DedupeCacheMigrationRequest, ExistingCount) == 66000);
static_assert(offsetof(DedupeCacheMigrationRequest, NewCount) == 66004);
static_assert(sizeof(DedupeCacheMigrationRequest) == 66008);

}  // namespace QorDataStructs

typedef QorDataStructs::RedisInstanceEntry QorRedisInstanceEntry;
typedef QorDataStructs::DedupeCacheMigrationRequest QorDedupeCacheMigrationRequest;
#else
#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorRedisInstanceEntry {
  char Host[64];
  char Password[64];
  int32_t Port;
} QorRedisInstanceEntry;
typedef struct QorDedupeCacheMigrationRequest {
  QorRedisInstanceEntry Existing[250];
  QorRedisInstanceEntry New[250];
  uint32_t ExistingCount;
  uint32_t NewCount;
} QorDedupeCacheMigrationRequest;
#pragma pack(pop)
_Static_assert(sizeof(QorDedupeCacheMigrationRequest) == 66008, "QorDedupeCacheMigrationRequest");
#endif
