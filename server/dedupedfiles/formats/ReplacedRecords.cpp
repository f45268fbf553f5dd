/*
 * Holds batches of replaced record ids under a mutex until the session that wrote them is flushed.
 * Add appends a batch, Take moves out those of one session, and Restore appends them again if the
 * flush failed.
 */
#include "server/dedupedfiles/formats/ReplacedRecords.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace QorCore::DedupedFileIo {

void ReplacedRecords::Add(const QorRemoteCommon::WriteSession& session, std::vector<QorDataStructs::QorRecordId> ids) {
  std::erase_if(ids, [](const QorDataStructs::QorRecordId& id) { return id.IsEmpty(); });
  if (ids.empty()) return;
  std::lock_guard lock(mutex_);
  batches_.push_back(Batch{session, std::move(ids)});
}

std::vector<ReplacedRecords::Batch> ReplacedRecords::Take(const QorRemoteCommon::WriteSession& session) {
  std::vector<Batch> taken;
  if (session.IsNone()) return taken;
  std::lock_guard lock(mutex_);
  // Matching batches gather at the end, ready to be cut off, and the stable partition keeps both
  // groups in the order they were added.
  const auto others = std::stable_partition(batches_.begin(), batches_.end(),
                                            [&](const Batch& batch) { return !(batch.Session == session); });
  taken.assign(std::make_move_iterator(others), std::make_move_iterator(batches_.end()));
  batches_.erase(others, batches_.end());
  return taken;
}

void ReplacedRecords::Restore(std::vector<Batch> batches) {
  if (batches.empty()) return;
  std::lock_guard lock(mutex_);
  batches_.insert(batches_.end(), std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end()));
}

size_t ReplacedRecords::Count() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  // Sums ids, not batches: batches of 3 and 2 ids count as 5.
  for (const Batch& batch : batches_) count += batch.Ids.size();
  return count;
}

}  // namespace QorCore::DedupedFileIo
