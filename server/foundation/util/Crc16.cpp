#include "server/foundation/util/Crc16.h"

#include <array>

namespace QorMisc {

namespace {

// Entry i is the CRC of the single byte i.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr auto kTable = MakeTable();
static_assert(kTable[0] == 0x0000 && kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[3] == 0x3063);

}  // namespace

uint16_t Crc16Xmodem(const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint16_t crc = 0;
  for (uint64_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  }
  return crc;
}

}  // namespace QorMisc
