#pragma once
// The codecs of qor_data_processor for one batch: LZO1X-1 (liblzo2) and zstd.
// Contexts and scratch memory are made on first use and kept for the rest of
// the batch; one object serves one thread.
//
// Decompression is bounds-safe: it writes at most `recordSize` bytes, reads
// at most the stored bytes, and anything but exactly one record's worth of
// output is a compression failure.

#include "platform/dataprocessor/AlgorithmDescription.h"
#include "platform/dataprocessor/detail/ScratchBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace DataProcessorDetail {

class RecordCompressor {
 public:
  RecordCompressor();
  ~RecordCompressor();
  RecordCompressor(const RecordCompressor&) = delete;
  RecordCompressor& operator=(const RecordCompressor&) = delete;

  // Compresses `size` bytes with `codec` (caLzo or caZStd; zstd at `level`,
  // held inside zstd's range of levels; LZO1X-1 has no levels).
  // Returns a PipelineError word. On success `compressed` points at the
  // compressed bytes (valid until the next call) and `compressedSize` holds
  // their number, or `compressed` is null when the result would not be
  // smaller than the input and the record is to be stored raw.
  uint64_t Compress(uint32_t codec, int32_t level, const uint8_t* input, size_t size, const uint8_t*& compressed,
                    size_t& compressedSize);

  // Restores exactly `recordSize` bytes into `output` from `size` stored
  // bytes. Returns a PipelineError word.
  uint64_t Decompress(uint32_t codec, const uint8_t* stored, size_t size, uint8_t* output, size_t recordSize);

 private:
  struct ZstdDeleter {
    void operator()(ZSTD_CCtx* context) const;
    void operator()(ZSTD_DCtx* context) const;
  };

  std::unique_ptr<ZSTD_CCtx, ZstdDeleter> zstdCompress_;
  std::unique_ptr<ZSTD_DCtx, ZstdDeleter> zstdDecompress_;
  // Zeroed: LZO's dictionary is read before it is written.
  std::vector<uint8_t> lzoWorkMemory_;
  ScratchBytes scratch_;
};

}  // namespace DataProcessorDetail
