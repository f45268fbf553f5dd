#pragma once
// Random (version 4) uuids, each drawn from the kernel's randomness
// (getrandom) through Boost's pure generator, which keeps no generator state
// of its own: no seed to guess, nothing to share between threads or to
// repeat in a forked child. Any thread. Throws std::system_error naming
// "getrandom" with its errno when the kernel gives no randomness.

#include <boost/uuid/uuid.hpp>

namespace QorMisc {

boost::uuids::uuid NewRandomUuid();

}  // namespace QorMisc
