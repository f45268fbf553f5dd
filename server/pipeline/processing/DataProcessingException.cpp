#include "server/pipeline/processing/DataProcessingException.h"

namespace QorCore {

DataProcessingException::DataProcessingException(uint64_t code) : QorMisc::QorException(code) {}

DataProcessingException::DataProcessingException(uint64_t code, const Exceptions::PipelineException& inner)
    : QorMisc::QorException(code, inner.what()), inner_(inner.Clone()) {}

std::unique_ptr<QorMisc::QorException> DataProcessingException::Clone() const {
  return std::make_unique<DataProcessingException>(*this);
}

}  // namespace QorCore
