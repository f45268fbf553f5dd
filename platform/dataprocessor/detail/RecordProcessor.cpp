#include "platform/dataprocessor/detail/RecordProcessor.h"

#include "platform/dataprocessor/PipelineErrors.h"
#include "platform/dataprocessor/PipelineException.h"
#include "platform/dataprocessor/RecordKey.h"
#include "platform/dataprocessor/RecordMetadata.h"
#include "platform/dataprocessor/detail/Crc32c.h"
#include "platform/dataprocessor/detail/Digests.h"
#include "platform/dataprocessor/detail/Md5MultiBuffer.h"
#include "platform/dataprocessor/detail/RecordCipher.h"
#include "platform/dataprocessor/detail/RecordCompressor.h"
#include "platform/dataprocessor/detail/ScratchBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace DataProcessorDetail {

using namespace DataProcessor;

namespace {

constexpr size_t kMetadataSize = sizeof(RecordMetadata);
constexpr size_t kKeySize = sizeof(RecordKey);

// Working state of one call: codec contexts, the cipher and scratch memory,
// made on first use and dropped when the call ends.
struct Batch {
  explicit Batch(const uint8_t* key) {
    if (key != nullptr) cipher.emplace(key);
  }

  RecordCompressor compressor;
  std::optional<RecordCipher> cipher;
  // A decrypted record on its way to the decompressor.
  ScratchBytes scratch;
};

// The MD5 of records first.. of a run through the SIMD lanes, as many as
// there are lanes: returns how many went (their digests in `digests`), 0 when
// the records left are too few to pay for a pass or the CPU has no lanes;
// those go one by one. The lanes are taken only where OpenSSL computes MD5
// too, so that a configuration refusing MD5 refuses it on every path.
uint32_t Md5OfLanes(const uint8_t* records, uint32_t first, uint32_t count, uint32_t recordSize,
                    uint8_t (&digests)[Md5MultiBuffer::kMaxLanes][16]) {
  static const Md5MultiBuffer lanes;
  const uint32_t left = count - first;
  if (lanes.Lanes() == 0 || left < lanes.MinimumMessages() || !Md5Available()) return 0;
  const auto group = static_cast<uint32_t>(std::min<size_t>(lanes.Lanes(), left));
  const uint8_t* messages[Md5MultiBuffer::kMaxLanes];
  for (uint32_t j = 0; j < group; ++j) messages[j] = records + size_t{first + j} * recordSize;
  lanes.Hash(messages, group, recordSize, digests);
  return group;
}

uint64_t CheckHashes(const RecordKey& key, const uint8_t* plain, size_t size) {
  if (key.HasMd5()) {
    uint8_t md5[16];
    if (!Md5(plain, size, md5)) return peMd5Failed;
    if (std::memcmp(md5, key.Md5, sizeof md5) != 0) return peHashMismatch;
  }
  if (key.HasSha256()) {
    uint8_t sha[32];
    if (!Sha256(plain, size, sha)) return peSha256Failed;
    if (std::memcmp(sha, key.Sha256, sizeof sha) != 0) return peHashMismatch;
  }
  return peNone;
}

// What can be checked without restoring the record. `stored` is null when
// the record's bytes would lie outside the batch's room.
uint64_t Inspect(const RecordMetadata& metadata, const uint8_t* stored, uint32_t recordSize) {
  if (metadata.FormatVersion() != RecordMetadata::kFormatVersion || metadata.Codec() > Compression::caZStd ||
      (metadata.Mode() & ~RecordMetadata::kModeEncrypted) != 0) {
    return peUnknownFormat;
  }
  // Every encrypted record is written with its MD5, its counter block: without
  // it the bytes cannot be decrypted, and a raw record "decrypted" with a zero
  // counter would pass with other bytes than were written.
  if (metadata.IsEncrypted() && !metadata.Key.HasMd5()) return peUnknownFormat;
  if (stored == nullptr || metadata.DataSize > recordSize || metadata.UnprocessedSize() != recordSize) return peLayout;
  if (metadata.Codec() == Compression::caNone && metadata.DataSize != recordSize) return peLayout;
  if (Crc32c(stored, metadata.DataSize) != metadata.Checksum()) return peChecksumMismatch;
  return peNone;
}

// Restores one inspected record into `output` (recordSize bytes).
uint64_t Restore(Batch& batch, const RecordMetadata& metadata, const uint8_t* stored, uint8_t* output,
                 uint32_t recordSize) {
  const uint32_t codec = metadata.Codec();
  const uint8_t* source = stored;
  if (metadata.IsEncrypted()) {
    if (!batch.cipher) return peAes256Failed;
    uint8_t* target = codec == Compression::caNone ? output : batch.scratch.Get(recordSize);
    if (const uint64_t error = batch.cipher->Apply(metadata.Key.Md5, stored, target, metadata.DataSize)) return error;
    source = target;
  }
  if (codec == Compression::caNone) {
    if (source != output) std::memcpy(output, source, recordSize);
  } else if (const uint64_t error = batch.compressor.Decompress(codec, source, metadata.DataSize, output, recordSize)) {
    return error;
  }
  return CheckHashes(metadata.Key, output, recordSize);
}

// Walks the processed data of a batch: the place of each record's stored
// bytes, or null when they would run past count x recordSize.
class StoredCursor {
 public:
  StoredCursor(const void* processed, uint32_t count, uint32_t recordSize)
      : base_(static_cast<const uint8_t*>(processed)), room_(uint64_t{count} * recordSize) {}

