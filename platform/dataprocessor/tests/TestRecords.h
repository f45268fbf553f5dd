#pragma once
// Record batches for the data processor tests: plain records of known kinds,
// a written batch with its metadata, and digests to check the stored format
// against (OpenSSL's, and the library's own CRC-32C, which Crc32cTest pins to
// the algorithm's published check values).

#include "platform/dataprocessor/RecordMetadata.h"
#include "platform/dataprocessor/RecordProcessingPipeline.h"
#include "platform/dataprocessor/detail/Crc32c.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace DataProcessorTest {

using Bytes = std::vector<uint8_t>;

enum class Kind { Zeros, Text, Random, HalfRandom };

inline Bytes MakeRecord(Kind kind, uint32_t size, uint64_t seed) {
  Bytes record(size, 0);
  std::mt19937_64 random(seed);
  const std::string text = "record " + std::to_string(seed) + " of a deduplicating backup store; ";
  for (uint32_t i = 0; i < size; ++i) {
    switch (kind) {
      case Kind::Zeros: break;
      case Kind::Text: record[i] = static_cast<uint8_t>(text[i % text.size()]); break;
      case Kind::Random: record[i] = static_cast<uint8_t>(random()); break;
      case Kind::HalfRandom: record[i] = i < size / 2 ? static_cast<uint8_t>(random()) : 'x'; break;
    }
  }
  return record;
}

inline Bytes Concat(const std::vector<Bytes>& records) {
  Bytes all;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

inline std::array<uint8_t, 32> TestKey(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return key;
}

// A written batch: processed bytes trimmed to the sum of the stored sizes.
struct Written {
  Bytes processed;
  Bytes metadata;
  std::vector<uint64_t> errors;

  uint32_t Count() const { return static_cast<uint32_t>(errors.size()); }
  DataProcessor::RecordMetadata Meta(uint32_t i) const {
    return DataProcessor::RecordMetadata::Load(metadata.data() + size_t{i} * sizeof(DataProcessor::RecordMetadata));
  }
  void SetMeta(uint32_t i, const DataProcessor::RecordMetadata& m) {
    m.Store(metadata.data() + size_t{i} * sizeof(DataProcessor::RecordMetadata));
  }
  size_t Offset(uint32_t i) const {
    size_t offset = 0;
    for (uint32_t j = 0; j < i; ++j) offset += Meta(j).DataSize;
    return offset;
  }
  Bytes Stored(uint32_t i) const {
    const size_t at = Offset(i);
    return Bytes(processed.begin() + at, processed.begin() + at + Meta(i).DataSize);
  }
};

inline Written Write(const RecordProcessingPipeline& pipeline, const Bytes& plain, uint32_t recordSize,
                     bool computeKey = true, bool sha256 = false) {
  const uint32_t count = static_cast<uint32_t>(plain.size() / recordSize);
  Written w;
  w.processed.assign(size_t{count} * recordSize, 0xEE);
  w.metadata.assign(size_t{count} * sizeof(DataProcessor::RecordMetadata), 0xEE);
  w.errors.assign(count, ~uint64_t{0});
  pipeline.ProcessRecordsForWrite(plain.data(), w.processed.data(), w.metadata.data(), w.errors.data(), count,
                                  recordSize, computeKey, sha256);
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += w.Meta(i).DataSize;
  w.processed.resize(total);
  return w;
}

// Reads a batch back; the output starts filled with 0xAA so that untouched
// slots show.
inline Bytes Read(const RecordProcessingPipeline& pipeline, const Written& w, uint32_t recordSize,
                  std::vector<uint64_t>& errors) {
  Bytes out(size_t{w.Count()} * recordSize, 0xAA);
  errors.assign(w.Count(), ~uint64_t{0});
  // The reader may look at up to count x recordSize bytes; give it exactly the
  // stored bytes so that ASan catches any read beyond them.
  Bytes processed(w.processed);
  pipeline.ProcessRecordsForRead(processed.empty() ? nullptr : processed.data(), out.data(), w.metadata.data(),
                                 errors.data(), w.Count(), recordSize);
  return out;
}

// Rebuilds a batch from records taken out of other batches, in order. Each
// record takes exactly the DataSize bytes its metadata names (cut or padded
// with zeros), as the callers of the library lay out processed data.
inline Written Assemble(const std::vector<std::pair<DataProcessor::RecordMetadata, Bytes>>& records) {
  Written w;
  for (const auto& [meta, stored] : records) {
    w.metadata.resize(w.metadata.size() + sizeof(DataProcessor::RecordMetadata));
    w.errors.push_back(0);
    w.SetMeta(w.Count() - 1, meta);
    Bytes bytes = stored;
    bytes.resize(meta.DataSize, 0);
    w.processed.insert(w.processed.end(), bytes.begin(), bytes.end());
  }
  return w;
}

inline uint32_t Crc32c(const Bytes& bytes) { return DataProcessorDetail::Crc32c(bytes.data(), bytes.size()); }

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_size(md));
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

inline Bytes AesCtr(const std::array<uint8_t, 32>& key, const uint8_t* iv, const Bytes& data) {
  Bytes out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace DataProcessorTest
