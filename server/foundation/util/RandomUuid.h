#pragma once
// Random (version 4) uuids from the kernel's randomness (getrandom). Any
// thread. Throws std::system_error naming "getrandom" with its errno when the
// kernel gives no randomness.

#include <boost/uuid/uuid.hpp>

namespace QorMisc {

boost::uuids::uuid NewRandomUuid();

}  // namespace QorMisc
