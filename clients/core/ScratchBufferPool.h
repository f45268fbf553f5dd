#pragma once
// Byte buffers for the record pipelines' processed and stored data, kept
// between batches: a batch of 64 records of 64 KiB needs 4 MiB, and a fresh
// buffer of that size costs a zero fill or a page fault per 4 KiB every time.
// A buffer is handed out uninitialised (its bytes are whatever an earlier
// batch left) and comes back to the pool when its holder lets it go.
//
// A buffer of 2 MiB or more is made in whole huge pages (2 MiB aligned, its
// capacity rounded up to whole 2 MiB, transparent huge pages asked for):
// its first use then faults in one page per 2 MiB instead of one per 4 KiB,
// which at the start of a run (every in-flight batch filling a fresh buffer
// at once) costs more than the copying itself; and the rounding lets a buffer
// serve the slightly larger batches that follow.
//
// The pool keeps at most `keptBytes` of idle buffers (a returning buffer that
// would exceed it is freed), so a host that once wrote a huge batch does not
// pin that memory for good.
//
// Thread safety: Take, Clear and KeptBytes from any thread; a Buffer belongs
// to one holder. The pool must outlive its buffers (the core client's lives
// as long as the process). Take throws std::bad_alloc when memory runs out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCoreClient {

class ScratchBufferPool {
 public:
  static constexpr size_t kDefaultKeptBytes = size_t{256} << 20;

  static constexpr size_t kHugePageBytes = size_t{2} << 20;

  // Frees what Allocate made.
  struct FreeBytes {
    void operator()(uint8_t* bytes) const noexcept;
  };
  using Bytes = std::unique_ptr<uint8_t[], FreeBytes>;

  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    uint8_t* Data() const { return bytes_.get(); }
    size_t Capacity() const { return capacity_; }

   private:
    friend class ScratchBufferPool;
    Buffer(ScratchBufferPool* pool, Bytes bytes, size_t capacity)
        : pool_(pool), bytes_(std::move(bytes)), capacity_(capacity) {}
    void Release() noexcept;

    ScratchBufferPool* pool_ = nullptr;
    Bytes bytes_;
    size_t capacity_ = 0;
  };

  explicit ScratchBufferPool(size_t keptBytes = kDefaultKeptBytes) : keptLimit_(keptBytes) {}
  ScratchBufferPool(const ScratchBufferPool&) = delete;
  ScratchBufferPool& operator=(const ScratchBufferPool&) = delete;

  // A buffer of at least `bytes` bytes (a kept one when one is large enough,
  // else a new one of that size, rounded up as above); `bytes` 0 gives an
  // empty buffer.
  Buffer Take(size_t bytes);

  // Frees every idle buffer.
  void Clear();

  // The bytes of the idle buffers kept.
  size_t KeptBytes() const;

 private:
  struct Idle {
    Bytes Memory;
    size_t Capacity = 0;
  };

  // New memory for `capacity` bytes (already rounded); throws std::bad_alloc.
  static Bytes Allocate(size_t capacity);
  void Return(Bytes bytes, size_t capacity) noexcept;

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  size_t kept_ = 0;
  const size_t keptLimit_;
};

}  // namespace QorCoreClient
