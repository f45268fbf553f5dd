/*
 * Computes the MD5 of up to 16 equally long messages in parallel, each message occupying one
 * 32-bit lane of the vector registers. Hash picks the AVX2 or AVX-512 block function by the
 * object's instruction set and hands it to Md5Lanes, which sets up one state column per lane, runs
 * the whole blocks straight from the messages, then runs the padded final blocks built by Md5Tail.
 * Both block functions transpose the input so that one vector holds the same word of every lane,
 * and expand the same round macro over whichever MD5V_ definitions are current. The common length
 * is what lets all lanes share one block count.
 */
#include "platform/dataprocessor/detail/Md5MultiBuffer.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector functions carry target attributes, so they compile without AVX flags for the whole
// build; they may only be called after CpuHas has confirmed the set.
#define QOR_MD5_MULTI_BUFFER_X86 1
#include <immintrin.h>
#else
// In such a build CpuHas refuses both vector sets, so objects end up as kNone with no lanes.
#define QOR_MD5_MULTI_BUFFER_X86 0
#endif

namespace DataProcessorDetail {

namespace {

constexpr size_t kMd5BlockSize = 64;
// The last bytes of every message, its padding and its bit length: one block,
// or two when fewer than 9 bytes are left in the last one.
constexpr size_t kMd5TailRoom = 2 * kMd5BlockSize;

constexpr uint32_t kMd5Initial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Lays out the final blocks of one message in `tail`; returns how many.
size_t Md5Tail(const uint8_t* message, size_t size, uint8_t (&tail)[kMd5TailRoom]) {
  // A size that is a multiple of 64 leaves nothing over, and the tail is then one block of padding
  // alone. The copy is skipped in that case, which also keeps a null message of size 0 away from
  // memcpy.
  const size_t left = size % kMd5BlockSize;
  // The 0x80 byte and the 8 length bytes need 9 bytes, so up to 55 bytes fit in one block. With
  // size 120, 56 are left and two blocks are used.
  const size_t blocks = left < kMd5BlockSize - 8 ? 1 : 2;
  if (left != 0) std::memcpy(tail, message + (size - left), left);
  tail[left] = 0x80;
  // Zeroes from after the 0x80 up to the length field: none for 55 bytes left, 63 for 56 bytes
  // left. Bytes past the last used block stay unwritten, as the caller processes only the returned
  // number of blocks.
  std::memset(tail + left + 1, 0, blocks * kMd5BlockSize - 8 - left - 1);
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  // The length goes in lowest byte first, as MD5 requires: 120 bytes are 960 bits, 0x3C0, stored
  // as C0 03 and six zeroes.
  for (size_t i = 0; i < 8; ++i) tail[blocks * kMd5BlockSize - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  return blocks;
}

// The 64 steps over one block, for whichever vector type the MD5V_ macros
// are defined for: MD5V_F/G/H/I the round functions, MD5V_ADD, MD5V_ROTL by a
// constant and MD5V_K a broadcast constant. a..d are the state, w[16] the
// block's words (word i of every lane in w[i]). Each step adds the constant
// and the word to `a` before the round function of b, c, d is ready, which
// keeps the chain from step to step short.
#define QOR_MD5_STEP(FN, a, b, c, d, word, k, s) \
  a = MD5V_ADD(b, MD5V_ROTL(MD5V_ADD(MD5V_ADD(a, MD5V_ADD(MD5V_K(k), word)), FN(b, c, d)), s))
// The roles of a, b, c, d rotate by one variable at each step, so no values are moved, and after
// 64 steps each is back in its own place. Word order differs by round: step i (from 0) takes word
// i, then 5i+1, 3i+5 and 7i, all modulo 16; the second step of the second round thus takes w[6].
// The state arguments must be plain variables, since they are assigned.
#define QOR_MD5_ROUNDS(a, b, c, d, w)                      \
  QOR_MD5_STEP(MD5V_F, a, b, c, d, w[0], 0xd76aa478, 7);   \
  QOR_MD5_STEP(MD5V_F, d, a, b, c, w[1], 0xe8c7b756, 12);  \
  QOR_MD5_STEP(MD5V_F, c, d, a, b, w[2], 0x242070db, 17);  \
  QOR_MD5_STEP(MD5V_F, b, c, d, a, w[3], 0xc1bdceee, 22);  \
  QOR_MD5_STEP(MD5V_F, a, b, c, d, w[4], 0xf57c0faf, 7);   \
  QOR_MD5_STEP(MD5V_F, d, a, b, c, w[5], 0x4787c62a, 12);  \
  QOR_MD5_STEP(MD5V_F, c, d, a, b, w[6], 0xa8304613, 17);  \
  QOR_MD5_STEP(MD5V_F, b, c, d, a, w[7], 0xfd469501, 22);  \
  QOR_MD5_STEP(MD5V_F, a, b, c, d, w[8], 0x698098d8, 7);   \
  QOR_MD5_STEP(MD5V_F, d, a, b, c, w[9], 0x8b44f7af, 12);  \
  QOR_MD5_STEP(MD5V_F, c, d, a, b, w[10], 0xffff5bb1, 17); \
  QOR_MD5_STEP(MD5V_F, b, c, d, a, w[11], 0x895cd7be, 22); \
  QOR_MD5_STEP(MD5V_F, a, b, c, d, w[12], 0x6b901122, 7);  \
  QOR_MD5_STEP(MD5V_F, d, a, b, c, w[13], 0xfd987193, 12); \
  QOR_MD5_STEP(MD5V_F, c, d, a, b, w[14], 0xa679438e, 17); \
  QOR_MD5_STEP(MD5V_F, b, c, d, a, w[15], 0x49b40821, 22); \
  QOR_MD5_STEP(MD5V_G, a, b, c, d, w[1], 0xf61e2562, 5);   \
  QOR_MD5_STEP(MD5V_G, d, a, b, c, w[6], 0xc040b340, 9);   \
  QOR_MD5_STEP(MD5V_G, c, d, a, b, w[11], 0x265e5a51, 14); \
  QOR_MD5_STEP(MD5V_G, b, c, d, a, w[0], 0xe9b6c7aa, 20);  \
  QOR_MD5_STEP(MD5V_G, a, b, c, d, w[5], 0xd62f105d, 5);   \
  QOR_MD5_STEP(MD5V_G, d, a, b, c, w[10], 0x02441453, 9);  \
  QOR_MD5_STEP(MD5V_G, c, d, a, b, w[15], 0xd8a1e681, 14); \
  QOR_MD5_STEP(MD5V_G, b, c, d, a, w[4], 0xe7d3fbc8, 20);  \
  QOR_MD5_STEP(MD5V_G, a, b, c, d, w[9], 0x21e1cde6, 5);   \
  QOR_MD5_STEP(MD5V_G, d, a, b, c, w[14], 0xc33707d6, 9);  \
  QOR_MD5_STEP(MD5V_G, c, d, a, b, w[3], 0xf4d50d87, 14);  \
  QOR_MD5_STEP(MD5V_G, b, c, d, a, w[8], 0x455a14ed, 20);  \
  QOR_MD5_STEP(MD5V_G, a, b, c, d, w[13], 0xa9e3e905, 5);  \
  QOR_MD5_STEP(MD5V_G, d, a, b, c, w[2], 0xfcefa3f8, 9);   \
  QOR_MD5_STEP(MD5V_G, c, d, a, b, w[7], 0x676f02d9, 14);  \
  QOR_MD5_STEP(MD5V_G, b, c, d, a, w[12], 0x8d2a4c8a, 20); \
  QOR_MD5_STEP(MD5V_H, a, b, c, d, w[5], 0xfffa3942, 4);   \
  QOR_MD5_STEP(MD5V_H, d, a, b, c, w[8], 0x8771f681, 11);  \
  QOR_MD5_STEP(MD5V_H, c, d, a, b, w[11], 0x6d9d6122, 16); \
  QOR_MD5_STEP(MD5V_H, b, c, d, a, w[14], 0xfde5380c, 23); \
  QOR_MD5_STEP(MD5V_H, a, b, c, d, w[1], 0xa4beea44, 4);   \
  QOR_MD5_STEP(MD5V_H, d, a, b, c, w[4], 0x4bdecfa9, 11);  \
  QOR_MD5_STEP(MD5V_H, c, d, a, b, w[7], 0xf6bb4b60, 16);  \
  QOR_MD5_STEP(MD5V_H, b, c, d, a, w[10], 0xbebfbc70, 23); \
  QOR_MD5_STEP(MD5V_H, a, b, c, d, w[13], 0x289b7ec6, 4);  \
  QOR_MD5_STEP(MD5V_H, d, a, b, c, w[0], 0xeaa127fa, 11);  \
  QOR_MD5_STEP(MD5V_H, c, d, a, b, w[3], 0xd4ef3085, 16);  \
  QOR_MD5_STEP(MD5V_H, b, c, d, a, w[6], 0x04881d05, 23);  \
  QOR_MD5_STEP(MD5V_H, a, b, c, d, w[9], 0xd9d4d039, 4);   \
  QOR_MD5_STEP(MD5V_H, d, a, b, c, w[12], 0xe6db99e5, 11); \
  QOR_MD5_STEP(MD5V_H, c, d, a, b, w[15], 0x1fa27cf8, 16); \
  QOR_MD5_STEP(MD5V_H, b, c, d, a, w[2], 0xc4ac5665, 23);  \
  QOR_MD5_STEP(MD5V_I, a, b, c, d, w[0], 0xf4292244, 6);   \
  QOR_MD5_STEP(MD5V_I, d, a, b, c, w[7], 0x432aff97, 10);  \
  QOR_MD5_STEP(MD5V_I, c, d, a, b, w[14], 0xab9423a7, 15); \
  QOR_MD5_STEP(MD5V_I, b, c, d, a, w[5], 0xfc93a039, 21);  \
  QOR_MD5_STEP(MD5V_I, a, b, c, d, w[12], 0x655b59c3, 6);  \
  QOR_MD5_STEP(MD5V_I, d, a, b, c, w[3], 0x8f0ccc92, 10);  \
  QOR_MD5_STEP(MD5V_I, c, d, a, b, w[10], 0xffeff47d, 15); \
  QOR_MD5_STEP(MD5V_I, b, c, d, a, w[1], 0x85845dd1, 21);  \
  QOR_MD5_STEP(MD5V_I, a, b, c, d, w[8], 0x6fa87e4f, 6);   \
  QOR_MD5_STEP(MD5V_I, d, a, b, c, w[15], 0xfe2ce6e0, 10); \
  QOR_MD5_STEP(MD5V_I, c, d, a, b, w[6], 0xa3014314, 15);  \
  QOR_MD5_STEP(MD5V_I, b, c, d, a, w[13], 0x4e0811a1, 21); \
  QOR_MD5_STEP(MD5V_I, a, b, c, d, w[4], 0xf7537e82, 6);   \
  QOR_MD5_STEP(MD5V_I, d, a, b, c, w[11], 0xbd3af235, 10); \
  QOR_MD5_STEP(MD5V_I, c, d, a, b, w[2], 0x2ad7d2bb, 15);  \
  QOR_MD5_STEP(MD5V_I, b, c, d, a, w[9], 0xeb86d391, 21)

#if QOR_MD5_MULTI_BUFFER_X86

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector that its unoptimised builds take for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// ---- AVX2: 8 lanes ----------------------------------------------------------

#define MD5V_ADD(x, y) _mm256_add_epi32(x, y)
// AVX2 has no rotate, so two shifts are combined. The shift amounts of MD5 lie between 4 and 23,
// so neither half shifts by 0 or 32.
#define MD5V_ROTL(x, s) _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
#define MD5V_K(k) _mm256_set1_epi32(static_cast<int>(k))
// F: d ^ (b & (c ^ d)); G: c ^ (d & (b ^ c)); H: b ^ c ^ d; I: c ^ (b | ~d).
#define MD5V_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
#define MD5V_G(b, c, d) _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)))
#define MD5V_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
// The exclusive or with all ones gives ~d, for which there is no instruction of its own.
#define MD5V_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))))

// Words 8*half .. 8*half+7 of one block of each of the 8 lanes, transposed so
// that w[i] holds word 8*half+i of every lane.
__attribute__((target("avx2"))) inline void Md5Avx2Transpose(const uint8_t* const (&lanes)[8], size_t offset,
                                                             __m256i* w) {
  __m256i r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[j] + offset));
  __m256i t[8];
  // Interleaves words of neighbouring lanes within each 128-bit half: t[0] holds words 0, 0, 1, 1
  // of lanes 0 and 1 low, and words 4, 4, 5, 5 high.
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  __m256i u[8];
  // Joins the pairs of four lanes: u[g + k] holds word k of lanes g..g+3 in its low half and word
  // k+4 in its high half.
  for (int g = 0; g < 8; g += 4) {
    u[g] = _mm256_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm256_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    // 0x20 takes the two low halves, giving word k of lanes 0..7; 0x31 below takes the two high
    // halves, giving word k+4.
    w[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    w[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// Advances 8 states by `blocks` blocks, reading the same offsets in every lane. The state rows are
// 16 wide, and only the first 8 columns are loaded and stored. With 0 blocks the state is written
// back unchanged and no lane pointer is read.
__attribute__((target("avx2"))) void Md5Avx2Blocks(const uint8_t* const (&lanes)[8], size_t blocks,
                                                   uint32_t (&state)[4][Md5MultiBuffer::kMaxLanes]) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[3]));
  for (size_t block = 0; block < blocks; ++block) {
    __m256i w[16];
    Md5Avx2Transpose(lanes, block * kMd5BlockSize, w);
    // A 256-bit load covers half a block, so the second half, words 8..15, needs a pass of its
    // own.
    Md5Avx2Transpose(lanes, block * kMd5BlockSize + 32, w + 8);
    // MD5 adds the state from before the block to the result of the rounds, so it has to be kept
    // before the macro overwrites a..d.
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
    QOR_MD5_ROUNDS(a, b, c, d, w);
    a = MD5V_ADD(a, a0);
    b = MD5V_ADD(b, b0);
    c = MD5V_ADD(c, c0);
    d = MD5V_ADD(d, d0);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[0]), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[1]), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[2]), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[3]), d);
}

