#pragma once
// Sizes as the free-space warnings print them: the value divided by the
// largest unit strictly smaller than it (TB = 2^40, GB, MB, KB, Bytes = 1),
// in single precision with two decimals: 53687091200 -> "50.00 GB",
// 1073741824 -> "1024.00 MB", 1025 -> "1.00 KB". 0 and 1 print "0 Bytes".

#include <cstdint>
#include <string>

namespace QorFilesystem {

std::string FormatReadableSize(uint64_t bytes);

}  // namespace QorFilesystem
