/*
 * Compresses single records with LZO or zstd into a reused scratch buffer and restores them into
 * memory of the caller. Compress yields a pointer into that buffer, or null when compression gains
 * nothing, so its result must be used before the next call. Decompress writes straight to the
 * output and accepts only a full record. Failures, including exhausted memory in Compress, come
 * back as error words.
 */
#include "platform/dataprocessor/detail/RecordCompressor.h"

#include "platform/dataprocessor/PipelineErrors.h"

#include <lzo/lzo1x.h>
#include <zstd.h>

#include <algorithm>
#include <new>

namespace DataProcessorDetail {

using namespace DataProcessor;

namespace {

// Runs lzo_init once per process and keeps its result, so a failure holds for every later LZO
// call.
bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// Room for data LZO cannot shrink, which grows a little: 1600 bytes need 1600 + 100 + 67 = 1767.
size_t LzoBound(size_t size) { return size + size / 16 + 64 + 3; }

}  // namespace

void RecordCompressor::ZstdDeleter::operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
void RecordCompressor::ZstdDeleter::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }

RecordCompressor::RecordCompressor() = default;
RecordCompressor::~RecordCompressor() = default;

uint64_t RecordCompressor::Compress(uint32_t codec, int32_t level, const uint8_t* input, size_t size,
                                    const uint8_t*& compressed, size_t& compressedSize) {
  // Cleared first, so every error return leaves null and 0.
  compressed = nullptr;
  compressedSize = 0;
  try {
    if (codec == Compression::caLzo) {
      if (!LzoReady()) return peCompressionFailed;
      // Zeroed only when first allocated; later records get it as the previous one left it.
      if (lzoWorkMemory_.empty()) lzoWorkMemory_.resize(LZO1X_1_MEM_COMPRESS);
      // lzo1x_1_compress does not check the output room, so the bound must cover the worst case.
      uint8_t* output = scratch_.Get(LzoBound(size));
      lzo_uint outSize = scratch_.Size();
      if (lzo1x_1_compress(input, size, output, &outSize, lzoWorkMemory_.data()) != LZO_E_OK) {
        return peCompressionFailed;
      }
      compressedSize = outSize;
    } else if (codec == Compression::caZStd) {
      if (!zstdCompress_) {
        zstdCompress_.reset(ZSTD_createCCtx());
        if (!zstdCompress_) return peResources;
      }
      uint8_t* output = scratch_.Get(ZSTD_compressBound(size));
      // Levels come from configuration text; keep them inside zstd's range.
      const int32_t clamped = std::clamp(level, static_cast<int32_t>(ZSTD_minCLevel()),
                                         static_cast<int32_t>(ZSTD_maxCLevel()));
      const size_t result =
          ZSTD_compressCCtx(zstdCompress_.get(), output, scratch_.Size(), input, size, clamped);
      // zstd returns a size or an error code in the same value, so it is tested before use as a
      // size.
      if (ZSTD_isError(result)) return peCompressionFailed;
      compressedSize = result;
    } else {
      // caNone ends here too; ProcessForWrite skips the call for it.
      return peCompressionFailed;
    }
  } catch (const std::bad_alloc&) {
    return peResources;
  }
  // Only the compressed bytes the codec wrote are handed on.
  if (compressedSize < size) {
    compressed = scratch_.Data();
  } else {
    // An equal size counts as no gain: 4096 bytes giving 4096 are stored raw, which spares the
    // reader a decompression.
    compressedSize = 0;
  }
  return peNone;
}

uint64_t RecordCompressor::Decompress(uint32_t codec, const uint8_t* stored, size_t size, uint8_t* output,
                                      size_t recordSize) {
  if (codec == Compression::caLzo) {
    if (!LzoReady()) return peCompressionFailed;
    // Holds the room on entry and the bytes produced on return.
    lzo_uint outSize = recordSize;
    const int result = lzo1x_decompress_safe(stored, size, output, &outSize, nullptr);
    return result == LZO_E_OK && outSize == recordSize ? peNone : peCompressionFailed;
  }
  if (codec == Compression::caZStd) {
    if (!zstdDecompress_) {
      zstdDecompress_.reset(ZSTD_createDCtx());
      if (!zstdDecompress_) return peResources;
    }
    const size_t result = ZSTD_decompressDCtx(zstdDecompress_.get(), output, recordSize, stored, size);
    // A valid frame that restores fewer bytes than the record also fails.
    return !ZSTD_isError(result) && result == recordSize ? peNone : peCompressionFailed;
  }
  return peCompressionFailed;
}

}  // namespace DataProcessorDetail
