#pragma once

#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorSerialization {

// A JSON text that does not have the expected shape. Code 108
// (QorDeserializationError); the first line of the message is the check that
// failed, e.g. "jsonValue.IsUint()".
class DeserializationException : public QorMisc::QorException {
 public:
  explicit DeserializationException(const std::string& checkText);
};

}  // namespace QorSerialization
