#pragma once
// The active datastores of one write session: the datastores being filled for
// it, handed to one writer at a time, created through the storage plug-in's
// factory while the session is below its maximum, and committed when full,
// stale, flushed or at the holder's end.
//
// Calling order: a writer takes a datastore with GetDatastoreForWrite, writes
// into it under the datastore's write lock and hands it back exactly once,
// through ReleaseDatastore (not full, or the write failed), CommitDatastore
// (full) or BeginBackgroundCommit (full, committed by another thread, which
// then calls CommitDatastore, or ReleaseDatastore when the commit failed, and
// EndBackgroundCommit). The write-session set calls the housekeeping
// operations.
//
// A committed datastore leaves the holder for good: it is never idle again,
// whatever fails after its commit, and the commit always lowers the active
// count and wakes a waiting writer.
//
// Thread safety: every operation may be called from any thread.

#include "server/datastores/interfaces/IActiveDatastore.h"
#include "server/datastores/metadata/DatastoreMetadata.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace QorCore {

// Called once for each datastore a holder commits, after the commit and
// while the datastore's write lock is held, before its keys leave the pending
// dedupe cache and the datastore leaves the holder. A failure is reported by
// the operation that called it; the datastore stays committed and out of the
// holder.
using DatastoreCommittedCallback = std::function<void(std::shared_ptr<IActiveDatastore> datastore,
                                                      std::shared_ptr<QorDataStructs::DatastoreMetadata> metadata)>;

class IActiveDatastoreHolder {
 public:
  virtual ~IActiveDatastoreHolder() = default;

  // A datastore for `neededBytes` more bytes: the idle one with the least free
  // space that still takes them all, else the idle one with the most free
  // space; a new one only when none is idle and the session is below its
  // maximum. Blocks while the session has its maximum of datastores and all
  // are held. Failures of the factory propagate; nothing is counted then.
  virtual std::shared_ptr<IActiveDatastore> GetDatastoreForWrite(uint64_t neededBytes) = 0;
  // Hands a datastore back after a write that did not fill it. A datastore
  // that has committed meanwhile is dropped from the holder instead.
  virtual void ReleaseDatastore(std::shared_ptr<IActiveDatastore> datastore) = 0;
  // Commits a datastore the caller holds and fills `metadata` with its
  // committed metadata, then calls `onCommitted` (which hands the keys to the
  // dedupe cache), then removes its keys from the pending dedupe cache and
  // the datastore from the holder. When the commit itself fails the datastore
  // stays in the holder (the caller hands it back); a failure after the
  // commit still takes it out, after the later steps ran.
  virtual void CommitDatastore(std::shared_ptr<IActiveDatastore> datastore,
                               std::shared_ptr<QorDataStructs::DatastoreMetadata>& metadata,
                               const DatastoreCommittedCallback& onCommitted = nullptr) = 0;
  // Waits until every background commit begun before has ended (and any
  // other flush of the session that is under way), then commits every idle
  // datastore (a datastore whose background commit failed is idle again),
  // each under its write lock, calling `onCommitted` for
  // each; drops the session from the pending dedupe cache and wakes every
  // waiting writer at the end, whatever happened. A datastore whose commit
  // fails stays idle; the last QorException is thrown after all were tried,
  // another failure at once; else the failure of a background commit that
  // ended since the last flush, when there was one (each is reported once).
  virtual void Flush(const DatastoreCommittedCallback& onCommitted) = 0;
  // Flush, and `whenDurable` (when given) once the records of every
  // datastore the flush commits are durable, before it returns; its failure
  // is the flush's, after any failure Flush itself reports. It runs only
  // when nothing failed before it: no background commit since the last
  // flush, every commit so far whole. A holder may run it at the same time
  // as the last commit's `onCommitted` (whose failure then comes first);
  // this one runs it after Flush.
  virtual void FlushThen(const DatastoreCommittedCallback& onCommitted, const std::function<void()>& whenDurable) {
    Flush(onCommitted);
    if (whenDurable) whenDurable();
  }
  // A full datastore the caller holds leaves the writer for a commit on
  // another thread: from now on it no longer counts against the maximum, so
  // that a writer may get a fresh datastore, but it stays the session's
  // (GetActiveDatastore, the index) until that commit has run. The
  // committing thread then calls CommitDatastore, or ReleaseDatastore when
  // the commit failed (the datastore is idle again, and counted), and in
  // either case EndBackgroundCommit.
  virtual void BeginBackgroundCommit(const std::shared_ptr<IActiveDatastore>& datastore) = 0;
  // Ends a background commit begun before; `failure` is the commit's when it
  // did not commit (kept for the next Flush), else null.
  virtual void EndBackgroundCommit(std::exception_ptr failure) = 0;
  // The failure kept for the next Flush, or null; it stays kept.
  virtual std::exception_ptr KeptBackgroundFailure() { return nullptr; }
  // One sample of the number of idle datastores.
  virtual void SampleUsage() = 0;
  // Commits the idle datastores that report themselves stale, each under its
  // write lock, with `onCommitted` for each; datastores held by a writer are
  // left for a later call. Failures are logged; the others are still tried.
  virtual void CommitStaleDatastores(const DatastoreCommittedCallback& onCommitted) = 0;
  // The samples' average (sum / count, 0 before the first).
  virtual uint64_t GetAverageUsage() = 0;
  virtual uint64_t GetMaxActiveDatastores() = 0;
  // Raising the maximum wakes every waiting writer; lowering it commits
  // nothing and waits for nothing (not for a datastore being created).
  virtual void SetMaxActiveDatastores(uint64_t maximum) = 0;
  // The session's active datastore with that id, or null.
  virtual std::shared_ptr<IActiveDatastore> GetActiveDatastore(const uint64_t& datastoreId) = 0;
};

}  // namespace QorCore
