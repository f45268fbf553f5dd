#pragma once
// The host's log callback: the core client has no log of its own and hands
// its few lines to the host. {level mask, callback, context} is replaced as
// one piece, so a line never goes to one callback with another's mask or
// context; a line being written while the triple is replaced goes to the old
// one.
//
// Thread safety: Set and Log from any thread at once; the callback is called
// on the logging thread, possibly on several threads at once.

#include "qor/ICoreClient.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace QorCoreClient {

class HostLog {
 public:
  // A null callback turns logging off.
  void Set(uint32_t levelMask, QorHostLogCallback callback, void* context);

  // Calls the callback with the text `build()` returns when a callback is set
  // and `level` has a bit in its mask; otherwise the text is not built.
  // Never throws: a line is written from the middle of record operations
  // (after a match raised references, before a write's results reach the
  // host), so a callback that throws, or a text that cannot be built, costs
  // that line and nothing else.
  template <typename Builder>
  void Log(uint32_t level, Builder&& build) const noexcept {
    const auto target = target_.load();
    if (target == nullptr || (level & target->LevelMask) == 0) return;
    try {
      const std::string text = build();
      target->Callback(target->Context, level, text.c_str());
    } catch (...) {
    }
  }

 private:
  struct Target {
    uint32_t LevelMask;
    QorHostLogCallback Callback;
    void* Context;
  };
  std::atomic<std::shared_ptr<const Target>> target_;
};

}  // namespace QorCoreClient
