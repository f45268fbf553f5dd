#include "server/foundation/util/RandomUuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace QorMisc {

boost::uuids::uuid NewRandomUuid() {
  boost::uuids::uuid id{};
  size_t filled = 0;
  while (filled < sizeof(id.data)) {
    const ssize_t got = getrandom(id.data + filled, sizeof(id.data) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace QorMisc
