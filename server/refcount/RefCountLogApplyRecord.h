#pragma once
// The record that makes applying ref-count logs to one datastore a single
// durable step (kept by RefCountLogApplyJournal). It names the log files
// whose entries are applied and holds the counts the apply writes, as
// absolute values, so that writing them again is harmless. Little-endian:
//    0  "QRCLAPPL"
//    8  u64 datastore id
//   16  u32 number of log files
//   20  u32 number of counts
//   then per log file: u16 byte length, the path's UTF-8 bytes
//   then per count: u16 record index, i32 reference count (6 bytes)
//
// Decode takes untrusted bytes: every length and count is checked against
// what is there, and a record with bytes left over is refused.
// Failures: std::invalid_argument (Decode), std::length_error (Encode of more
// than the format holds).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QorCore {

struct RefCountLogApplyRecord {
#pragma pack(push, 1)
  struct Header {
    static constexpr std::array<char, 8> MagicValue{'Q', 'R', 'C', 'L', 'A', 'P', 'P', 'L'};
    std::array<char, 8> Magic = MagicValue;
    uint64_t DatastoreId = 0;
    uint32_t LogCount = 0;
    uint32_t CountCount = 0;
  };
  struct Count {
    uint16_t Index = 0;
    int32_t RefCount = 0;
  };
#pragma pack(pop)

  uint64_t DatastoreId = 0;
  std::vector<std::string> LogPaths;
  // (record index, reference count once the logs are applied).
  std::vector<std::pair<uint16_t, int32_t>> Counts;

  std::vector<uint8_t> Encode() const;
  static RefCountLogApplyRecord Decode(const uint8_t* bytes, size_t size);

  bool operator==(const RefCountLogApplyRecord&) const = default;
};

static_assert(sizeof(RefCountLogApplyRecord::Header) == 24);
static_assert(sizeof(RefCountLogApplyRecord::Count) == 6);

}  // namespace QorCore
