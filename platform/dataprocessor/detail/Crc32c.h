#pragma once
// CRC-32C (Castagnoli; reflected, initial value and final xor 0xFFFFFFFF:
// "123456789" gives 0xE3069283), the checksum of stored record bytes. This is
// the one implementation in the tree: everything that checks or writes a
// stored record's checksum comes here.
//
// Crc32c takes the CPU's crc32 instruction when the processor has it (SSE4.2
// on x86-64, found at run time; three interleaved streams on large inputs,
// eight bytes per instruction) and otherwise a portable table-driven path
// (slicing by eight). Both give the same values for every input.
//
// Stateless and thread-safe; `data` may be null when `size` is 0.

#include <cstddef>
#include <cstdint>

namespace DataProcessorDetail {

uint32_t Crc32c(const void* data, size_t size);

// The two paths on their own, for the tests that hold them to each other.
// Crc32cHardware may only be called when HasHardwareCrc32c() is true.
bool HasHardwareCrc32c();
uint32_t Crc32cHardware(const void* data, size_t size);
uint32_t Crc32cPortable(const void* data, size_t size);

}  // namespace DataProcessorDetail
