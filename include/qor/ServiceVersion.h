#pragma once
// The server's version records as the storage API hands them out and the wire
// carries them unchanged (little-endian).
//   ServiceVersion (8 bytes): the version number, 1.
//   ServiceInfo (12 bytes): the version, then the u32 service info value, 1.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <bit>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

static_assert(std::endian::native == std::endian::little, "the records travel as little-endian byte images");

#pragma pack(push, 1)
struct ServiceVersion {
  static constexpr uint64_t Current = 1;

  uint64_t Version = 0;

  bool operator==(const ServiceVersion&) const = default;
};

struct ServiceInfo {
  static constexpr uint32_t CurrentInfo = 1;

  ServiceVersion Version;
  uint32_t Info = 0;

  bool operator==(const ServiceInfo&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(ServiceVersion) == 8);
static_assert(sizeof(ServiceInfo) == 12);
static_assert(offsetof(ServiceInfo, Info) == 8);

}  // namespace QorDataStructs

typedef QorDataStructs::ServiceVersion QorServiceVersion;
typedef QorDataStructs::ServiceInfo QorServiceInfo;
#else
#include <stdint.h>

#pragma pack(push, 1)
typedef struct QorServiceVersion {
  uint64_t Version;
} QorServiceVersion;
typedef struct QorServiceInfo {
  QorServiceVersion Version;
  uint32_t Info;
} QorServiceInfo;
#pragma pack(pop)
_Static_assert(sizeof(QorServiceInfo) == 12, "QorServiceInfo");
#endif
