#pragma once
// The statistics file: the 2208-byte image of the statistics block followed by
// the sample counts behind the two running rate averages. No header, version
// or checksum; a file is accepted only when it has exactly this size and every
// record carries its own position as index.

#include "qor/StatisticsSnapshot.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace QorMisc {

struct StatisticsFile {
  static constexpr size_t Size = 2208;

  StatisticsSnapshot Block;
  uint64_t WriteRateSamples;
  uint64_t ReadRateSamples;

  std::array<uint8_t, Size> Encode() const;
  // Null unless `size` is exactly Size and the record indices are consistent
  // (queue records are checked first, then operation records).
  static std::optional<StatisticsFile> Decode(const void* data, size_t size);
};

static_assert(sizeof(StatisticsFile) == StatisticsFile::Size);
static_assert(offsetof(StatisticsFile, WriteRateSamples) == 2192);
static_assert(offsetof(StatisticsFile, ReadRateSamples) == 2200);

}  // namespace QorMisc
