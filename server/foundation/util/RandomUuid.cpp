#include "server/foundation/util/RandomUuid.h"

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>

#include <system_error>

namespace QorMisc {

boost::uuids::uuid NewRandomUuid() {
  // random_generator_pure asks the operating system for every uuid. (Plain
  // random_generator is the same type only unless BOOST_UUID_RANDOM_GENERATOR_COMPAT
  // makes it a Mersenne twister seeded once.)
  try {
    return boost::uuids::random_generator_pure()();
  } catch (const boost::uuids::entropy_error& e) {
    // Callers know the failure as the system error it is.
    throw std::system_error(static_cast<int>(e.errcode()), std::system_category(), "getrandom");
  }
}

}  // namespace QorMisc
