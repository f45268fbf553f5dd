#include "server/foundation/util/Crc16.h"

#include <boost/crc.hpp>

#include <type_traits>

namespace QorMisc {

// Boost names two different 16-bit CRCs after XMODEM: crc_xmodem_t is the one
// above, crc_xmodem_type a reflected variant over 0x8408 that gives other values.
static_assert(std::is_same_v<boost::crc_xmodem_t, boost::crc_optimal<16, 0x1021, 0, 0, false, false>>);

uint16_t Crc16Xmodem(const void* data, uint64_t length) {
  boost::crc_xmodem_t crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

}  // namespace QorMisc
