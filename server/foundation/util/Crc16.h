#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR, most significant bit first. The Redis cluster client places keys with
// it and the cloud plug-in's active-datastore metadata files carry it in their
// header, so its values must never change ("123456789" gives 0x31C3).

#include <cstdint>

namespace QorMisc {

// A length of 0 gives 0. Pure; safe from any thread.
uint16_t Crc16Xmodem(const void* data, uint64_t length);

}  // namespace QorMisc

using QorMisc::Crc16Xmodem;
