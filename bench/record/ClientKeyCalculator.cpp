/*
 * Wraps one data processor of the library and uses it to turn batches of plain records into dedupe
 * keys. The constructor creates the processor with compression off, Compute hands it to the
 * library on each call, and the destructor gives it back.
 */
#include "bench/record/ClientKeyCalculator.h"

#include "platform/dataprocessor/DataProcessorApi.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace QorBench {

ClientKeyCalculator::ClientKeyCalculator() {
  const Compression::AlgorithmDescription none{Compression::caNone, 0};
  const int32_t status = CreateDataProcessor(1, 1, &none, &processor_);
  if (status != dpsSuccess) {
    throw std::runtime_error("the data processor was not created (status " + std::to_string(status) + ")");
  }
}

ClientKeyCalculator::~ClientKeyCalculator() { DestroyDataProcessor(processor_); }

void ClientKeyCalculator::Compute(const uint8_t* records, uint32_t count, uint32_t recordSize,
                                  QorDataStructs::QorRecordKey* keys) const {
  std::vector<uint64_t> results(count);
  const int32_t status = DataProcessorCalculateDedupeKeys(records, keys, results.data(), count, recordSize, processor_);
  if (status != dpsSuccess) {
    throw std::runtime_error("the dedupe keys were refused (status " + std::to_string(status) + ")");
  }
  // The status above speaks for the call as a whole; each record also has its own result, and 0 is
  // the one value accepted here. The keys are usable only when Compute returns without throwing.
  for (uint32_t i = 0; i < count; ++i) {
    if (results[i] != 0) {
      throw std::runtime_error("the dedupe key of record " + std::to_string(i) + " failed (result " +
                               std::to_string(results[i]) + ")");
    }
  }
}

}  // namespace QorBench
