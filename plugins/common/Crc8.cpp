/*
 * Computes the check value byte by byte with a table built at compile time: each lookup does the
 * work of eight single-bit steps.
 */
#include "plugins/common/Crc8.h"

#include <array>

namespace QorMisc {

namespace {

constexpr uint8_t Polynomial = 0x25;

// T[i] is the CRC of the single byte i.
constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto value = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit shifted out stands for x^8, so the polynomial is XORed in when it was set:
      // 0x80 becomes 0x25.
      value = (value & 0x80) != 0 ? static_cast<uint8_t>((value << 1) ^ Polynomial) : static_cast<uint8_t>(value << 1);
    }
    table[static_cast<size_t>(i)] = value;
  }
  return table;
}

constexpr std::array<uint8_t, 256> Table = MakeTable();

}  // namespace

uint8_t Crc8(const uint8_t* bytes, size_t length) {
  uint8_t value = 0;
  for (size_t i = 0; i < length; ++i) value = Table[value ^ bytes[i]];
  return value;
}

}  // namespace QorMisc
