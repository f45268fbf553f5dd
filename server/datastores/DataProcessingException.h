#pragma once
// A failed call into the record-processing library qor_data_processor: code
// 17 (QorCalculateDedupeKeysFailed) for dedupe-key calculation, 18
// (QorCompressEncryptDataFailed) for the other calls. It carries no text of
// its own (what() is the type and code lines) and may keep a copy of the
// library's exception, shared between copies of this one.

#include "platform/dataprocessor/PipelineException.h"
#include "server/foundation/errors/QorException.h"

#include <cstdint>
#include <memory>

namespace QorCore {

class DataProcessingException : public QorMisc::QorException {
 public:
  explicit DataProcessingException(uint64_t code);
  // Keeps the library exception's own Clone.
  DataProcessingException(uint64_t code, const Exceptions::PipelineException& inner);

  std::unique_ptr<QorMisc::QorException> Clone() const override;
  // May be null.
  const std::shared_ptr<Exceptions::PipelineException>& GetInnerException() const { return inner_; }

 private:
  std::shared_ptr<Exceptions::PipelineException> inner_;
};

}  // namespace QorCore
