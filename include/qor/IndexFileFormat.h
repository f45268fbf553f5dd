#pragma once
// The index format of a deduped file, as its header (u32 at offset 8) and
// the creation request name it. Formats 1 and 2 are written once by the
// session that creates them; 3 and 4 are cumulative (a base file and the
// children made from it). The value 5 in a header's format field marks a
// directory's header; it is no index format.
//
// C: the same enumerators in the enumeration type QorIndexFileFormat.

#ifdef __cplusplus
#include <cstdint>

namespace QorDataStructs {

enum IndexFileFormat : uint32_t {
#else
typedef enum QorIndexFileFormat {
#endif
  // No format; refused at creation.
  IfNone = 0,
  // One record id per position, addressed directly.
  IfJolvBase = 1,
  // An append-only log of (position, record id) pairs.
  IfJolvIncremental = 2,
  // A cumulative file with bitmaps, parent and children.
  IfCumulativeBase = 3,
  // A cumulative child; made only from its parent.
  IfCumulativeIncremental = 4,
#ifdef __cplusplus
};

// The header format value of a directory.
inline constexpr uint32_t DirectoryHeaderFormat = 5;

}  // namespace QorDataStructs
#else
} QorIndexFileFormat;
#endif
