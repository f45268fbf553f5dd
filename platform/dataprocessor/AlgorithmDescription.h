#pragma once
// The compression setting the record-processing library takes: which codec and
// at what level. Its layout is part of the library's interface.

#include <cstdint>

namespace Compression {

enum AlgorithmCode : uint32_t {
  caNone = 0,
  caLzo = 1,
  caZStd = 2,
};

#pragma pack(push, 1)
struct AlgorithmDescription {
  uint32_t algorithm = caLzo;
  int32_t level = 0;

  bool operator==(const AlgorithmDescription&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(AlgorithmDescription) == 8);

}  // namespace Compression
