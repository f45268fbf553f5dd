/*
 * Builds the batch-refusal exception, whose text std::runtime_error keeps for what().
 */
#include "platform/dataprocessor/PipelineException.h"

namespace Exceptions {

PipelineException::PipelineException(const std::string& message) : std::runtime_error(message) {}

// Being out of line, this places the vtable and type information here.
PipelineException::~PipelineException() = default;

}  // namespace Exceptions
