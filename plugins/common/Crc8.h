#pragma once
// The 8-bit check value in front of every datastore name: CRC-8 with the
// polynomial 0x25 (x^8 + x^5 + x^2 + 1), initial value 0, most significant bit
// first, no reflection, no final XOR. "123456789" gives 131 (0x83). Part of
// the datastore name format, so it never changes.

#include <cstddef>
#include <cstdint>

namespace QorMisc {

// 0 for length 0. Thread-safe.
uint8_t Crc8(const uint8_t* bytes, size_t length);

}  // namespace QorMisc
