#include "server/foundation/stats/WriteSessionStatService.h"

#include <algorithm>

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
  if (!entry) entry = std::make_shared<Entry>();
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
  return CopyForReading(entry->Container);
}

QorDataStructs::WriteSessionStats WriteSessionStatService::TakeWriteSessionStats(const boost::uuids::uuid& sessionId) {
  return Read(sessionId, true);
}

QorDataStructs::WriteSessionStats WriteSessionStatService::GetWriteSessionStats(const boost::uuids::uuid& sessionId) {
  return Read(sessionId, false);
}

}  // namespace QorMisc
