/*
 * Converts an apply record to one contiguous byte image and back. Encode appends the header, the
 * length-prefixed paths and the fixed-size counts in that order. Decode walks the same order with
 * one running offset, and the counts can be found only once the last path has been stepped over,
 * so the two must change together.
 */
#include "server/refcount/RefCountLogApplyRecord.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace QorCore {

static_assert(std::endian::native == std::endian::little, "the record is a little-endian byte image");

std::vector<uint8_t> RefCountLogApplyRecord::Encode() const {
  // The header stores both list sizes in 32 bits; a larger list would be truncated by the casts
  // below and no longer match its contents.
  if (LogPaths.size() > std::numeric_limits<uint32_t>::max() || Counts.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("Too many entries for a ref-count log apply record");
  }
  Header header;
  header.DatastoreId = DatastoreId;
  header.LogCount = static_cast<uint32_t>(LogPaths.size());
  header.CountCount = static_cast<uint32_t>(Counts.size());
  std::vector<uint8_t> bytes(sizeof(Header));
  std::memcpy(bytes.data(), &header, sizeof(Header));
  for (const std::string& path : LogPaths) {
    if (path.size() > std::numeric_limits<uint16_t>::max()) {
      throw std::length_error("Log path too long for a ref-count log apply record");
    }
    const auto length = static_cast<uint16_t>(path.size());
    // Kept as an offset because resize may move the buffer. For the path "17-4" the image grows by
    // 2 + 4 = 6 bytes.
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(length) + path.size());
    std::memcpy(bytes.data() + at, &length, sizeof(length));
    std::memcpy(bytes.data() + at + sizeof(length), path.data(), path.size());
  }
  for (const auto& [index, refCount] : Counts) {
    const Count count{index, refCount};
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(Count));
    std::memcpy(bytes.data() + at, &count, sizeof(Count));
  }
  return bytes;
}

RefCountLogApplyRecord RefCountLogApplyRecord::Decode(const uint8_t* bytes, size_t size) {
  // Has to come first: `size - at` below is unsigned and would wrap to a huge number for a shorter
  // input.
  if (size < sizeof(Header)) throw std::invalid_argument("Ref-count log apply record shorter than its header");
  Header header;
  std::memcpy(&header, bytes, sizeof(Header));
  if (header.Magic != Header::MagicValue) throw std::invalid_argument("Ref-count log apply record has a wrong magic");
  RefCountLogApplyRecord record;
  record.DatastoreId = header.DatastoreId;
  size_t at = sizeof(Header);
  // Each path takes at least its length field: a count beyond what is there
  // is refused before anything is reserved for it.
  if (header.LogCount > (size - at) / sizeof(uint16_t)) {
    throw std::invalid_argument("Ref-count log apply record lists more log files than it holds");
  }
  record.LogPaths.reserve(header.LogCount);
  for (uint32_t i = 0; i < header.LogCount; ++i) {
    uint16_t length = 0;
    if (size - at < sizeof(length)) throw std::invalid_argument("Ref-count log apply record cut in a log path");
    std::memcpy(&length, bytes + at, sizeof(length));
    at += sizeof(length);
    // Keeps `at` from passing `size`, which every later `size - at` relies on.
    if (size - at < length) throw std::invalid_argument("Ref-count log apply record cut in a log path");
    record.LogPaths.emplace_back(reinterpret_cast<const char*>(bytes + at), length);
    at += length;
  }
  // The quotient alone would let a tail through: with 13 bytes left and a count of 2, 13 / 6 is 2,
  // but the remainder 1 refuses the record.
  if ((size - at) / sizeof(Count) != header.CountCount || (size - at) % sizeof(Count) != 0) {
    throw std::invalid_argument("Ref-count log apply record holds a different number of counts than it says");
  }
  record.Counts.reserve(header.CountCount);
  for (uint32_t i = 0; i < header.CountCount; ++i) {
    Count count;
    std::memcpy(&count, bytes + at, sizeof(Count));
    at += sizeof(Count);
    // Copied out first: a packed field must not bind to a reference.
    const uint16_t index = count.Index;
    const int32_t refCount = count.RefCount;
    record.Counts.emplace_back(index, refCount);
  }
  return record;
}

}  // namespace QorCore
