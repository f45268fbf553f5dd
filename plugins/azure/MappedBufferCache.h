#pragma once
// Address space that active datastores' data buffers gave back, kept for the
// next buffer of the same length: a buffer filled again on pages it had
// before takes no page fault and no page zeroing, which on a busy host cost
// more than the copy of the bytes itself.
//
// A mapping handed in has the part that was used marked free for the kernel
// (MADV_FREE): the kernel takes those pages back when memory runs short, and
// a page it has not taken is written again without a fault. A page taken back
// reads as zero, so the bytes a mapping held before are never relied on: a
// buffer reads only what it appended since it took the mapping. At most
// `maxIdleBytes` of mappings are kept; one that would pass that is unmapped
// at once.
//
// Errors: none; the calls do not throw. Thread safety: every call may run on
// any thread; the lock is never held across a system call.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QorAzure {

class MappedBufferCache {
 public:
  // The process-wide cache the data buffers use: 512 MiB at most.
  static MappedBufferCache& Process();

  explicit MappedBufferCache(uint64_t maxIdleBytes) noexcept : maxIdleBytes_(maxIdleBytes) {}
  // Unmaps what is kept.
  ~MappedBufferCache();
  MappedBufferCache(const MappedBufferCache&) = delete;
  MappedBufferCache& operator=(const MappedBufferCache&) = delete;

  // A kept mapping of exactly `length` bytes, now the caller's, or null.
  uint8_t* Take(uint64_t length) noexcept;
  // Takes over the mapping [data, data + length), of which the first `used`
  // bytes were written. `data` and `length` are multiples of the page size.
  void Give(uint8_t* data, uint64_t length, uint64_t used) noexcept;

  uint64_t IdleBytes() const;

 private:
  struct Idle {
    uint8_t* Data;
    uint64_t Length;
  };

  const uint64_t maxIdleBytes_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  uint64_t idleBytes_ = 0;
};

}  // namespace QorAzure
