#pragma once
// The dedupe key of a record, as a client computes it before it writes the
// record (the layout of QorRecordKey):
//   bytes  0-31  the SHA-256 of the record's plain bytes, or 32 zero bytes
//                when it is not computed (the server never needs it);
//   bytes 32-47  the MD5 (RFC 1321) of the record's plain bytes: the 16 bytes
//                the dedupe cache indexes.
// "Plain" means the bytes before any compression or encryption. The server
// does not compare data: a record written under a key it holds already is
// deduplicated, and reads back as the bytes first stored under that key.
//
// QorComputeRecordKey fills that layout, with zeros in bytes 0-31, through
// CalculateLargeMD5Digest of the record-processing library
// (qor_data_processor), which a client links for it. Both return 0 on success
// and a non-zero status for a null key or digest, or null data with a size.
//
// Thread safety: any thread; no state.
//
// Language: compiles as C11 and as C++.

#include "qor/QorRecordKey.h"

#ifdef __cplusplus
#include <cstdint>
#include <cstring>

extern "C" {
#else
#include <stdint.h>
#include <string.h>
#endif

int32_t CalculateLargeMD5Digest(const void* data, uint64_t size, uint8_t* digest);

static inline int32_t QorComputeRecordKey(const void* data, uint64_t size, QorRecordKey* key) {
  if (key == 0) return 1;
  uint8_t* bytes = (uint8_t*)(void*)key;
  memset(bytes, 0, 32);
  return CalculateLargeMD5Digest(data, size, bytes + 32);
}

#ifdef __cplusplus
}  // extern "C"
#endif
