#pragma once
// Digests of qor_data_processor: MD5 and SHA-256 through OpenSSL's EVP
// interface (the CRC-32C of stored bytes is in Crc32c.h). Thread-safe: each
// thread digests with a context of its own, kept for the thread's life, and
// the algorithms are fetched once per process. OpenSSL 3.0 still makes a new
// provider context at every digest's start: one allocation per digest, which
// no EVP call of that version avoids.

#include <cstddef>
#include <cstdint>

namespace DataProcessorDetail {

// False when OpenSSL cannot compute the digest (for instance an MD5 refused
// by a FIPS-only configuration); the output is then unspecified.
bool Md5(const void* data, size_t size, uint8_t (&digest)[16]);
bool Sha256(const void* data, size_t size, uint8_t (&digest)[32]);

// Whether OpenSSL computes MD5 here at all; other MD5 paths (the SIMD lanes
// of Md5MultiBuffer.h) are taken only when it does.
bool Md5Available();

}  // namespace DataProcessorDetail
