#include "server/foundation/util/SyncPoint.h"

#include "server/foundation/errors/Assert.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace QorMisc {

namespace {

struct SyncPointState {
  uint64_t hits = 0;
  bool holding = false;
  // Counts releases, so that a thread held before a release goes even when
  // the point holds again before it wakes.
  uint64_t releases = 0;
  std::shared_ptr<const std::function<void()>> callback;
};

struct SyncPointRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  // std::less<> finds a point by the name's view: a hit allocates nothing.
  std::map<std::string, SyncPointState, std::less<>> points;
  // Counts resets, for the same reason.
  uint64_t resets = 0;
};

// Never destroyed: a thread may pass a point while the process exits.
SyncPointRegistry& Registry() {
  static auto* registry = new SyncPointRegistry();
  return *registry;
}

}  // namespace

void SyncPoint::Reach(const char* name) {
  auto& registry = Registry();
  const std::string_view key(name);
  std::shared_ptr<const std::function<void()>> callback;
  // The thread counts as held from the moment its hit is counted: a test that
  // sees the hit, releases and holds again before the thread gets back to the
  // lock must still let it go.
  uint64_t releases = 0;
  uint64_t resets = 0;
  {
    std::lock_guard lock(registry.mutex);
    auto point = registry.points.find(key);
    if (point == registry.points.end()) return;
    ++point->second.hits;
    callback = point->second.callback;
    releases = point->second.releases;
    resets = registry.resets;
    registry.changed.notify_all();
  }
  if (callback) (*callback)();
  std::unique_lock lock(registry.mutex);
  auto point = registry.points.find(key);
  if (point == registry.points.end() || !point->second.holding) return;
  registry.changed.wait(lock, [&] {
    if (registry.resets != resets) return true;
    auto now = registry.points.find(key);
    return now == registry.points.end() || now->second.releases != releases;
  });
}

void SyncPoint::Arm(const std::string& name) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.points.try_emplace(name);
  armedPoints_.store(static_cast<uint32_t>(registry.points.size()));
}

uint64_t SyncPoint::Hits(const std::string& name) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto point = registry.points.find(name);
  return point == registry.points.end() ? 0 : point->second.hits;
}

bool SyncPoint::WaitUntilReached(const std::string& name, uint64_t count, std::chrono::milliseconds patience) {
  auto& registry = Registry();
  std::unique_lock lock(registry.mutex);
  QOR_ASSERT(registry.points.count(name) == 1 && "a sync point must be armed before it is waited for");
  return registry.changed.wait_for(lock, patience, [&] {
    auto point = registry.points.find(name);
    return point != registry.points.end() && point->second.hits >= count;
  });
}

void SyncPoint::Hold(const std::string& name) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.points[name].holding = true;
  armedPoints_.store(static_cast<uint32_t>(registry.points.size()));
}

void SyncPoint::Release(const std::string& name) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto point = registry.points.find(name);
  if (point == registry.points.end()) return;
  point->second.holding = false;
  ++point->second.releases;
  registry.changed.notify_all();
}

void SyncPoint::SetCallback(const std::string& name, std::function<void()> callback) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.points[name].callback =
      callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
  armedPoints_.store(static_cast<uint32_t>(registry.points.size()));
}

void SyncPoint::Reset() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.points.clear();
  ++registry.resets;
  armedPoints_.store(0);
  registry.changed.notify_all();
}

}  // namespace QorMisc
