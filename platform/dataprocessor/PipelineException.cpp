#include "platform/dataprocessor/PipelineException.h"

namespace Exceptions {

PipelineException::PipelineException(const std::string& message) : std::runtime_error(message) {}

PipelineException::~PipelineException() = default;

PipelineException* PipelineException::Clone() const { return new PipelineException(*this); }

}  // namespace Exceptions
