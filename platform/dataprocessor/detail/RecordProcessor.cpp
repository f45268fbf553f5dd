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
  auto put = [&](uint32_t i, const uint8_t* md5, uint64_t error) {
    RecordKey key;
    if (!error) std::memcpy(key.Md5, md5, sizeof key.Md5);
    std::memcpy(out + size_t{i} * kKeySize, &key, kKeySize);
    errors[i] = error;
  };
  // Runs of records go through the SIMD lanes, a group at a time; what is
  // left, too few to fill enough lanes, goes one by one. The lanes are only
  // used where OpenSSL would compute MD5 too, so that a configuration
  // refusing MD5 refuses it on every path.
  static const Md5MultiBuffer lanes;
  uint32_t i = 0;
  if (lanes.Lanes() != 0 && Md5Available()) {
    const uint8_t* messages[Md5MultiBuffer::kMaxLanes];
    uint8_t digests[Md5MultiBuffer::kMaxLanes][16];
    while (count - i >= lanes.MinimumMessages()) {
      const uint32_t group = static_cast<uint32_t>(std::min<size_t>(lanes.Lanes(), count - i));
      for (uint32_t j = 0; j < group; ++j) messages[j] = in + size_t{i + j} * recordSize;
      lanes.Hash(messages, group, recordSize, digests);
      for (uint32_t j = 0; j < group; ++j) put(i + j, digests[j], peNone);
      i += group;
    }
  }
  for (; i < count; ++i) {
    uint8_t md5[16];
    put(i, md5, Md5(in + size_t{i} * recordSize, recordSize, md5) ? peNone : peMd5Failed);
  }
}

void ProcessForWrite(const uint8_t* key, const Compression::AlgorithmDescription& algorithm, const void* records,
                     void* processed, void* metadata, uint64_t* errors, uint32_t count, uint32_t recordSize,
                     bool computeKey, bool calculateSha256) {
  const auto* in = static_cast<const uint8_t*>(records);
  auto* out = static_cast<uint8_t*>(processed);
  auto* entries = static_cast<uint8_t*>(metadata);
  Batch batch(key);
  size_t cursor = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* plain = in + size_t{i} * recordSize;
    RecordMetadata entry;
    uint64_t error = peNone;
    try {
      if ((computeKey || batch.cipher) && !Md5(plain, recordSize, entry.Key.Md5)) error = peMd5Failed;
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
