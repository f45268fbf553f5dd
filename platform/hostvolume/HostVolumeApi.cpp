/*
 * Bridges a C interface to the C++ volume class and the data processor, turning exceptions caught
 * around volume work and processor status codes into plain return values. The volume queries open
 * the path anew on each call and hold it in a unique_ptr, so each return path releases it. The
 * key, digest and rekey calls touch no volume; they check their pointers, pass the work to the
 * processor library and translate its status. No state is shared between calls, except that
 * rekeying swaps a context the caller owns.
 */
#include "platform/hostvolume/HostVolumeApi.h"

#include "platform/dataprocessor/DataProcessorApi.h"
#include "platform/hostvolume/VolumeFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

using HostVolume::VolumeFile;
using HostVolume::VolumeKind;
using HostVolume::VolumeSizes;

namespace {

// The largest record qor_data_processor accepts.
constexpr uint32_t kMaximumRecordSize = 16777215;

// Statuses without a case of their own collapse to EIO, so a caller can't tell them apart.
int ErrnoOfProcessorStatus(int32_t status) {
  switch (status) {
    case dpsSuccess:
      return 0;
    case dpsInvalidArgument:
      return EINVAL;
    case dpsOutOfMemory:
      return ENOMEM;
    default:
      return EIO;
  }
}

struct ProcessorDeleter {
  void operator()(QorDataProcessor* processor) const { DestroyDataProcessor(processor); }
};

}  // namespace

