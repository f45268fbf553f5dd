#include "platform/crash/CrashPoints.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr size_t SlotCount = QorMaxCrashPoint + 2;  // last slot: overflow
constexpr size_t CrashRecordSize = 1029;

std::array<std::atomic<uint64_t>, SlotCount> g_hits{};
// Hit number at which each point fires; 0 = unarmed.
std::array<std::atomic<uint64_t>, SlotCount> g_armedAt{};
std::atomic<bool> g_anyArmed{false};
std::once_flag g_envOnce;

std::mutex g_mutex;
std::array<unsigned char, CrashRecordSize> g_record{};
void (*g_callback)() = nullptr;
std::terminate_handler g_previousTerminate = nullptr;

size_t Slot(uint32_t n) { return n <= QorMaxCrashPoint ? n : SlotCount - 1; }

// A decimal number filling the whole text; empty texts and overflow refused.
bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "<n>" or "<n>:<hit>". Anything else arms nothing: a mistyped item must not
// turn into crash point 0 or into some other point than the one meant.
bool ParseItem(std::string_view item, uint64_t& point, uint64_t& hit) {
  const size_t colon = item.find(':');
  if (colon == std::string_view::npos) {
    hit = 1;
    return ParseNumber(item, point);
  }
  return ParseNumber(item.substr(0, colon), point) && ParseNumber(item.substr(colon + 1), hit);
}

void ParseEnvironment() {
  for (auto& a : g_armedAt) a.store(0, std::memory_order_relaxed);
  bool any = false;
  const char* spec = std::getenv("QOR_CRASH_POINT");
  if (spec != nullptr) {
    std::string text(spec);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      uint64_t point = 0;
      uint64_t hit = 1;
      if (ParseItem(std::string_view(text).substr(start, end - start), point, hit) && point <= QorMaxCrashPoint &&
          hit > 0) {
        g_armedAt[point].store(hit, std::memory_order_relaxed);
        any = true;
      }
      start = end + 1;
    }
  }
  g_anyArmed.store(any, std::memory_order_release);
}

void OnTerminate() {
  // A callback that itself ends in std::terminate (tearing the log down at a
  // crash may throw out of a destructor) brings this thread back here. It
  // must not run again and again until the stack runs out; the handler
  // before still reports what escaped. A third entry means that handler
  // came back too.
  thread_local int entries = 0;
  if (++entries > 2) std::abort();
  void (*callback)() = nullptr;
  std::terminate_handler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    callback = g_callback;
    previous = g_previousTerminate;
  }
  if (callback != nullptr && entries == 1) callback();
  // The handler that was there before (the runtime's own names the exception
  // and its message) still has its say: the callback only flushes logs, and
  // without that report nobody learns what escaped.
  if (previous != nullptr && previous != &OnTerminate) previous();
  std::abort();
}

}  // namespace

void InitializeCrashPoints(const void* crashPointsConfiguration) {
  std::call_once(g_envOnce, ParseEnvironment);
  std::lock_guard lock(g_mutex);
  if (crashPointsConfiguration != nullptr) {
    std::memcpy(g_record.data(), crashPointsConfiguration, CrashRecordSize);
  }
}

void RegisterUnhandledExceptionCallback(void (*callback)()) {
  std::lock_guard lock(g_mutex);
  g_callback = callback;
  if (callback != nullptr && g_previousTerminate == nullptr) {
    g_previousTerminate = std::set_terminate(OnTerminate);
  }
}

void FinalizeCrashPoints() {
  std::lock_guard lock(g_mutex);
  g_record.fill(0);
  g_callback = nullptr;
  if (g_previousTerminate != nullptr) {
    std::set_terminate(g_previousTerminate);
    g_previousTerminate = nullptr;
  }
}

void TriggerCrashPoint(uint32_t n) {
  std::call_once(g_envOnce, ParseEnvironment);
  const size_t slot = Slot(n);
  const uint64_t hit = g_hits[slot].fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_anyArmed.load(std::memory_order_acquire) || slot == SlotCount - 1) return;
  if (g_armedAt[slot].load(std::memory_order_relaxed) == hit) {
    _exit(QorCrashPointExitCode);
  }
}

uint64_t GetCrashPointHitCount(uint32_t n) {
  return g_hits[Slot(n)].load(std::memory_order_relaxed);
}

void ReloadCrashPointsFromEnvironment() {
  std::call_once(g_envOnce, [] {});
  ParseEnvironment();
}
