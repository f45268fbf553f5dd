#include "server/config/DeserializationException.h"

namespace QorSerialization {

DeserializationException::DeserializationException(const std::string& checkText)
    : QorMisc::QorException(QorDataStructs::QorDeserializationError, checkText) {}

}  // namespace QorSerialization
