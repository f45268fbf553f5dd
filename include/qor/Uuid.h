#pragma once
// A UUID as the storage API carries it: its 16 bytes, in the order they
// travel and in which boost::uuids::uuid keeps them. Plain bytes, so that a
// host needs no UUID library.
//
// C: the same layout as the plain struct named in the typedef below (C++
// code may use that name too).

#ifdef __cplusplus
#include <algorithm>
#include <array>
#include <cstdint>

namespace QorDataStructs {

struct Uuid {
  std::array<uint8_t, 16> Bytes{};

  // The all-zero UUID.
  bool IsNil() const {
    return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t byte) { return byte == 0; });
  }

  bool operator==(const Uuid&) const = default;
};
static_assert(sizeof(Uuid) == 16);

}  // namespace QorDataStructs

typedef QorDataStructs::Uuid QorUuid;
#else
#include <stdint.h>

typedef struct QorUuid {
  uint8_t Bytes[16];
} QorUuid;
_Static_assert(sizeof(QorUuid) == 16, "QorUuid");
#endif
