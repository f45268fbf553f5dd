#include "platform/dataprocessor/detail/Digests.h"

#include <openssl/evp.h>

namespace DataProcessorDetail {

namespace {

bool Digest(const EVP_MD* md, const void* data, size_t size, uint8_t* out, unsigned expected) {
  unsigned length = 0;
  return md != nullptr && EVP_Digest(data, size, out, &length, md, nullptr) == 1 && length == expected;
}

}  // namespace

bool Md5(const void* data, size_t size, uint8_t (&digest)[16]) { return Digest(EVP_md5(), data, size, digest, 16); }

bool Sha256(const void* data, size_t size, uint8_t (&digest)[32]) {
  return Digest(EVP_sha256(), data, size, digest, 32);
}

}  // namespace DataProcessorDetail
