/*
 * Keeps a recent count of used cloud storage, so that a write can be admitted or refused without a
 * new listing. Update stores the count in two atomics, called from StartPeriodicUpdate and then
 * from the scheduler; HasFreeSpace and FillStatistics read it through UsedSpaceFigure and compare
 * it with the configured capacity.
 */
#include "plugins/azure/SpaceInfoRetriever.h"

#include "plugins/azure/AzureDatastoreFactory.h"
#include "server/config/IServiceConfiguration.h"
#include "server/config/IServiceConfigurationProvider.h"
#include "server/foundation/concurrency/ScheduledCall.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"

namespace QorAzure {

using QorLogger::LogService;
using QorLogger::LogSeverity;

SpaceInfoRetriever::SpaceInfoRetriever(const CloudSpaceInfoServices& services) : services_(services) {}

SpaceInfoRetriever::~SpaceInfoRetriever() { StopPeriodicUpdate(); }

// Stops an earlier schedule first, so that a restart does not leave two running. The first count
// runs on the calling thread, which waits for the listing.
void SpaceInfoRetriever::StartPeriodicUpdate() {
  StopPeriodicUpdate();
  Update();
  auto handle = services_.Scheduler.Schedule([this] { Update(); }, UpdateIntervalMilliseconds);
  std::lock_guard lock(handleMutex_);
  updateHandle_ = std::move(handle);
}

void SpaceInfoRetriever::StopPeriodicUpdate() {
  std::unique_ptr<QorMisc::ScheduledCallHandle> handle;
  {
    // The handle is moved out under the lock and cancelled after it; a second stop finds null and
    // does nothing.
    std::lock_guard lock(handleMutex_);
    handle = std::move(updateHandle_);
  }
  if (handle) services_.Scheduler.Cancel(*handle);
}

void SpaceInfoRetriever::Update() {
  auto* factory = dynamic_cast<AzureDatastoreFactory*>(services_.Datastores.Get());
  if (factory == nullptr) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "%s",
            "Azure space info retriever interacts with non azure datastore factory");
    return;
  }
  try {
    // The figure goes in before the flag, so a reader that sees the flag set finds a counted
    // value.
    usedSpace_.exchange(factory->CalculateUsedSpace());
    usedSpaceKnown_.store(true);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Warning, e, "%s",
                      "Failed to update datastores container size");
  }
}

uint64_t SpaceInfoRetriever::UsedSpaceFigure() const {
  if (usedSpaceKnown_.load()) return usedSpace_.load();
  if (services_.Statistics == nullptr) return 0;
  QorMisc::StatisticsSnapshot snapshot{};
  services_.Statistics->GetSnapshot(snapshot);
  return snapshot.Counter(QorMisc::StatisticsCounter::DatastoreBytes);
}

uint64_t SpaceInfoRetriever::Capacity() const {
  return services_.Configuration.GetConfiguration()->GetMaxAzureStorageSize();
}

bool SpaceInfoRetriever::HasFreeSpace() { return UsedSpaceFigure() < Capacity(); }

void SpaceInfoRetriever::FillStatistics(QorMisc::StatisticsSnapshot& statistics) {
  const uint64_t used = UsedSpaceFigure();
  const uint64_t capacity = Capacity();
  // With capacity 100 and used 130 the plain difference would wrap to a huge number; the result is
  // 0.
  const uint64_t free = used < capacity ? capacity - used : 0;
  // Each store is atomic, but the four together are not: a concurrent reader may see new and old
  // values mixed.
  auto store = [&statistics](QorMisc::StatisticsCounter counter, uint64_t value) {
    std::atomic_ref<uint64_t>(statistics.Counter(counter)).exchange(value);
  };
  store(QorMisc::StatisticsCounter::SpaceInfo1, free);
  store(QorMisc::StatisticsCounter::SpaceInfo2, used);
  store(QorMisc::StatisticsCounter::SpaceInfo3, used);
  store(QorMisc::StatisticsCounter::SpaceInfo0, capacity);
}

}  // namespace QorAzure
