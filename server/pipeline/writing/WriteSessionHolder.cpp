#include "server/pipeline/writing/WriteSessionHolder.h"

#include "qor/QorRecordId.h"
#include "qor/QorRecordKey.h"
#include "server/datastores/interfaces/IDatastoreMetadataCache.h"
#include "server/dedupecache/IDedupeCacheService.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/stats/IStatService.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/pipeline/writing/CommittedDatastoreStatistics.h"
#include "server/simplefiles/registry/FileSystemObject.h"
#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "server/workitems/DedupeRecords.h"
#include "server/workitems/IExecutionQueueItemsFactory.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace QorCore {

using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

bool WriteSessionHolderHasCommitted(const std::shared_ptr<IActiveDatastore>& datastore) {
  try {
    return datastore->IsCommitted();
  } catch (...) {
    return false;
  }
}

// Runs `step` and keeps its failure when none was kept before.
template <typename Step>
void WriteSessionHolderTryStep(std::exception_ptr& failure, Step&& step) {
  try {
    step();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace

WriteSessionHolder::WriteSessionHolder(uint64_t budget, ServiceContext* services)
    : budget_(budget == 0 ? 1 : budget), services_(services) {
  if (services_ != nullptr && services_->Scheduler) {
    samplingCall_ = services_->Scheduler->Schedule([this] { SampleSessionsUsage(); }, SamplingIntervalMilliseconds);
    rebalancingCall_ =
        services_->Scheduler->Schedule([this] { RebalanceMaxActiveDatastores(); }, RebalancingIntervalMilliseconds);
  }
}

WriteSessionHolder::~WriteSessionHolder() {
  // Cancel waits for a run in progress: nothing runs on the maps below once
  // these return.
  if (samplingCall_) services_->Scheduler->Cancel(*samplingCall_);
  if (rebalancingCall_) services_->Scheduler->Cancel(*rebalancingCall_);
  samplingCall_.reset();
  rebalancingCall_.reset();
  // Holders may commit their idle datastores when they go; they do so without
  // any of this set's mutexes held.
  HoldersMap holders;
  {
    std::lock_guard lock(sessionsMutex_);
    holders.swap(holders_);
  }
  holders.clear();
}

std::shared_ptr<IActiveDatastoreHolder> WriteSessionHolder::GetDatastoreHolder(
    const QorRemoteCommon::WriteSession& session, bool create, const ActiveDatastoreHolderFactory& factory) {
  std::lock_guard lock(sessionsMutex_);
  if (const auto found = holders_.find(session); found != holders_.end()) return found->second;
  if (!create) throw QorMisc::ArgumentException("session");
  QOR_ASSERT(services_ != nullptr && services_->ResourceLockClient != nullptr);
  const uint64_t maximum = GetInitialMaxActiveDatastores();
  HolderPtr holder = factory(maximum, *services_->ResourceLockClient, services_->DatastoreFactory.get(), session);
  QOR_ASSERT(holder != nullptr);
  holders_.emplace(session, holder);
  return holder;
}

uint64_t WriteSessionHolder::GetInitialMaxActiveDatastores() {
  if (holders_.empty()) return budget_;

  uint64_t total = 0;
  for (const auto& [session, holder] : holders_) total += holder->GetMaxActiveDatastores();
  if (total < budget_) return budget_ - total;

  uint64_t reclaimed = 0;
  for (const auto& [session, holder] : holders_) {
    const uint64_t idle = holder->GetAverageUsage();
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    if (idle > 0 && maximum > idle) {
      holder->SetMaxActiveDatastores(maximum - idle);
      reclaimed += idle;
    }
  }
  if (reclaimed > 0) return reclaimed;

  std::vector<std::pair<uint64_t, HolderPtr>> byMaximum;
  for (const auto& [session, holder] : holders_) byMaximum.emplace_back(holder->GetMaxActiveDatastores(), holder);
  std::sort(byMaximum.begin(), byMaximum.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  uint64_t taken = 0;
  for (const auto& [maximum, holder] : byMaximum) {
    if (maximum > 1) {
      holder->SetMaxActiveDatastores(maximum - 1);
      if (++taken == 2) break;
    }
  }
  return taken == 0 ? 1 : taken;
}

WriteSessionHolder::HolderPtr WriteSessionHolder::FindHolder(const QorRemoteCommon::WriteSession& session) {
  std::lock_guard lock(sessionsMutex_);
  const auto found = holders_.find(session);
  return found == holders_.end() ? nullptr : found->second;
}

std::vector<std::pair<QorRemoteCommon::WriteSession, WriteSessionHolder::HolderPtr>>
WriteSessionHolder::SnapshotHolders() {
  std::lock_guard lock(sessionsMutex_);
  std::vector<std::pair<QorRemoteCommon::WriteSession, HolderPtr>> snapshot;
  snapshot.reserve(holders_.size());
  for (const auto& [session, holder] : holders_) snapshot.emplace_back(session, holder);
  return snapshot;
}

void WriteSessionHolder::CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                         const QorRemoteCommon::WriteSession& session) {
  HolderPtr holder = FindHolder(session);
  if (!holder) throw QorMisc::ArgumentException("session");
  if (!metadata) metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
  std::exception_ptr failure;
  bool stepsRan = false;
  try {
    // The keys go to the dedupe cache inside the holder's commit, before they
    // leave the session's pending ones.
    holder->CommitDatastore(datastore, metadata,
                            [&](std::shared_ptr<IActiveDatastore> committed,
                                std::shared_ptr<QorDataStructs::DatastoreMetadata> committedMetadata) {
                              stepsRan = true;
                              RunPostCommitSteps(committed, committedMetadata, nullptr, false);
                            });
  } catch (...) {
    if (!WriteSessionHolderHasCommitted(datastore)) throw;
    failure = std::current_exception();
  }
  // The datastore has committed: its registration and keys must not be lost
  // to a failure of the holder's own housekeeping.
  if (!stepsRan) WriteSessionHolderTryStep(failure, [&] { RunPostCommitSteps(datastore, metadata, nullptr, false); });
  if (failure) std::rethrow_exception(failure);
}

void WriteSessionHolder::ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore,
                                          const QorRemoteCommon::WriteSession& session) {
  HolderPtr holder = FindHolder(session);
  if (!holder) throw QorMisc::ArgumentException("session");
  holder->ReleaseDatastore(std::move(datastore));
}

void WriteSessionHolder::Flush(const QorRemoteCommon::WriteSession& session, bool removeSession,
                               const DatastoreCommittedCallback& onCommitted) {
  HolderPtr holder = FindHolder(session);
  if (!holder) return;
  std::optional<QorMisc::OnScopeExit> removal;
  if (removeSession) removal.emplace([this, session] { RemoveDatastoreHolder(session); });
  holder->Flush([this, &onCommitted](std::shared_ptr<IActiveDatastore> datastore,
                                     std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
    RunPostCommitSteps(datastore, metadata, onCommitted, false);
  });
}

void WriteSessionHolder::FlushAll() {
  std::vector<std::shared_ptr<QorMisc::QorException>> failures;
  std::vector<QorRemoteCommon::WriteSession> flushed;
  for (const auto& [session, holder] : SnapshotHolders()) {
    try {
      holder->Flush([this](std::shared_ptr<IActiveDatastore> datastore,
                           std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
        RunPostCommitSteps(datastore, metadata, nullptr, true);
      });
      flushed.push_back(session);
    } catch (...) {
      failures.push_back(QorMisc::ToQorException(std::current_exception()));
      QOR_LOG_EXCEPTION(LogService::DataWritingService, LogSeverity::Error, *failures.back(),
                        "Failed to flush session %s", boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
    }
  }
  std::vector<HolderPtr> dropped;
  {
    std::lock_guard lock(sessionsMutex_);
    for (const auto& session : flushed) {
      const auto found = holders_.find(session);
      if (found == holders_.end()) continue;
      dropped.push_back(found->second);
      holders_.erase(found);
    }
  }
  dropped.clear();
  if (!failures.empty()) throw QorMisc::AggregateException(std::move(failures));
}

std::shared_ptr<ReadWriteLock> WriteSessionHolder::GetFlushLocker(const QorRemoteCommon::WriteSession& session) {
  std::lock_guard lock(flushLockersMutex_);
  auto found = flushLockers_.find(session);
  if (found == flushLockers_.end()) found = flushLockers_.emplace(session, std::make_shared<ReadWriteLock>()).first;
  std::shared_ptr<ReadWriteLock> locker = found->second;
  QOR_ASSERT(locker.get() != nullptr);
  return locker;
}

void WriteSessionHolder::RemoveDatastoreHolder(const QorRemoteCommon::WriteSession& session) {
  HolderPtr removed;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto found = holders_.find(session);
    if (found != holders_.end()) {
      removed = found->second;
      holders_.erase(found);
    }
  }
  if (!removed) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "DS holder for session %s has not been found",
            boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
  }
  // The holder goes (and may commit what is idle) outside the sessions mutex.
  removed.reset();

  std::shared_ptr<ReadWriteLock> locker;
  {
    std::lock_guard lock(flushLockersMutex_);
    const auto found = flushLockers_.find(session);
    if (found != flushLockers_.end()) {
      locker = found->second;
      flushLockers_.erase(found);
    }
  }
  if (!locker) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Flush locker for session %s has not been found",
            boost::uuids::to_string(QorMisc::ToBoostUuid(session.Id)));
  }
}

