#include "server/foundation/stats/WriteSessionStatService.h"

#include <algorithm>
#include <cstdint>

namespace QorMisc {

namespace {

// The record as readers see it: the three table fields derived from the
// auxiliary table, whatever the record holds there. Called with the
// container's mutex held.
QorDataStructs::WriteSessionStats CopyForReading(const IWriteSessionStatService::WriteSessionStatsContainer& container) {
  QorDataStructs::WriteSessionStats copy = container.Stats;
  copy.TableEntryCount = container.AuxiliaryTable.size();
  copy.TableMinimum = 0;
  copy.TableMaximum = 0;
  if (!container.AuxiliaryTable.empty()) {
    const auto [smallest, largest] = std::minmax_element(
        container.AuxiliaryTable.begin(), container.AuxiliaryTable.end(),
        [](const auto& left, const auto& right) { return left.second < right.second; });
    copy.TableMinimum = smallest->second;
    copy.TableMaximum = largest->second;
  }
  return copy;
}

}  // namespace

std::shared_ptr<WriteSessionStatService::Entry> WriteSessionStatService::FindOrCreate(
    const boost::uuids::uuid& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& entry = sessions_[sessionId];
  if (!entry) {
    entry = std::make_shared<Entry>();
    // Not idle before its first update has run.
    entry->LastUseNanoseconds = clock_.NowNanoseconds();
  }
  return entry;
}

template <typename Body>
void WriteSessionStatService::Update(const boost::uuids::uuid& sessionId, Body&& body) {
  for (;;) {
    // The shared reference keeps the container alive even when a Take drops
    // the map's reference while the callable runs.
    const std::shared_ptr<Entry> entry = FindOrCreate(sessionId);
    std::lock_guard<std::mutex> lock(entry->Container.Mutex);
    if (entry->Taken) continue;
    entry->LastUseNanoseconds = clock_.NowNanoseconds();
    body(entry->Container);
    return;
  }
}

void WriteSessionStatService::UpdateWriteSessionStats(const boost::uuids::uuid& sessionId, StatsUpdate update) {
  if (!update) throw std::bad_function_call();
  if (sessionId.is_nil()) {
    QorDataStructs::WriteSessionStats scratch;
    update(scratch);
    return;
  }
  Update(sessionId, [&update](WriteSessionStatsContainer& container) { update(container.Stats); });
}

void WriteSessionStatService::UpdateWriteSessionStatsContainer(const boost::uuids::uuid& sessionId,
                                                               ContainerUpdate update) {
  if (!update) throw std::bad_function_call();
  if (sessionId.is_nil()) {
    WriteSessionStatsContainer scratch;
    std::lock_guard<std::mutex> lock(scratch.Mutex);
    update(scratch);
    return;
  }
  Update(sessionId, [&update](WriteSessionStatsContainer& container) { update(container); });
}

QorDataStructs::WriteSessionStats WriteSessionStatService::Read(const boost::uuids::uuid& sessionId, bool take) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return QorDataStructs::WriteSessionStats{};
    entry = found->second;
    if (take) sessions_.erase(found);
  }
  std::lock_guard<std::mutex> lock(entry->Container.Mutex);
  if (take) entry->Taken = true;
  entry->LastUseNanoseconds = clock_.NowNanoseconds();
  return CopyForReading(entry->Container);
}

size_t WriteSessionStatService::DropIdleWriteSessionStats(uint64_t idleMilliseconds,
                                                         const std::vector<boost::uuids::uuid>& kept) {
  const int64_t idle = static_cast<int64_t>(std::min<uint64_t>(idleMilliseconds, INT64_MAX / 1'000'000)) * 1'000'000;
  std::vector<std::shared_ptr<Entry>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_.NowNanoseconds();
    for (auto at = sessions_.begin(); at != sessions_.end();) {
      Entry& entry = *at->second;
      // Only tried: an entry whose mutex is held is in use, and waiting here
      // would hold up every other session behind its callable.
      std::unique_lock<std::mutex> inUse(entry.Container.Mutex, std::try_to_lock);
      if (!inUse.owns_lock() || now - entry.LastUseNanoseconds < idle ||
          std::binary_search(kept.begin(), kept.end(), at->first)) {
        ++at;
        continue;
      }
      // An update that found the entry before it left the map runs on a new
      // one instead.
      entry.Taken = true;
      inUse.unlock();
      // Freed outside the mutex.
      dropped.push_back(std::move(at->second));
      at = sessions_.erase(at);
    }
  }
  return dropped.size();
}

QorDataStructs::WriteSessionStats WriteSessionStatService::TakeWriteSessionStats(const boost::uuids::uuid& sessionId) {
  return Read(sessionId, true);
}

QorDataStructs::WriteSessionStats WriteSessionStatService::GetWriteSessionStats(const boost::uuids::uuid& sessionId) {
  return Read(sessionId, false);
}

}  // namespace QorMisc
