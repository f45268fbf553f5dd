#pragma once
// The largest single heap allocation a test provokes, for tests that prove a
// buffer is not sized by untrusted bytes before they are checked, and how
// many allocations there were, for tests that prove a hot path allocates
// nothing per item. Needs the
// sanitized build: the sanitizer runtime's allocation hook sees every
// allocation of the process. Elsewhere Supported() is false and the test
// skips its check.
//
// The hook is installed at the first Start and never removed; allocations of
// every thread count between Start and Stop. One measurement at a time.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for the sanitizer's allocation hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace QorTest {

class LargestAllocation {
 public:
  static constexpr bool Supported() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  // Returns false when allocations cannot be watched.
  static bool Start() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    if (!installed) return false;
    largest_ = 0;
    count_ = 0;
    watching_ = true;
    return true;
#else
    return false;
#endif
  }

  // The largest allocation since Start, in bytes.
  static size_t Stop() {
    watching_ = false;
    return largest_.load();
  }

  // How many allocations there were between the last Start and Stop.
  static size_t Count() { return count_.load(); }

 private:
  static void OnMalloc(const volatile void*, size_t size) {
    if (!watching_.load(std::memory_order_relaxed)) return;
    count_.fetch_add(1, std::memory_order_relaxed);
    size_t seen = largest_.load(std::memory_order_relaxed);
    while (size > seen && !largest_.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  static void OnFree(const volatile void*) {}

  static inline std::atomic<bool> watching_{false};
  static inline std::atomic<size_t> largest_{0};
  static inline std::atomic<size_t> count_{0};
};

}  // namespace QorTest