std::shared_ptr<IActiveDatastore> WriteSessionHolder::FindActiveDatastore(
    const QorDataStructs::QorDatastoreId& datastoreId) {
  const uint64_t id = datastoreId.ToUInt64();
  std::lock_guard lock(sessionsMutex_);
  for (const auto& [session, holder] : holders_) {
    if (auto datastore = holder->GetActiveDatastore(id)) return datastore;
  }
  return nullptr;
}

std::shared_ptr<IActiveDatastore> WriteSessionHolder::GetActiveDatastore(
    const QorDataStructs::QorDatastoreId& datastoreId, const QorRemoteCommon::WriteSession& session) {
  const uint64_t id = datastoreId.ToUInt64();
  std::lock_guard lock(sessionsMutex_);
  const auto found = holders_.find(session);
  return found == holders_.end() ? nullptr : found->second->GetActiveDatastore(id);
}

void WriteSessionHolder::SampleSessionsUsage() {
  std::lock_guard lock(sessionsMutex_);
  for (const auto& [session, holder] : holders_) holder->SampleUsage();
}

void WriteSessionHolder::RebalanceMaxActiveDatastores() {
  // Stale datastores first, outside the sessions mutex: their commits wait
  // for write locks and the dedupe cache.
  const auto snapshot = SnapshotHolders();
  if (snapshot.empty()) return;
  for (const auto& [session, holder] : snapshot) {
    holder->CommitStaleDatastores([this](std::shared_ptr<IActiveDatastore> datastore,
                                         std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata) {
      RunPostCommitSteps(datastore, metadata, nullptr, true);
    });
  }

  std::lock_guard lock(sessionsMutex_);
  if (holders_.empty()) return;
  uint64_t total = 0;
  uint64_t busy = 0;
  std::vector<std::pair<uint64_t, HolderPtr>> needy;
  for (const auto& [session, holder] : holders_) {
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    total += maximum;
    if (holder->GetAverageUsage() > 0) {
      busy += maximum;
    } else {
      needy.emplace_back(maximum, holder);
    }
  }
  std::sort(needy.begin(), needy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  uint64_t free = 0;
  if (total < budget_) {
    free = budget_ - total;
  } else {
    for (const auto& [session, holder] : holders_) {
      const uint64_t idle = holder->GetAverageUsage();
      const uint64_t maximum = holder->GetMaxActiveDatastores();
      if (idle > 0 && maximum > idle) {
        holder->SetMaxActiveDatastores(maximum - idle);
        free += idle;
        busy -= idle;
        total -= idle;
      }
    }
  }
  if (needy.empty()) return;

  uint64_t share = budget_ > busy ? (budget_ - busy) / needy.size() : 1;
  if (share == 0) share = 1;
  for (const auto& [sortedBy, holder] : needy) {
    const uint64_t maximum = holder->GetMaxActiveDatastores();
    if (maximum > 1 && maximum > share) {
      holder->SetMaxActiveDatastores(share);
      free += maximum - share;
      total -= maximum - share;
    }
  }
  if (total + free > budget_) free = total < budget_ ? budget_ - total : 0;
  while (free > 0) {
    for (const auto& [sortedBy, holder] : needy) {
      if (free == 0) break;
      holder->SetMaxActiveDatastores(holder->GetMaxActiveDatastores() + 1);
      --free;
    }
  }
}

size_t WriteSessionHolder::GetSessionsCount() {
  std::lock_guard lock(sessionsMutex_);
  return holders_.size();
}

void WriteSessionHolder::RunPostCommitSteps(const std::shared_ptr<IActiveDatastore>& datastore,
                                            const std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                                            const DatastoreCommittedCallback& first, bool cacheAndCount) {
  std::exception_ptr failure;
  if (first) WriteSessionHolderTryStep(failure, [&] { first(datastore, metadata); });
  WriteSessionHolderTryStep(failure, [&] { RegisterDatastore(*datastore); });
  WriteSessionHolderTryStep(failure, [&] { AddDatastoreRecordsToDedupeCache(*metadata); });
  if (cacheAndCount && services_ != nullptr) {
    WriteSessionHolderTryStep(failure, [&] {
      if (services_->DatastoreMetadataCache) {
        services_->DatastoreMetadataCache->Put(datastore->GetDatastoreId().ToUInt64(), metadata);
      }
    });
    WriteSessionHolderTryStep(failure, [&] { CountCommittedDatastore(*datastore, services_->StatService); });
  }
  if (failure) std::rethrow_exception(failure);
}

void WriteSessionHolder::RegisterDatastore(IActiveDatastore& datastore) {
  if (services_ == nullptr || !services_->FileSystemObjectsRegistry) return;
  const FileSystemObject object(std::to_string(datastore.GetDatastoreId().ToUInt64()),
                                static_cast<int64_t>(datastore.ModificationTime()), FileSystemObjectType::Datastore);
  services_->FileSystemObjectsRegistry->AddObject(object);
}

void WriteSessionHolder::AddDatastoreRecordsToDedupeCache(const QorDataStructs::DatastoreMetadata& metadata) {
  if (services_ == nullptr || !services_->DedupeCacheService || !services_->ExecutionQueueItemsFactory) return;
  const uint64_t count = metadata.RecordsStored.GetCount();
  if (count == 0) return;
  std::vector<QorDataStructs::QorRecordId> recordIds(count);
  std::vector<QorDataStructs::QorRecordKey> recordKeys(count);
  QorDataStructs::QorDatastoreId datastoreId = metadata.DatastoreId;
  datastoreId.RecordTypeFlags = static_cast<uint8_t>(metadata.RecordType);
  size_t position = 0;
  for (const auto& [index, holder] : metadata.RecordsStored) {
    if (position == count) break;
    recordIds[position] = QorDataStructs::QorRecordId::ForDatastore(datastoreId, index);
    recordKeys[position] = holder.Get<QorDataStructs::QorRecordRawMetadata>().Key;
    ++position;
  }
  auto item = services_->ExecutionQueueItemsFactory->CreateDedupeRecords(&recordIds, recordKeys);
  services_->DedupeCacheService->DoDedupeRecordsWork(item);
}

}  // namespace QorCore
