#pragma once
// AES-256-CTR over the stored bytes of one record at a time (OpenSSL EVP).
// CTR keeps the size of the data, so an encrypted record is exactly as long as
// its compressed (or raw) form. The 16-byte initial counter block of a record
// is the MD5 of its plain record (key bytes 32-47): equal records encrypt to
// equal bytes, as deduplication needs, and distinct records get distinct
// counters. The same call encrypts and decrypts.
//
// One object serves one batch on one thread; the key must outlive it. The
// context is keyed at the first Apply and only restarted for later records,
// so a record costs no allocation.

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace DataProcessorDetail {

class RecordCipher {
 public:
  explicit RecordCipher(const uint8_t* key);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Transforms `size` bytes from `input` into `output` (the two may be the
  // same buffer). Returns a PipelineError word.
  uint64_t Apply(const uint8_t (&iv)[16], const uint8_t* input, uint8_t* output, size_t size);

 private:
  struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const;
  };

  const uint8_t* key_;
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context_;
};

}  // namespace DataProcessorDetail
