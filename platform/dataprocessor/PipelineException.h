#pragma once
// The exception qor_data_processor throws when it refuses a whole batch
// (a null buffer, a record size of 0 or above RecordMetadata::kMaxRecordSize,
// an unknown compression algorithm). Failures of single records are never
// exceptions: they are the per-record result words of PipelineErrors.h.
//
// Exported so that callers in other libraries catch it by type. Copying is
// cheap and never throws; a caller keeps it beyond the catch block as a copy
// or through std::current_exception.

#include "platform/dataprocessor/DataProcessorExport.h"

#include <stdexcept>
#include <string>

namespace Exceptions {

class QOR_DATA_PROCESSOR_API PipelineException : public std::runtime_error {
 public:
  explicit PipelineException(const std::string& message);
  ~PipelineException() override;
};

}  // namespace Exceptions
