#include "platform/dataprocessor/detail/Digests.h"

#include <openssl/evp.h>

namespace DataProcessorDetail {

namespace {

// An algorithm fetched from the default provider once for the process: the
// legacy EVP_md5()/EVP_sha256() handles make every digest look the
// implementation up again.
class FetchedDigest {
 public:
  explicit FetchedDigest(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)) {}
  ~FetchedDigest() { EVP_MD_free(md_); }
  FetchedDigest(const FetchedDigest&) = delete;
  FetchedDigest& operator=(const FetchedDigest&) = delete;
  const EVP_MD* Get() const { return md_; }

 private:
  EVP_MD* md_;
};

// One digest context per thread and algorithm, initialised again for every
// record: no context and no algorithm look-up per record (OpenSSL 3.0 still
// makes its provider context anew at each start). The context holds its own
// reference to the algorithm.
class ThreadDigestContext {
 public:
  ThreadDigestContext() : context_(EVP_MD_CTX_new()) {}
  ~ThreadDigestContext() { EVP_MD_CTX_free(context_); }
  ThreadDigestContext(const ThreadDigestContext&) = delete;
  ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;

  bool Digest(const EVP_MD* md, const void* data, size_t size, uint8_t* out, unsigned expected) {
    unsigned length = 0;
    return md != nullptr && context_ != nullptr && EVP_DigestInit_ex(context_, md, nullptr) == 1 &&
           EVP_DigestUpdate(context_, data, size) == 1 && EVP_DigestFinal_ex(context_, out, &length) == 1 &&
           length == expected;
  }

 private:
  EVP_MD_CTX* context_;
};

const FetchedDigest& FetchedMd5() {
  static const FetchedDigest md5("MD5");
  return md5;
}

}  // namespace

bool Md5(const void* data, size_t size, uint8_t (&digest)[16]) {
  thread_local ThreadDigestContext context;
  return context.Digest(FetchedMd5().Get(), data, size, digest, 16);
}

bool Md5Available() {
  // Asked once: the answer is the process's configuration, which stays.
  static const bool available = [] {
    uint8_t digest[16];
    return Md5("", 0, digest);
  }();
  return available;
}

bool Sha256(const void* data, size_t size, uint8_t (&digest)[32]) {
  static const FetchedDigest sha256("SHA256");
  thread_local ThreadDigestContext context;
  return context.Digest(sha256.Get(), data, size, digest, 32);
}

}  // namespace DataProcessorDetail
