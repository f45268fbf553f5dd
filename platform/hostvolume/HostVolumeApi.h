#pragma once
// ixo, the host volume library: the C entry points through which a host (and
// the core client, which forwards six of its slots here) reads a volume in
// fixed-size records and keys them.
//
// A "volume" is given by its path: an image file (a regular file), a block
// device (for example /dev/sdb1), or, for the size query only, a directory on
// a mounted file system. Records are numbered from 0: record i is the
// recordSize bytes at offset i * recordSize. The last record may lie partly
// past the end; the bytes past the end read as zeros.
//
// Results: the int32 functions return 0 on success or a positive errno value
// (EINVAL for a null pointer, an empty path or a record size of 0; the
// system's own error otherwise). Out-values are written only on success,
// unless a function says otherwise. No exception leaves these functions.
//
// Thread safety: every function may run on any thread at once; none keeps
// state between calls (each call opens and closes what it reads).

#include "platform/hostvolume/HostVolumeExport.h"

#include <cstddef>
#include <cstdint>

extern "C" {

struct QorCryptoContext;

// One record handed to ixo_compute_records_metada: `Size` bytes at `Data`.
struct IxoRecord {
  const void* Data;
  uint32_t Size;
  uint32_t Reserved;
};
static_assert(sizeof(IxoRecord) == 16);
static_assert(offsetof(IxoRecord, Size) == 8);

// The kind and shape bits ixo_determine_fs_sizes reports in `flags`.
enum IxoVolumeFlags : uint64_t {
  ixoImageFile = 0x1,
  ixoBlockDevice = 0x2,
  ixoMountedVolume = 0x4,
  // The size is not a multiple of the record size: the last record is short
  // and reads with zeros at its end.
  ixoPartialLastRecord = 0x8,
};

// Size of a key ixo_compute_records_metada writes, and of an MD5 digest.
inline constexpr uint32_t IxoKeySize = 48;
inline constexpr uint32_t IxoMd5Size = 16;

// The alignment (bytes) that offsets, lengths and buffers of unbuffered
// (O_DIRECT) access to `path` need: the logical sector size of a block
// device, the direct-I/O alignment the kernel reports for a file, or else the
// file system's block size; always a power of two of at least 512. 0 when
// `path` is null or cannot be examined.
IXO_API uint32_t ixo_determine_unbuffered_access_size(const char* path);

// The sizes of the volume at `path`, in bytes unless named otherwise:
// - image file: total = its size, used = the bytes allocated to it (at most
//   the size; less for a sparse file), free = total - used, block size = its
//   preferred I/O block size;
// - block device: total = its size, used = total, free = 0, block size = its
//   logical sector size;
// - directory: the file system it is on: total, used and free (for
//   unprivileged users) from statvfs, block size = its fragment size.
// recordCount = total / recordSize rounded up; flags = IxoVolumeFlags.
IXO_API int32_t ixo_determine_fs_sizes(const char* path, uint32_t recordSize, uint64_t* totalBytes, uint64_t* usedBytes,
                                       uint64_t* freeBytes, uint64_t* blockSize, uint64_t* recordCount,
                                       uint64_t* flags);

// Reads `count` records, record recordIndexes[k] into the k-th recordSize
// slot of `buffer` (count * recordSize bytes), and sets statuses[k] to 0 or
// to the errno of its failure (EOVERFLOW for an index whose offset does not
// fit an off_t); a failed record's slot is zero-filled. Bytes past the end of
// the volume read as zeros with status 0. Returns 0 when every record was
// read, the first record's failure otherwise, or the failure to open the
// volume (then every status carries it). count 0 returns 0 at once.
IXO_API int32_t ixo_read_records_data(const char* path, const uint64_t* recordIndexes, uint32_t count, void* buffer,
                                      uint64_t* statuses, uint32_t recordSize);

// The dedupe key of each record into the k-th 48-byte slot of `keys`, exactly
// as qor_data_processor's DataProcessorCalculateDedupeKeys computes it (MD5
// in bytes 32-47, zeros before). Records may differ in size (1 to 16777215
// bytes each). EINVAL for a bad record, ENOMEM when the processor cannot be
// made, EIO when a key cannot be computed; keys already written stay.
IXO_API int32_t ixo_compute_records_metada(const IxoRecord* records, void* keys, uint32_t count);

// The MD5 of the NUL-terminated `text` (without the terminator) into `md5`
// (16 bytes).
IXO_API int32_t ixo_generate_md5_key(const char* text, uint8_t* md5);

// Replaces `*context` (a crypto context of qor_data_processor, or null) by a
// new one for the 32-byte AES-256 `key` and destroys the old one. On failure
// (EINVAL for a null or all-zero key, EIO when the context cannot be made)
// `*context` is left as it was.
IXO_API int32_t ixo_aes256_rekey(QorCryptoContext** context, const uint8_t* key);

}  // extern "C"
