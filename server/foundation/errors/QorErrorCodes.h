#pragma once
// The names of the error codes, for logs and messages; the codes themselves
// are part of the public API (include/qor/QorErrorCodes.h).

#include "qor/QorErrorCodes.h"

#include <cstdint>
#include <ostream>

namespace QorDataStructs {

// The enumerator's name for 0..124, null for any other value.
const char* ErrorCodeToString(uint64_t code);

// "Name(n)", or "<cannot convert to string, invalid error code integer value>(n)".
std::ostream& operator<<(std::ostream& out, QorErrorCodes code);

}  // namespace QorDataStructs