  const uint8_t* Next(uint32_t storedSize) {
    const uint8_t* at = offset_ + storedSize <= room_ ? base_ + offset_ : nullptr;
    offset_ += storedSize;
    return at;
  }

 private:
  const uint8_t* base_;
  uint64_t room_;
  uint64_t offset_ = 0;
};

}  // namespace

void CheckAlgorithm(const Compression::AlgorithmDescription& algorithm) {
  if (algorithm.algorithm > Compression::caZStd) {
    char message[64];
    std::snprintf(message, sizeof message, "Unknown compression algorithm %u", algorithm.algorithm);
    throw Exceptions::PipelineException(message);
  }
}

void CheckBatch(uint32_t count, uint32_t recordSize, std::initializer_list<const void*> buffers) {
  if (count == 0) return;
  for (const void* buffer : buffers) {
    if (buffer == nullptr) throw Exceptions::PipelineException("A buffer of the record batch is null");
  }
  if (recordSize == 0 || recordSize > RecordMetadata::kMaxRecordSize) {
    char message[64];
    std::snprintf(message, sizeof message, "Record size %u is outside 1..%u", recordSize,
                  RecordMetadata::kMaxRecordSize);
    throw Exceptions::PipelineException(message);
  }
}

void CalculateKeys(const void* records, void* keys, uint64_t* errors, uint32_t count, uint32_t recordSize) {
  const auto* in = static_cast<const uint8_t*>(records);
  auto* out = static_cast<uint8_t*>(keys);
  uint8_t digests[Md5MultiBuffer::kMaxLanes][16];
  for (uint32_t i = 0; i < count;) {
    const uint32_t hashed = Md5OfLanes(in, i, count, recordSize, digests);
    const uint32_t end = hashed != 0 ? i + hashed : i + 1;
    for (uint32_t j = i; j < end; ++j) {
      RecordKey key;
      uint64_t error = peNone;
      if (hashed != 0) {
        std::memcpy(key.Md5, digests[j - i], sizeof key.Md5);
      } else if (!Md5(in + size_t{j} * recordSize, recordSize, key.Md5)) {
        key = RecordKey{};
        error = peMd5Failed;
      }
      std::memcpy(out + size_t{j} * kKeySize, &key, kKeySize);
      errors[j] = error;
    }
    i = end;
  }
}

