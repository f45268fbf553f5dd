#pragma once
// The dedupe keys a client computes for its records, through the C entry
// points of qor_data_processor exactly as the core client calls them (MD5 of
// the plain record in key bytes 32-47, zeros before).
//
// Thread safety: one calculator may be used by any number of threads at once.
// Errors: construction and Compute throw std::runtime_error when the library
// refuses the batch or a record.

#include "qor/QorRecordKey.h"

#include <cstdint>

struct QorDataProcessor;

namespace QorBench {

class ClientKeyCalculator {
 public:
  ClientKeyCalculator();
  ~ClientKeyCalculator();
  ClientKeyCalculator(const ClientKeyCalculator&) = delete;
  ClientKeyCalculator& operator=(const ClientKeyCalculator&) = delete;

  // One key per record of `count` records of `recordSize` bytes back to back.
  void Compute(const uint8_t* records, uint32_t count, uint32_t recordSize, QorDataStructs::QorRecordKey* keys) const;

 private:
  QorDataProcessor* processor_ = nullptr;
};

}  // namespace QorBench
