/*
 * C entry points over the batch functions of RecordProcessor.h. Batch calls go through RunBatch,
 * which turns exceptions into status codes, since a C caller cannot catch them. Inside it the
 * processor is checked first, then the buffers, and only then are records touched. The two handle
 * types hold configuration that batch calls only read: a processor carries the codec setting, a
 * crypto context the key. The returned status speaks for the whole batch, while the results array
 * speaks for each record.
 */
#include "platform/dataprocessor/DataProcessorApi.h"

#include "platform/dataprocessor/PipelineErrors.h"
#include "platform/dataprocessor/PipelineException.h"
#include "platform/dataprocessor/detail/RecordProcessor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

struct QorDataProcessor {
  Compression::AlgorithmDescription algorithm;
};

// Owns a private copy of the key, so the caller's key buffer may go away once the context exists.
struct QorCryptoContext {
  // OPENSSL_cleanse rather than memset: a compiler may drop a plain memset on memory that is about
  // to be freed.
  ~QorCryptoContext() { OPENSSL_cleanse(key.data(), key.size()); }
  std::array<uint8_t, 32> key{};
};

namespace {

using namespace DataProcessorDetail;

// Runs one batch; a refused batch marks every record so that callers that
// only read the per-record results see it.
template <class Body>
int32_t RunBatch(uint64_t* results, uint32_t count, Body&& body) {
  int32_t status = dpsInternalError;
  try {
    body();
    // Success means the batch ran to its end. Single records may still have failed, and their own
    // words in results say so.
    return dpsSuccess;
  } catch (const Exceptions::PipelineException&) {
    status = dpsInvalidArgument;
  } catch (const std::bad_alloc&) {
    status = dpsOutOfMemory;
  } catch (...) {
    status = dpsInternalError;
  }
  // Overwrites the words of records already finished when the exception came. A null results array
  // is itself a reason for refusal when count > 0, so it has to be tolerated here.
  if (results != nullptr) std::fill_n(results, count, uint64_t{DataProcessor::peBatchRefused});
  return status;
}

// Throws instead of returning a status, so that a null processor takes the same way through
// RunBatch as a bad buffer and marks the records too. It runs before CheckBatch, so a null
// processor is refused even for a count of 0.
const QorDataProcessor& Require(const QorDataProcessor* processor) {
  if (processor == nullptr) throw Exceptions::PipelineException("No data processor given");
  return *processor;
}

// No context becomes a null key, which the batch functions take as "no encryption".
const uint8_t* KeyOf(const QorCryptoContext* crypto) { return crypto != nullptr ? crypto->key.data() : nullptr; }

}  // namespace

int32_t GetDefaultCompressionAlgorithm(Compression::AlgorithmDescription* algorithm) {
  if (algorithm == nullptr) return dpsInvalidArgument;
  *algorithm = Compression::AlgorithmDescription{Compression::caLzo, 0};
  return dpsSuccess;
}

// The thread count and options are accepted and ignored. *processor is set to null before the
// algorithm is looked at, so a failed call leaves no stale handle behind.
int32_t CreateDataProcessor(uint32_t /*threadCount*/, uint8_t /*options*/,
                            const Compression::AlgorithmDescription* algorithm, QorDataProcessor** processor) {
  if (processor == nullptr) return dpsInvalidArgument;
  *processor = nullptr;
  if (algorithm == nullptr) return dpsInvalidArgument;
  // Not run through RunBatch: there are no records to mark, and a PipelineException here comes
  // from CheckAlgorithm, so it gets the more exact dpsUnknownAlgorithm.
  try {
    CheckAlgorithm(*algorithm);
    *processor = new QorDataProcessor{*algorithm};
    return dpsSuccess;
  } catch (const Exceptions::PipelineException&) {
    return dpsUnknownAlgorithm;
  } catch (const std::bad_alloc&) {
    return dpsOutOfMemory;
  } catch (...) {
    return dpsInternalError;
  }
}

void DestroyDataProcessor(QorDataProcessor* processor) { delete processor; }

