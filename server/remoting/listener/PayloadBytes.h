#pragma once
// The byte vector a socket receives request payloads into. Growing it does
// not zero the new bytes: every byte is overwritten by the receive before
// anything reads it, and a payload may be hundreds of MiB.
//
// Thread safety: a plain vector; one thread at a time.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace QorRemoteServer::Remoting {

// std::allocator whose value-less construct default-initialises, so that
// resize leaves trivial elements as they were allocated.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

using PayloadBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace QorRemoteServer::Remoting
