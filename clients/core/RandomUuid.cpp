/*
 * Fills a uuid from the kernel's random source, then overwrites its version and variant bits.
 */
#include "clients/core/RandomUuid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace QorCoreClient {

QorDataStructs::Uuid MakeRandomUuid() {
  QorDataStructs::Uuid uuid{};
  size_t filled = 0;
  while (filled < uuid.Bytes.size()) {
    const ssize_t got = ::getrandom(uuid.Bytes.data() + filled, uuid.Bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // filled.
    filled += static_cast<size_t>(got);
  }
  // Keeps the low four bits: 0xAB becomes 0x4B.
  uuid.Bytes[6] = static_cast<uint8_t>((uuid.Bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.Bytes[8] = static_cast<uint8_t>((uuid.Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace QorCoreClient
