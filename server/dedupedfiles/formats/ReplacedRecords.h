#pragma once
// The records a deduped file's rewrites replaced, whose references the file
// still holds until it may give them back. The record a rewrite stores may
// sit in an active datastore of its session that is not durable yet: given
// back at once, a power loss would leave the durable index naming a record
// that is gone while the old one, its count given back, may be erased too.
// So each replacement waits here, under the session that wrote its
// successor, until a flush of that session has made the new records and then
// the index naming them durable. The old record's reference may have been
// added in log mode and still sit in that session's ref-count logs: the
// flush applies them before it gives the batch back. A replacement that
// never sees such a flush (a crash, a file dropped without one) leaks its
// reference, never loses one.
//
// Thread safety: every member may be called from any thread; an internal
// mutex guards the list (no I/O under it).

#include "qor/QorRecordId.h"
#include "qor/WriteSession.h"

#include <mutex>
#include <vector>

namespace QorCore::DedupedFileIo {

class ReplacedRecords {
 public:
  struct Batch {
    QorRemoteCommon::WriteSession Session;
    std::vector<QorDataStructs::QorRecordId> Ids;
  };

  // Records the non-empty ids of `ids` as replaced by a write of `session`
  // (nothing when there are none). Call once the index names the new ids.
  void Add(const QorRemoteCommon::WriteSession& session, std::vector<QorDataStructs::QorRecordId> ids);
  // Removes and returns the replacements recorded so far by writes of
  // `session`: call before the flush of that session starts, so that only
  // replacements whose new records it commits are taken. None for the empty
  // session, which commits no records.
  std::vector<Batch> Take(const QorRemoteCommon::WriteSession& session);
  // Puts taken batches back (their flush failed) for the next flush.
  void Restore(std::vector<Batch> batches);
  // The replacements still waiting, of every session.
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;
};

}  // namespace QorCore::DedupedFileIo