extern "C" {

uint32_t ixo_determine_unbuffered_access_size(const char* path) {
  try {
    std::unique_ptr<VolumeFile> volume;
    if (VolumeFile::Open(path, volume) != 0) return 0;
    return volume->UnbufferedAlignment();
  } catch (...) {
    return 0;
  }
}

int32_t ixo_determine_fs_sizes(const char* path, uint32_t recordSize, uint64_t* totalBytes, uint64_t* usedBytes,
                               uint64_t* freeBytes, uint64_t* blockSize, uint64_t* recordCount, uint64_t* flags) {
  if (recordSize == 0 || totalBytes == nullptr || usedBytes == nullptr || freeBytes == nullptr ||
      blockSize == nullptr || recordCount == nullptr || flags == nullptr) {
    return EINVAL;
  }
  try {
    std::unique_ptr<VolumeFile> volume;
    // Both fallible steps finish before the first out-value is written, so an early return leaves
    // the caller's variables untouched.
    if (const int error = VolumeFile::Open(path, volume); error != 0) return error;
    VolumeSizes sizes;
    if (const int error = volume->Sizes(sizes); error != 0) return error;
    uint64_t kind = ixoImageFile;
    if (volume->Kind() == VolumeKind::BlockDevice) kind = ixoBlockDevice;
    if (volume->Kind() == VolumeKind::Directory) kind = ixoMountedVolume;
    // For example, 1000 bytes in records of 300 leave a remainder of 100, giving 3 + 1 = 4 records
    // and the partial-last-record flag; 900 bytes give 3 records and no flag.
    const uint64_t remainder = sizes.TotalBytes % recordSize;
    *totalBytes = sizes.TotalBytes;
    *usedBytes = sizes.UsedBytes;
    *freeBytes = sizes.FreeBytes;
    *blockSize = sizes.BlockSize;
    *recordCount = sizes.TotalBytes / recordSize + (remainder != 0 ? 1 : 0);
    *flags = kind | (remainder != 0 ? uint64_t{ixoPartialLastRecord} : uint64_t{0});
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int32_t ixo_read_records_data(const char* path, const uint64_t* recordIndexes, uint32_t count, void* buffer,
                              uint64_t* statuses, uint32_t recordSize) {
  if (count == 0) return 0;
  if (recordIndexes == nullptr || buffer == nullptr || statuses == nullptr || recordSize == 0) return EINVAL;
  auto* slots = static_cast<uint8_t*>(buffer);
  const auto failAll = [&](int error) {
    // Widening count first keeps the product out of 32-bit arithmetic, where 1048576 records of
    // 4096 bytes would wrap to 0.
    std::memset(slots, 0, size_t{count} * recordSize);
    std::fill(statuses, statuses + count, static_cast<uint64_t>(error));
    return error;
  };
  try {
    std::unique_ptr<VolumeFile> volume;
    if (const int error = VolumeFile::Open(path, volume); error != 0) return failAll(error);
    int first = 0;
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t* slot = slots + size_t{k} * recordSize;
      int error = EOVERFLOW;
      // Dividing the limit avoids a multiplication that could wrap to a small, valid-looking
      // offset. With a 64-bit off_t and 4096-byte records, the largest index accepted is 2^51 - 1.
      if (recordIndexes[k] <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) / recordSize) {
        error = volume->ReadAt(recordIndexes[k] * recordSize, slot, recordSize);
      }
      // This also covers a rejected index, where ReadAt never ran and the slot still holds the
      // caller's old bytes.
      if (error != 0) std::memset(slot, 0, recordSize);
      statuses[k] = static_cast<uint64_t>(error);
      // Later records are still read after a failure; only the earliest error is kept for the
      // return value.
      if (first == 0) first = error;
    }
    return first;
  } catch (...) {
    // An exception midway discards records already read too: their slots are zeroed and their
    // statuses overwritten.
    return failAll(ENOMEM);
  }
}

int32_t ixo_compute_records_metada(const IxoRecord* records, void* keys, uint32_t count) {
  if (count == 0) return 0;
  if (records == nullptr || keys == nullptr) return EINVAL;
  // All records are checked before any key is written, so a bad last record leaves the output
  // untouched.
  for (uint32_t k = 0; k < count; ++k) {
    if (records[k].Data == nullptr || records[k].Size == 0 || records[k].Size > kMaximumRecordSize) return EINVAL;
  }
  Compression::AlgorithmDescription algorithm;
  GetDefaultCompressionAlgorithm(&algorithm);
  QorDataProcessor* made = nullptr;
  if (const int32_t status = CreateDataProcessor(1, 1, &algorithm, &made); status != dpsSuccess) {
    return ErrnoOfProcessorStatus(status);
  }
  const std::unique_ptr<QorDataProcessor, ProcessorDeleter> processor(made);
  auto* out = static_cast<uint8_t*>(keys);
  // One record per call: the records of one batch may differ in size.
  for (uint32_t k = 0; k < count; ++k) {
    uint64_t result = 0;
    const int32_t status = DataProcessorCalculateDedupeKeys(records[k].Data, out + size_t{k} * IxoKeySize, &result, 1,
                                                            records[k].Size, processor.get());
    if (status != dpsSuccess) return ErrnoOfProcessorStatus(status);
    // The call's status and the record's own result are separate; a successful call can still
    // report a failed record.
    if (result != 0) return EIO;
  }
  return 0;
}

int32_t ixo_generate_md5_key(const char* text, uint8_t* md5) {
  if (text == nullptr || md5 == nullptr) return EINVAL;
  return ErrnoOfProcessorStatus(CalculateLargeMD5Digest(text, std::strlen(text), md5));
}

int32_t ixo_aes256_rekey(QorCryptoContext** context, const uint8_t* key) {
  if (context == nullptr || key == nullptr) return EINVAL;
  QorCryptoContext* replacement = nullptr;
  // The new context is made before the old one is destroyed, so a failure here leaves the caller's
  // context in place.
  const int32_t status = CreateCryptoContext(key, &replacement, 32, 0);
  if (status != dpsSuccess) {
    DestroyCryptoContext(replacement);
    return ErrnoOfProcessorStatus(status);
  }
  // Any other copy of the old pointer dangles from here on, so nothing may still be using it.
  DestroyCryptoContext(*context);
  *context = replacement;
  return 0;
}

}  // extern "C"
