#pragma once
// The journal that makes the reference changes of a deleted deduped file
// (the releases of its records, the references a cumulative file hands to
// its children) reach the counts exactly once, whatever crash comes. It lies
// beside the marked file in the deletion folder, "<index path>.release"
// (layout: ReleaseJournalFormat).
//
// The deletion is a fixed sequence of numbered steps that the deleting
// reader/writer derives again from its stored state after a restart (the
// index does not change once marked; a plan the deletion made up front is
// kept in the journal). A step that changes counts runs through Run: the
// inline reference-count service changes each datastore under its write
// lock, and the journal records, durably and under that lock,
//   "begun"   (with the counts about to be written, absolute) before the
//             counts are written, and
//   "applied" once they are written and synced,
//   "begun" again when that append failed, before the written counts go
//             back (its bytes may be on disk all the same), and
//   "dropped" when the change failed without a crash, with the datastore's
//             old counts back (see the service's CountsNotWritten): the
//             datastore's share of the step is still to do, on the counts
//             as they will then stand.
// Done records that a step is complete. So after a crash:
//   - a step below the next step is never run again;
//   - in the step in flight, an applied datastore is skipped, one without
//     an entry is changed again (nothing of it was written);
//   - a datastore begun but not applied was interrupted while its lock was
//     held: nothing else changed its counts since, so FinishInterrupted
//     writes the recorded counts as they stand and marks it applied. It must
//     run at start before anything can change counts, ref-count logs left
//     by the crash included (they could hold increments of those records).
// A journal is made, synced and its directory synced before the first
// change; it is removed only after the deleted file's storage is gone and
// that removal is durable.
//
// Failures: a datastore whose change failed (other than for good: a record
// or a datastore that is gone, a zombie, a corrupted datastore) ends Run with an
// InvalidOperationException carrying the failure's code; what is recorded
// stays for a later run: a dropped change is made again by the next Run of
// its step, a begun one (whose drop could not be recorded: its datastore is
// then a zombie) only after the next start. Storage failures of the journal
// are the file factory's exceptions.
//
// Thread safety: the steps of one Run append from the service's threads
// under the journal's mutex; one thread runs Run, Done and Remove.

#include "qor/QorRecordId.h"
#include "server/dedupedfiles/formats/ReleaseJournalFormat.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QorMisc::Filesystem {
class IFile;
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore {
class IRefCountInlineProcessingServiceInternal;
}

namespace QorCore::DedupedFileIo {

// Crash points of the journal (QOR_CRASH_POINT).
inline constexpr uint32_t ReleaseBegunCrashPoint = 140;          // a begun entry is durable, no count written
inline constexpr uint32_t ReleaseCountsWrittenCrashPoint = 141;  // counts written and synced, not marked applied
inline constexpr uint32_t ReleaseStepDoneCrashPoint = 142;       // a step's end is durable
inline constexpr uint32_t ReleaseFilesDeletedCrashPoint = 143;   // the deleted file is gone, its journal not yet
inline constexpr uint32_t ReleaseRestoredCrashPoint = 144;       // interrupted counts rewritten, not marked applied

class ReleaseJournal {
 public:
  static constexpr std::string_view Extension = ".release";

  static std::string PathOf(const std::string& indexPath) { return indexPath + std::string(Extension); }
  // The last component ends with ".release".
  static bool IsJournalFileName(std::string_view name);

  // Opens the whole journal at `path`, or else (none there, or one whose
  // creation a crash cut short) makes it, durably, with the plan `makePlan`
  // gives (called only then). One damaged after it was whole
  // (ReleaseJournalFormat::WasWhole) is kept and throws FilesystemException.
  ReleaseJournal(QorMisc::Filesystem::IFileFactory& files, std::string path,
                 const std::function<std::vector<uint8_t>()>& makePlan);
  ~ReleaseJournal();
  ReleaseJournal(const ReleaseJournal&) = delete;
  ReleaseJournal& operator=(const ReleaseJournal&) = delete;

  // The journal was there already: an earlier run began this deletion.
  bool Resumed() const { return resumed_; }
  const std::vector<uint8_t>& Plan() const { return plan_; }
  uint64_t NextStep() const { return nextStep_; }

  // What a step changed in this run: the ids given to the service and one
  // code per id.
  struct Changed {
    std::vector<QorDataStructs::QorRecordId> Ids;
    std::vector<QorDataStructs::QorErrorCodes> Codes;
  };
  // Changes one reference (released when `decrement`, else added) of each
  // non-empty id as step `step`, skipping the datastores an earlier run of
  // the step applied. A step below NextStep changes nothing.
  Changed Run(uint64_t step, const std::vector<QorDataStructs::QorRecordId>& ids, bool decrement,
              IRefCountInlineProcessingServiceInternal& counter, const boost::uuids::uuid& sessionId);
  // Every step up to `step` is complete (durable before this returns).
  void Done(uint64_t step);
  // The storage the journal guarded is removed: makes that durable, then
  // removes the journal.
  void Remove();

  // In the deletion folder `folder`: finishes every datastore change a crash
  // interrupted (see above), and removes the journals whose file is gone.
  // A failed restore is logged; the journal then stays, and its deletion
  // refuses to go on until a later start finishes it. A datastore whose
  // restore fails does not keep the journal's others from theirs. A folder
  // that cannot be listed throws the file factory's exception; a journal
  // whose file is there but that cannot be read (opened, sized, read, told
  // a file by the folder's listing, or damaged after it was whole) is logged
  // and, once the others are finished, throws FilesystemException naming it,
  // with the first one's
  // failure (its text and code) and what the operator does: the caller must
  // not let counts change before a start has read it, as that start writes
  // its recorded counts over them.
  static void FinishInterrupted(QorMisc::Filesystem::IFileFactory& files, const std::string& folder,
                                IRefCountInlineProcessingServiceInternal& counter);

 private:
  using Entry = ReleaseJournalFormat::Entry;

  // Only reads: IsLoaded tells whether a whole journal was there.
  ReleaseJournal(QorMisc::Filesystem::IFileFactory& files, std::string path);
  bool IsLoaded() const { return file_ != nullptr; }
  // Reads a whole journal; false when there is none.
  bool Load();
  void Create(const std::vector<uint8_t>& plan);
  // Appends durably; with mutex_ held.
  void AppendLocked(const Entry& entry);
  // Takes an entry (read or appended) into the maps; with mutex_ held.
  void Note(Entry entry);
  void FinishInterruptedChanges(IRefCountInlineProcessingServiceInternal& counter);

  QorMisc::Filesystem::IFileFactory& files_;
  const std::string path_;
  std::unique_ptr<QorMisc::Filesystem::IFile> file_;
  std::mutex mutex_;
  bool resumed_ = false;
  std::vector<uint8_t> plan_;
  uint64_t nextStep_ = 0;
  uint64_t entriesStart_ = 0;
  uint64_t end_ = 0;
  // The entries of the steps from nextStep_ on, by step and datastore.
  std::map<uint64_t, std::map<uint64_t, std::vector<std::pair<uint16_t, int32_t>>>> begun_;
  std::map<uint64_t, std::set<uint64_t>> applied_;
};

}  // namespace QorCore::DedupedFileIo
