#include "server/config/DeserializationException.h"

namespace QorSerialization {

DeserializationException::DeserializationException(const std::string& checkText)
    : QorMisc::QorException(QorDataStructs::QorDeserializationError, checkText) {}

std::unique_ptr<QorMisc::QorException> DeserializationException::Clone() const {
  return std::make_unique<DeserializationException>(*this);
}

}  // namespace QorSerialization
