#pragma once
// Plain record batches for the record-processing tests.

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace QorPipelineTest {

using Bytes = std::vector<uint8_t>;

// `count` records of `recordSize` bytes: text that compresses well, or random
// bytes that do not compress at all.
inline Bytes TextRecords(uint32_t count, uint32_t recordSize) {
  Bytes all;
  for (uint32_t r = 0; r < count; ++r) {
    const std::string text = "record " + std::to_string(r) + " of a backup batch; ";
    for (uint32_t i = 0; i < recordSize; ++i) all.push_back(static_cast<uint8_t>(text[i % text.size()]));
  }
  return all;
}

inline Bytes RandomRecords(uint32_t count, uint32_t recordSize, uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes all(size_t{count} * recordSize);
  for (auto& b : all) b = static_cast<uint8_t>(random());
  return all;
}

inline std::array<uint8_t, 32> Key(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 29 + i * 3 + 1);
  return key;
}

inline const std::array<uint8_t, 32> NoKey{};

}  // namespace QorPipelineTest
