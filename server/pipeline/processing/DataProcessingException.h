#pragma once
// The failure of a data processing operation: code 17
// (QorCalculateDedupeKeysFailed) for dedupe keys, 18
// (QorCompressEncryptDataFailed) for the other operations. When the
// record-processing library refused the batch, its exception is kept as the
// inner exception (a copy, shared by the copies of this exception) and its
// text is the message; when single records failed there is no inner exception.
//
// Immutable; safe to copy across threads.

#include "platform/dataprocessor/PipelineException.h"
#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <memory>

namespace QorCore {

class DataProcessingException : public QorMisc::QorException {
 public:
  explicit DataProcessingException(uint64_t code);
  DataProcessingException(uint64_t code, const Exceptions::PipelineException& inner);

  // Null when single records failed.
  const std::shared_ptr<const Exceptions::PipelineException>& GetInnerException() const { return inner_; }

 private:
  std::shared_ptr<const Exceptions::PipelineException> inner_;
};

}  // namespace QorCore
