/*
 * Builds a reproducible run of records from a seed and can dump it to disk. The constructor first
 * shuffles which positions repeat, then turns that into a list of indexes into the distinct
 * records, and only then fills in the bytes and computes the keys. Lookups and dumps go through
 * that list, so a duplicate costs one index instead of a second copy.
 */
#include "bench/record/BlockSet.h"

#include "bench/record/ClientKeyCalculator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace QorBench {

namespace {

// splitmix64: fast, and its output does not compress.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The size must be a multiple of 8, as whole words are written: a size of 12 would write 16 bytes.
void FillRandom(uint8_t* block, uint32_t size, uint64_t seed) {
  uint64_t state = seed;
  for (uint32_t offset = 0; offset < size; offset += sizeof(uint64_t)) {
    const uint64_t word = NextRandom(state);
    std::memcpy(block + offset, &word, sizeof(word));
  }
}

void WriteAll(std::ofstream& out, const uint8_t* data, size_t size, const std::filesystem::path& file) {
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("writing " + file.string() + " failed");
}

}  // namespace

BlockSet::BlockSet(uint64_t mib, uint64_t seed, const ClientKeyCalculator& keys) {
  // For example, 2 MiB give 32 records, 16 of them repeats and 16 distinct.
  const uint64_t count = mib * (1024 * 1024 / kRecordSize);
  const uint64_t duplicates = count / 2;
  const uint64_t distinct = count - duplicates;

  // Which positions repeat an earlier record: a shuffled set of exactly half,
  // with the first position distinct since nothing precedes it.
  std::mt19937_64 random(seed);
  std::vector<uint8_t> repeats(count, 0);
  std::fill_n(repeats.begin(), duplicates, 1);
  std::shuffle(repeats.begin(), repeats.end(), random);
  // Swapping with the first distinct position leaves the number of repeats unchanged.
  if (repeats[0]) {
    const auto firstDistinct = std::find(repeats.begin(), repeats.end(), 0);
    std::swap(*firstDistinct, repeats[0]);
  }

  sequence_.resize(count);
  uint32_t made = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (repeats[i]) {
      // At least one distinct record has been placed by now, because position 0 is distinct;
      // otherwise made - 1 would wrap. Repeats of 0, 1, 0, 1 give the indexes 0, 0, 1 and then 0
      // or 1.
      sequence_[i] = static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(0, made - 1)(random));
    } else {
      sequence_[i] = made++;
    }
  }

  distinct_.resize(distinct * kRecordSize);
  for (uint64_t d = 0; d < distinct; ++d) {
    FillRandom(distinct_.data() + d * kRecordSize, kRecordSize, seed * 0x100000001B3ull + d);
  }
  keys_.resize(distinct);
  constexpr uint64_t kKeyBatch = 1024;
  for (uint64_t d = 0; d < distinct; d += kKeyBatch) {
    const auto n = static_cast<uint32_t>(std::min(kKeyBatch, distinct - d));
    keys.Compute(DistinctRecord(d), n, kRecordSize, keys_.data() + d);
  }
}

void BlockSet::DumpAsOneFile(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + file.string());
  for (uint64_t i = 0; i < RecordCount(); ++i) WriteAll(out, Record(i), kRecordSize, file);
  // Closing writes out what is still buffered, so a failure there shows only in the check after
  // it.
  out.close();
  if (!out) throw std::runtime_error("closing " + file.string() + " failed");
}

void BlockSet::DumpAsFiles(const std::filesystem::path& directory) const {
  std::filesystem::create_directories(directory);
  for (uint64_t i = 0; i < RecordCount(); ++i) {
    char name[24];
    std::snprintf(name, sizeof(name), "%08llu", static_cast<unsigned long long>(i));
    const auto file = directory / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + file.string());
    WriteAll(out, Record(i), kRecordSize, file);
    out.close();
    if (!out) throw std::runtime_error("closing " + file.string() + " failed");
  }
}

}  // namespace QorBench