#undef MD5V_ADD
#undef MD5V_ROTL
#undef MD5V_K
#undef MD5V_F
#undef MD5V_G
#undef MD5V_H
#undef MD5V_I

// ---- AVX-512: 16 lanes, rotates in one instruction (vprold) and each round
// function in one ternary-logic instruction --------------------------------

#define MD5V_ADD(x, y) _mm512_add_epi32(x, y)
#define MD5V_ROTL(x, s) _mm512_rol_epi32(x, s)
#define MD5V_K(k) _mm512_set1_epi32(static_cast<int>(k))
// Truth tables over (b, c, d) = (0xF0, 0xCC, 0xAA).
#define MD5V_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)
// F is "b selects c, else d", table 0xCA. G is "d selects b, else c", so the same table serves
// with the operands reordered.
#define MD5V_G(b, c, d) _mm512_ternarylogic_epi32(d, b, c, 0xCA)
#define MD5V_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)
// Worked out from the patterns: b | ~d is 0xF0 | 0x55 = 0xF5, and 0xCC ^ 0xF5 = 0x39.
#define MD5V_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)

// One block of each of the 16 lanes, transposed so that w[i] holds word i of
// every lane.
__attribute__((target("avx512f"))) inline void Md5Avx512Transpose(const uint8_t* const (&lanes)[16], size_t offset,
                                                                  __m512i* w) {
  __m512i r[16];
  for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(lanes[j] + offset);
  __m512i t[16];
  // The same interleaving as for AVX2, in four 128-bit chunks instead of two.
  for (int j = 0; j < 16; j += 2) {
    t[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
  }
  // u[4 * g + k]: within 128-bit chunk q, word 4q+k of lanes 4g..4g+3.
  __m512i u[16];
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    // The shuffles move whole 128-bit chunks. 0x44 keeps chunks 0 and 1 of both inputs, 0xEE
    // chunks 2 and 3, so v0 and v1 cover lanes 0..7, v2 and v3 lanes 8..15.
    const __m512i v0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
    // 0x88 picks the even positions and 0xDD the odd ones. For k = 1, w[1] collects chunk 0 of the
    // four lane groups, w[5] chunk 1, w[9] chunk 2 and w[13] chunk 3.
    w[k] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    w[4 + k] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    w[8 + k] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    w[12 + k] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

// The 16-lane counterpart of Md5Avx2Blocks: it uses the full width of each state row and loads a
// whole block of a lane at once.
__attribute__((target("avx512f"))) void Md5Avx512Blocks(const uint8_t* const (&lanes)[16], size_t blocks,
                                                        uint32_t (&state)[4][Md5MultiBuffer::kMaxLanes]) {
  __m512i a = _mm512_loadu_si512(state[0]);
  __m512i b = _mm512_loadu_si512(state[1]);
  __m512i c = _mm512_loadu_si512(state[2]);
  __m512i d = _mm512_loadu_si512(state[3]);
  for (size_t block = 0; block < blocks; ++block) {
    __m512i w[16];
    Md5Avx512Transpose(lanes, block * kMd5BlockSize, w);
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    QOR_MD5_ROUNDS(a, b, c, d, w);
    a = MD5V_ADD(a, a0);
    b = MD5V_ADD(b, b0);
    c = MD5V_ADD(c, c0);
    d = MD5V_ADD(d, d0);
  }
  _mm512_storeu_si512(state[0], a);
  _mm512_storeu_si512(state[1], b);
  _mm512_storeu_si512(state[2], c);
  _mm512_storeu_si512(state[3], d);
}

#undef MD5V_ADD
#undef MD5V_ROTL
#undef MD5V_K
#undef MD5V_F
#undef MD5V_G
#undef MD5V_H
#undef MD5V_I

// The lanes beyond `count` repeat message 0 (its bytes and its tail); their
// results are dropped.
template <size_t kLanes>
void Md5Lanes(void (*blocksOf)(const uint8_t* const (&)[kLanes], size_t, uint32_t (&)[4][Md5MultiBuffer::kMaxLanes]),
              const uint8_t* const* messages, size_t count, size_t size, uint8_t (*digests)[16]) {
  uint32_t state[4][Md5MultiBuffer::kMaxLanes];
  for (size_t i = 0; i < 4; ++i) {
    for (size_t lane = 0; lane < kLanes; ++lane) state[i][lane] = kMd5Initial[i];
  }
  const uint8_t* lanes[kLanes];
  // Every lane is read by the vector loads, so an unused one needs a readable pointer: with 5
  // messages in 8 lanes, lanes 5..7 point at message 0. This is why count must be at least 1.
  for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = messages[lane < count ? lane : 0];
  // Messages shorter than 64 bytes have no whole block here and go entirely through their tails.
  blocksOf(lanes, size / kMd5BlockSize, state);

  alignas(64) uint8_t tails[kLanes][kMd5TailRoom];
  size_t tailBlocks = 0;
  // Each call returns the same number, because it depends on the size alone; keeping the last one
  // is enough.
  for (size_t lane = 0; lane < count; ++lane) tailBlocks = Md5Tail(messages[lane], size, tails[lane]);
  for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = tails[lane < count ? lane : 0];
  // Continues from the state the whole blocks left, so the two passes must stay in this order.
  blocksOf(lanes, tailBlocks, state);

  for (size_t lane = 0; lane < count; ++lane) {
    // Gathers one column of the state. x86 stores words lowest byte first, which is MD5's digest
    // order, so no byte swap is needed.
    for (size_t i = 0; i < 4; ++i) std::memcpy(digests[lane] + 4 * i, &state[i][lane], 4);
  }
}

#pragma GCC diagnostic pop

#endif  // QOR_MD5_MULTI_BUFFER_X86

}  // namespace

bool Md5MultiBuffer::CpuHas(Isa isa) {
  switch (isa) {
    case Isa::kNone:
      return true;
#if QOR_MD5_MULTI_BUFFER_X86
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Isa::kAvx512:
      // The 16-lane code uses only instructions of the AVX-512 foundation set, so no other
      // extension is tested.
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

Md5MultiBuffer::Isa Md5MultiBuffer::Best() {
  // Asked once per process, widest set first; initialisation of a local static is thread-safe.
  static const Isa best = CpuHas(Isa::kAvx512) ? Isa::kAvx512 : CpuHas(Isa::kAvx2) ? Isa::kAvx2 : Isa::kNone;
  return best;
}

Md5MultiBuffer::Md5MultiBuffer(Isa isa) : isa_(CpuHas(isa) ? isa : Isa::kNone) {}

// Must agree with the lane counts Hash passes to Md5Lanes and stay within kMaxLanes, as callers
// size their arrays and groups by these.
size_t Md5MultiBuffer::Lanes() const {
  switch (isa_) {
    case Isa::kAvx512:
      return 16;
    case Isa::kAvx2:
      return 8;
    default:
      return 0;
  }
}

// Md5OfLanes compares this with the records left: of 19 records on AVX-512, 16 go first and the
// last 3 still share a pass, while of 18 the last 2 go one by one.
size_t Md5MultiBuffer::MinimumMessages() const {
  switch (isa_) {
    case Isa::kAvx512:
      return 3;
    case Isa::kAvx2:
      return 4;
    default:
      return 0;
  }
}

// With kNone nothing is written to digests, so callers have to check Lanes() first.
void Md5MultiBuffer::Hash(const uint8_t* const* messages, size_t count, size_t size, uint8_t (*digests)[16]) const {
#if QOR_MD5_MULTI_BUFFER_X86
  if (isa_ == Isa::kAvx512) return Md5Lanes<16>(Md5Avx512Blocks, messages, count, size, digests);
  if (isa_ == Isa::kAvx2) return Md5Lanes<8>(Md5Avx2Blocks, messages, count, size, digests);
#endif
  (void)messages;
  (void)count;
  (void)size;
  (void)digests;
}

}  // namespace DataProcessorDetail
