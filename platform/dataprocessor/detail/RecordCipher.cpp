#include "platform/dataprocessor/detail/RecordCipher.h"

#include "platform/dataprocessor/PipelineErrors.h"

#include <openssl/evp.h>

#include <climits>

namespace DataProcessorDetail {

using namespace DataProcessor;

void RecordCipher::ContextDeleter::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

RecordCipher::RecordCipher(const uint8_t* key) : key_(key) {}

RecordCipher::~RecordCipher() = default;

uint64_t RecordCipher::Apply(const uint8_t (&iv)[16], const uint8_t* input, uint8_t* output, size_t size) {
  if (!context_) {
    context_.reset(EVP_CIPHER_CTX_new());
    if (!context_) return peResources;
    // Cipher and key once per object: set up again for every record, OpenSSL
    // fetches the cipher and makes a new context of it each time.
    if (EVP_EncryptInit_ex(context_.get(), EVP_aes_256_ctr(), nullptr, key_, nullptr) != 1) {
      context_.reset();
      return peAes256Failed;
    }
  }
  if (size > static_cast<size_t>(INT_MAX)) return peAes256Failed;
  // A new counter block per record; it also drops what is left of the
  // previous record's last keystream block.
  if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv) != 1) return peAes256Failed;
  int written = 0;
  if (size > 0 && EVP_EncryptUpdate(context_.get(), output, &written, input, static_cast<int>(size)) != 1) {
    return peAes256Failed;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(context_.get(), output + written, &tail) != 1) return peAes256Failed;
  return static_cast<size_t>(written) + static_cast<size_t>(tail) == size ? peNone : peAes256Failed;
}

}  // namespace DataProcessorDetail
