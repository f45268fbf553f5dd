#pragma once
// The per-record result words of qor_data_processor. Every batch operation
// writes exactly one word per record: 0 when the record was processed, else
// exactly one of the bits below, the first failure met for that record. A
// failed record never stops the others of its batch.

#include <cstdint>

namespace DataProcessor {

enum PipelineError : uint64_t {
  peNone = 0,
  // The C entry points refused the whole batch (bad argument, no processor);
  // every record of that batch carries this bit.
  peBatchRefused = 0x2,
  // The record's metadata was not written by this library: unknown format
  // version, unknown codec or reserved bits set (an all-zero entry included),
  // or marked encrypted without the MD5 that is its counter block.
  peUnknownFormat = 0x4,
  // A codec or cipher context could not be created (out of memory).
  peResources = 0x8,
  // The record does not fit its slot: stored size above the record size or
  // past the batch's room, or an unprocessed size other than the record size.
  peLayout = 0x10,
  // The stored bytes do not match the checksum written with them.
  peChecksumMismatch = 0x20,
  // The restored record does not match the MD5 or SHA-256 in its key.
  peHashMismatch = 0x40,
  // MD5 could not be computed.
  peMd5Failed = 0x80,
  // SHA-256 could not be computed.
  peSha256Failed = 0x100,
  // Compression failed, or the stored bytes do not decompress to exactly one
  // record.
  peCompressionFailed = 0x200,
  // AES-256 failed, or the record is encrypted and no key was given.
  peAes256Failed = 0x400,
};

}  // namespace DataProcessor
