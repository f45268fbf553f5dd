#include "platform/dataprocessor/detail/Crc32c.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace DataProcessorDetail {

namespace {

// 0x1EDC6F41 bit-reversed: the register shifts right, lowest bit first.
constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;

// Slices[k][n]: the register change of byte n followed by k zero bytes, so
// that eight bytes fold in with eight independent lookups.
struct Crc32cSlices {
  uint32_t Table[8][256] = {};
};

constexpr Crc32cSlices MakeCrc32cSlices() {
  Crc32cSlices slices;
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t crc = n;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrc32cPolynomial & (0u - (crc & 1u)));
    slices.Table[0][n] = crc;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      const uint32_t previous = slices.Table[k - 1][n];
      slices.Table[k][n] = (previous >> 8) ^ slices.Table[0][previous & 0xFF];
    }
  }
  return slices;
}

constexpr Crc32cSlices kCrc32cSlices = MakeCrc32cSlices();

inline uint64_t Crc32cLoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Folds eight bytes, read as a little-endian word, into the register.
constexpr uint32_t Crc32cFoldWord(uint32_t crc, uint64_t word) {
  const auto& t = kCrc32cSlices.Table;
  word ^= crc;
  return t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
         t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
}

// The stream lengths of the interleaved hardware path: three streams of
// kCrc32cLong bytes while that much is left, then of kCrc32cShort.
constexpr size_t kCrc32cLong = 8192;
constexpr size_t kCrc32cShort = 256;

// Shift[k][n]: the register that byte k of a register holding n becomes after
// the given number of zero bytes. Appending zeros is linear over GF(2), so a
// whole register shifts with four lookups; this joins the streams' CRCs.
struct Crc32cShift {
  uint32_t Table[4][256] = {};
};

constexpr Crc32cShift MakeCrc32cShift(size_t zeroBytes) {
  uint32_t basis[32] = {};
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t crc = uint32_t{1} << bit;
    for (size_t done = 0; done < zeroBytes; done += 8) crc = Crc32cFoldWord(crc, 0);
    basis[bit] = crc;
  }
  Crc32cShift shift;
  for (int k = 0; k < 4; ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t value = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((n >> bit) & 1u) value ^= basis[8 * k + bit];
      }
      shift.Table[k][n] = value;
    }
  }
  return shift;
}

static_assert(kCrc32cLong % 8 == 0 && kCrc32cShort % 8 == 0, "the shift tables step by words");
constexpr Crc32cShift kCrc32cLongShift = MakeCrc32cShift(kCrc32cLong);
constexpr Crc32cShift kCrc32cShortShift = MakeCrc32cShift(kCrc32cShort);

inline uint32_t Crc32cShiftRegister(const Crc32cShift& shift, uint32_t crc) {
  return shift.Table[0][crc & 0xFF] ^ shift.Table[1][(crc >> 8) & 0xFF] ^ shift.Table[2][(crc >> 16) & 0xFF] ^
         shift.Table[3][crc >> 24];
}

#if defined(__x86_64__)

// Three streams of `stream` bytes each, from `bytes`, joined into the
// register: the instruction's latency is three cycles and its throughput one,
// so three independent chains keep it busy.
__attribute__((target("sse4.2"))) inline uint64_t Crc32cThreeStreams(uint64_t crc, const uint8_t* bytes, size_t stream,
                                                                     const Crc32cShift& shift) {
  uint64_t second = 0;
  uint64_t third = 0;
  for (size_t i = 0; i < stream; i += 8) {
    crc = _mm_crc32_u64(crc, Crc32cLoadWord(bytes + i));
    second = _mm_crc32_u64(second, Crc32cLoadWord(bytes + stream + i));
    third = _mm_crc32_u64(third, Crc32cLoadWord(bytes + 2 * stream + i));
  }
  crc = Crc32cShiftRegister(shift, static_cast<uint32_t>(crc)) ^ static_cast<uint32_t>(second);
  return Crc32cShiftRegister(shift, static_cast<uint32_t>(crc)) ^ static_cast<uint32_t>(third);
}

__attribute__((target("sse4.2"))) uint32_t Crc32cHardwareRegister(uint32_t register32, const uint8_t* bytes,
                                                                  size_t size) {
  // Word loads from an aligned address never straddle a cache line.
  while (size > 0 && (reinterpret_cast<uintptr_t>(bytes) & 7) != 0) {
    register32 = _mm_crc32_u8(register32, *bytes++);
    --size;
  }
  uint64_t crc = register32;
  for (; size >= 3 * kCrc32cLong; bytes += 3 * kCrc32cLong, size -= 3 * kCrc32cLong) {
    crc = Crc32cThreeStreams(crc, bytes, kCrc32cLong, kCrc32cLongShift);
  }
  for (; size >= 3 * kCrc32cShort; bytes += 3 * kCrc32cShort, size -= 3 * kCrc32cShort) {
    crc = Crc32cThreeStreams(crc, bytes, kCrc32cShort, kCrc32cShortShift);
  }
  for (; size >= 8; bytes += 8, size -= 8) crc = _mm_crc32_u64(crc, Crc32cLoadWord(bytes));
  register32 = static_cast<uint32_t>(crc);
  for (; size > 0; --size) register32 = _mm_crc32_u8(register32, *bytes++);
  return register32;
}

#endif

}  // namespace

bool HasHardwareCrc32c() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

uint32_t Crc32cHardware(const void* data, size_t size) {
#if defined(__x86_64__)
  return ~Crc32cHardwareRegister(0xFFFFFFFFu, static_cast<const uint8_t*>(data), size);
#else
  return Crc32cPortable(data, size);
#endif
}

uint32_t Crc32cPortable(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  const auto step = [&crc](uint8_t byte) { crc = (crc >> 8) ^ kCrc32cSlices.Table[0][(crc ^ byte) & 0xFF]; };
  if constexpr (std::endian::native == std::endian::little) {
    while (size > 0 && (reinterpret_cast<uintptr_t>(bytes) & 7) != 0) {
      step(*bytes++);
      --size;
    }
    for (; size >= 8; bytes += 8, size -= 8) crc = Crc32cFoldWord(crc, Crc32cLoadWord(bytes));
  }
  for (; size > 0; --size) step(*bytes++);
  return ~crc;
}

uint32_t Crc32c(const void* data, size_t size) {
  static const bool hardware = HasHardwareCrc32c();
  return hardware ? Crc32cHardware(data, size) : Crc32cPortable(data, size);
}

}  // namespace DataProcessorDetail
