/*
 * Fills in the code and, for a library refusal, copies the caught exception to the heap so it
 * outlives its handler.
 */
#include "server/pipeline/processing/DataProcessingException.h"

namespace QorCore {

DataProcessingException::DataProcessingException(uint64_t code) : QorMisc::QorException(code) {}

DataProcessingException::DataProcessingException(uint64_t code, const Exceptions::PipelineException& inner)
    : QorMisc::QorException(code, inner.what()),
      inner_(std::make_shared<const Exceptions::PipelineException>(inner)) {}

}  // namespace QorCore
