#pragma once
// The byte vector a socket receives request payloads into.
//
// Growing it does not zero the new bytes: every byte is overwritten by the
// receive before anything reads it, and a payload may be hundreds of MiB.
//
// Large payloads (above LargePayloadBytes) live in memory mapped for them
// alone and unmapped when the vector lets go of it. Between requests a socket
// keeps a buffer of at most KeptPayloadBytes uncounted; a larger one either
// goes, or (above LargePayloadBytes) stays counted against the listener's
// memory budget until the socket's next large request or until memory is
// short (see RemoteServer).
// The mapping asks for huge pages, so that a fresh 16 MiB payload costs a few
// page faults instead of thousands; pages become memory only as the payload's
// bytes arrive, whatever size the peer declared.
//
// Errors: std::bad_alloc when memory cannot be had.
// Thread safety: a plain vector; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace QorRemoteServer::Remoting {

inline constexpr size_t LargePayloadBytes = 1024 * 1024;
inline constexpr size_t KeptPayloadBytes = 64 * 1024;

// Maps `bytes` (more than LargePayloadBytes) of private memory; bad_alloc on
// failure.
void* MapPayloadMemory(size_t bytes);
// Unmaps what MapPayloadMemory(bytes) returned.
void UnmapPayloadMemory(void* memory, size_t bytes) noexcept;

// Default-initialising allocator: resize leaves trivial elements as they were
// allocated. Large blocks are mapped, small ones come from the heap.
template <typename T>
class PayloadAllocator {
 public:
  using value_type = T;

  PayloadAllocator() noexcept = default;
  template <typename U>
  PayloadAllocator(const PayloadAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = count * sizeof(T);
    if (bytes > LargePayloadBytes) return static_cast<T*>(MapPayloadMemory(bytes));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* memory, size_t count) noexcept {
    const size_t bytes = count * sizeof(T);
    if (bytes > LargePayloadBytes) {
      UnmapPayloadMemory(memory, bytes);
    } else {
      std::allocator<T>().deallocate(memory, count);
    }
  }

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const PayloadAllocator<U>&) const noexcept {
    return true;
  }
};

using PayloadBytes = std::vector<uint8_t, PayloadAllocator<uint8_t>>;

// Empties `payload`, and frees it when it holds more than KeptPayloadBytes.
inline void ReleaseLargePayload(PayloadBytes& payload) noexcept {
  if (payload.capacity() > KeptPayloadBytes) {
    PayloadBytes().swap(payload);
  } else {
    payload.clear();
  }
}

}  // namespace QorRemoteServer::Remoting