void ProcessForWrite(const uint8_t* key, const Compression::AlgorithmDescription& algorithm, const void* records,
                     void* processed, void* metadata, uint64_t* errors, uint32_t count, uint32_t recordSize,
                     bool computeKey, bool calculateSha256) {
  const auto* in = static_cast<const uint8_t*>(records);
  auto* out = static_cast<uint8_t*>(processed);
  auto* entries = static_cast<uint8_t*>(metadata);
  Batch batch(key);
  const bool needMd5 = computeKey || batch.cipher;
  // The MD5s of records laneFirst..laneEnd-1, computed together.
  uint8_t laneDigests[Md5MultiBuffer::kMaxLanes][16];
  uint32_t laneFirst = 0;
  uint32_t laneEnd = 0;
  size_t cursor = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* plain = in + size_t{i} * recordSize;
    RecordMetadata entry;
    uint64_t error = peNone;
    if (needMd5 && i >= laneEnd) {
      laneFirst = i;
      laneEnd = i + Md5OfLanes(in, i, count, recordSize, laneDigests);
    }
    try {
      if (needMd5 && i < laneEnd) {
        std::memcpy(entry.Key.Md5, laneDigests[i - laneFirst], sizeof entry.Key.Md5);
      } else if (needMd5 && !Md5(plain, recordSize, entry.Key.Md5)) {
        error = peMd5Failed;
      }
      if (!error && calculateSha256 && !Sha256(plain, recordSize, entry.Key.Sha256)) error = peSha256Failed;

      uint32_t codec = Compression::caNone;
      const uint8_t* source = plain;
      size_t size = recordSize;
      if (!error && algorithm.algorithm != Compression::caNone) {
        const uint8_t* compressed = nullptr;
        size_t compressedSize = 0;
        error = batch.compressor.Compress(algorithm.algorithm, algorithm.level, plain, recordSize, compressed,
                                          compressedSize);
        if (!error && compressed != nullptr) {
          codec = algorithm.algorithm;
          source = compressed;
          size = compressedSize;
        }
      }
      if (!error) {
        uint8_t* target = out + cursor;
        std::memcpy(target, source, size);
        if (batch.cipher) error = batch.cipher->Apply(entry.Key.Md5, target, target, size);
        if (!error) {
          entry.SetStored(recordSize, batch.cipher.has_value(), static_cast<uint8_t>(codec), Crc32c(target, size),
                          static_cast<uint32_t>(size));
          cursor += size;
        }
      }
    } catch (const std::bad_alloc&) {
      error = peResources;
    }
    if (error) entry = RecordMetadata{};
    entry.Store(entries + size_t{i} * kMetadataSize);
    errors[i] = error;
  }
}

void ProcessForRead(const uint8_t* key, const void* processed, void* records, const void* metadata, uint64_t* errors,
                    uint32_t count, uint32_t recordSize) {
  auto* out = static_cast<uint8_t*>(records);
  const auto* entries = static_cast<const uint8_t*>(metadata);
  Batch batch(key);
  StoredCursor cursor(processed, count, recordSize);
  for (uint32_t i = 0; i < count; ++i) {
    const RecordMetadata entry = RecordMetadata::Load(entries + size_t{i} * kMetadataSize);
    const uint8_t* stored = cursor.Next(entry.DataSize);
    uint8_t* slot = out + size_t{i} * recordSize;
    uint64_t error = Inspect(entry, stored, recordSize);
    try {
      if (!error) error = Restore(batch, entry, stored, slot, recordSize);
    } catch (const std::bad_alloc&) {
      error = peResources;
    }
    if (error) std::memset(slot, 0, recordSize);
    errors[i] = error;
  }
}

void Validate(const uint8_t* key, const void* processed, const void* metadata, uint64_t* errors, uint32_t count,
              uint32_t recordSize) {
  const auto* entries = static_cast<const uint8_t*>(metadata);
  Batch batch(key);
  // A restore writes every byte of it before the hashes read it.
  ScratchBytes restored;
  StoredCursor cursor(processed, count, recordSize);
  for (uint32_t i = 0; i < count; ++i) {
    const RecordMetadata entry = RecordMetadata::Load(entries + size_t{i} * kMetadataSize);
    const uint8_t* stored = cursor.Next(entry.DataSize);
    uint64_t error = Inspect(entry, stored, recordSize);
    try {
      // Without the key an encrypted record is only as good as its checksum.
      if (!error && (!entry.IsEncrypted() || batch.cipher)) {
        error = Restore(batch, entry, stored, restored.Get(recordSize), recordSize);
      }
    } catch (const std::bad_alloc&) {
      error = peResources;
    }
    errors[i] = error;
  }
}

}  // namespace DataProcessorDetail
