#pragma once
// MD5 of several messages of one length at once, one message per SIMD lane:
// MD5 of a single message is a serial chain, but the dedupe keys of a run of
// records are independent, so 8 (AVX2) or 16 (AVX-512) of them advance
// together for about the price of one. The digests are the same as any other
// MD5's (RFC 1321), padding included.
//
// The instruction set is chosen when the object is made; the CPU is asked at
// run time, so the library runs on any x86-64 and callers keep a scalar MD5
// (Digests.h) for CPUs without either set and for runs shorter than is worth
// a pass through the lanes (see MinimumMessages).
//
// Thread safety: an object is immutable after construction; Hash may be
// called from any number of threads at once. Hash allocates nothing and
// never fails.

#include <cstddef>
#include <cstdint>

namespace DataProcessorDetail {

class Md5MultiBuffer {
 public:
  enum class Isa { kNone, kAvx2, kAvx512 };

  static constexpr size_t kMaxLanes = 16;

  // Whether this CPU (and this build) can run `isa`; kNone is always there.
  static bool CpuHas(Isa isa);
  // The widest instruction set this CPU has, kNone when it has neither.
  static Isa Best();

  // `isa` must be one CpuHas() accepts (checked: a set the CPU lacks gives
  // kNone instead, so that a wrong choice costs speed, not a crash).
  explicit Md5MultiBuffer(Isa isa = Best());

  Isa Selected() const { return isa_; }
  // How many messages one Hash call takes at most: 16, 8, or 0 for kNone.
  size_t Lanes() const;
  // Fewer messages than this are cheaper through the scalar MD5 one by one
  // (a pass costs the same however many lanes carry a message); 0 for kNone.
  size_t MinimumMessages() const;

  // Puts the MD5 of messages[i] (`size` bytes each) into digests[i] for
  // i < count. Requires 1 <= count <= Lanes(); the messages may start at
  // any address and may overlap or repeat; a message may be null only when
  // `size` is 0.
  void Hash(const uint8_t* const* messages, size_t count, size_t size, uint8_t (*digests)[16]) const;

 private:
  Isa isa_;
};

}  // namespace DataProcessorDetail