int32_t DataProcessorCalculateDedupeKeys(const void* records, void* keys, uint64_t* results, uint32_t count,
                                         uint32_t recordSize, const QorDataProcessor* processor) {
  return RunBatch(results, count, [&] {
    // Only the presence of the processor matters; its codec has no part in the keys.
    Require(processor);
    CheckBatch(count, recordSize, {records, keys, results});
    CalculateKeys(records, keys, results, count, recordSize);
  });
}

int32_t DataProcessorProcessRecordsForWrite(uint8_t compress, const QorCryptoContext* crypto, const void* records,
                                            void* processed, void* metadata, uint64_t* results, uint32_t count,
                                            uint32_t recordSize, uint8_t computeKey, uint8_t calculateSha256,
                                            const QorDataProcessor* processor) {
  return RunBatch(results, count, [&] {
    const QorDataProcessor& configured = Require(processor);
    // A compress byte of 0 overrides the processor's codec for this call only. Encryption is
    // decided separately by crypto, so raw records can still be encrypted.
    const Compression::AlgorithmDescription algorithm =
        compress != 0 ? configured.algorithm : Compression::AlgorithmDescription{Compression::caNone, 0};
    CheckBatch(count, recordSize, {records, processed, metadata, results});
    ProcessForWrite(KeyOf(crypto), algorithm, records, processed, metadata, results, count, recordSize,
                    computeKey != 0, calculateSha256 != 0);
  });
}

int32_t DataProcessorProcessRecordsForRead(const QorCryptoContext* crypto, const void* processed, void* records,
                                           const void* metadata, uint64_t* results, uint32_t count,
                                           uint32_t recordSize, const QorDataProcessor* processor) {
  return RunBatch(results, count, [&] {
    Require(processor);
    CheckBatch(count, recordSize, {processed, records, metadata, results});
    // The processor's algorithm is not passed on, because each record is decoded with the codec
    // its metadata names.
    ProcessForRead(KeyOf(crypto), processed, records, metadata, results, count, recordSize);
  });
}

int32_t CreateCryptoContext(const void* key, QorCryptoContext** context, uint32_t keySize, uint32_t options) {
  if (context == nullptr) return dpsInvalidArgument;
  *context = nullptr;
  if (key == nullptr || keySize != 32 || options != 0) return dpsInvalidArgument;
  const auto* bytes = static_cast<const uint8_t*>(key);
  // The pipeline class takes 32 zero bytes as "no key". A context holding them would give a
  // non-null key and encrypt, so the two faces would disagree.
  if (std::all_of(bytes, bytes + keySize, [](uint8_t b) { return b == 0; })) return dpsInvalidArgument;
  auto* created = new (std::nothrow) QorCryptoContext;
  if (created == nullptr) return dpsOutOfMemory;
  std::memcpy(created->key.data(), bytes, keySize);
  *context = created;
  return dpsSuccess;
}

void DestroyCryptoContext(QorCryptoContext* context) { delete context; }

// Writes 16 bytes to digest. Null data is accepted with size 0 and gives the digest of the empty
// message.
int32_t CalculateLargeMD5Digest(const void* data, uint64_t size, uint8_t* digest) {
  if (digest == nullptr || (data == nullptr && size > 0)) return dpsInvalidArgument;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) return dpsOutOfMemory;
  if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return dpsDigestFailed;
  // Fed in slices so that no length reaches the digest in a narrower type.
  constexpr uint64_t kSlice = uint64_t{1} << 30;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A size of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB; a size of 0 skips the loop. A slice
  // is at most 2^30 bytes, so the cast to size_t loses nothing even where size_t has 32 bits.
  for (uint64_t done = 0; done < size;) {
    const uint64_t slice = std::min(kSlice, size - done);
    if (EVP_DigestUpdate(context.get(), bytes + done, static_cast<size_t>(slice)) != 1) return dpsDigestFailed;
    done += slice;
  }
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 16) return dpsDigestFailed;
  return dpsSuccess;
}
