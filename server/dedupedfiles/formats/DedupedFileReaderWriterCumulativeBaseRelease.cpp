// Custom metadata of cumulative deduped files and the release of their
// record references: on deletion and shrinking, owned positions that a
// child still sees are handed over (one reference per child that does not
// own them), the rest are released; a deletion does it in the recorded
// steps of its release journal.

#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/LoggedReferences.h"

#include "server/dedupedfiles/formats/CumulativeReleasePlan.h"
#include "server/dedupedfiles/formats/CustomMetadataEntries.h"
#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"
#include "server/workitems/IncrementRefCountInline.h"

#include <algorithm>
#include <sstream>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;
using Bits = PositionBitmap::Bits;

// Keeps a file's custom metadata block in memory beside its stored copy, and moves or drops the
// record references behind the positions the file owns. A release starts from a bitmap of owned
// positions: SeenBy narrows it to what one child still reads from this file, ownership of those
// positions passes to the child, and record ids are then read from the index and counted up or
// down batch by batch. RaiseForChildren has to run before ReleaseRecords, which takes its result.
// A deletion instead encodes its choices in MakeReleasePlan, and RunReleasePlan carries them out
// as numbered steps, so that an interrupted run can resume with the same numbering.
void CrwDropEmpty(std::vector<QorRecordId>& ids) {
  ids.erase(std::remove_if(ids.begin(), ids.end(), [](const QorRecordId& id) { return id.IsEmpty(); }), ids.end());
}

}  // namespace

// --- Custom metadata -------------------------------------------------------------

CustomMetadataBlock& DedupedFileReaderWriterCumulativeBase::LoadCustomMetadata() {
  // Once filled, the cached block is the one in use and the stored file is not read again here.
  if (customMetadata_) return *customMetadata_;
  // Kept only once read or written whole: a block that failed to load is
  // never used or flushed over the stored one.
  auto block = std::make_unique<CustomMetadataBlock>();
  const std::string path = CurrentPaths().Metadata;
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  // A size of zero means no block has been stored yet: a fresh one is then created and written at
  // once, so that later loads find a full block.
  if (files.GetSimpleFileSize(path) != 0) {
    const QorErrorCodes code = files.ReadSimpleFile(static_cast<void*>(block.get()), path, 0,
                                                    static_cast<uint32_t>(CustomMetadataBlock::Size), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Failed to read custom metadata of deduped file %s", GetName()), code);
    }
    customMetadata_ = std::move(block);
  } else {
    // Installed before the write because WriteCustomMetadata writes from customMetadata_. If the
    // write throws, the cache is emptied again, so the next call starts over instead of returning
    // a block that was never stored.
    customMetadata_ = std::move(block);
    try {
      WriteCustomMetadata();
    } catch (...) {
      customMetadata_.reset();
      throw;
    }
  }
  return *customMetadata_;
}

// Writes the whole block from offset 0, straight from the cache, so customMetadata_ must already
// be set. A failed write throws and leaves the cached block as it is; LoadCustomMetadata does its
// own clean-up.
void DedupedFileReaderWriterCumulativeBase::WriteCustomMetadata() {
  const QorErrorCodes code = services_.SimpleFiles.WriteSimpleFile(
      static_cast<const void*>(customMetadata_.get()), CurrentPaths().Metadata, 0,
      static_cast<uint32_t>(CustomMetadataBlock::Size), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Failed to write custom metadata of deduped file %s", GetName()), code);
  }
}

void DedupedFileReaderWriterCumulativeBase::GetCustomMetadata(CustomMetadataBlock& destination) {
  // Exclusive even though this is a read: the load may fill the cache or create the stored block,
  // and the access time in the header changes. The copy to the caller is made under the same hold.
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  const CustomMetadataBlock& block = LoadCustomMetadata();
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = DedupedFileNow(); });
  destination = block;
}

std::string DedupedFileReaderWriterCumulativeBase::GetMetadataValue(const std::string& key) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  std::string value = CustomMetadataEntries::Get(LoadCustomMetadata(), key);
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = DedupedFileNow(); });
  return value;
}

void DedupedFileReaderWriterCumulativeBase::SetMetadataValue(const std::string& key, const std::string& value) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  // Edits the cached block in place through the returned reference. The change time is set only
  // after Set returns, so an edit that throws leaves it as it was.
  CustomMetadataEntries::Set(LoadCustomMetadata(), key, value);
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastMetadataChangeTime = DedupedFileNow(); });
}

void DedupedFileReaderWriterCumulativeBase::DeleteMetadataValue(const std::string& key) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  // A key that is not there changes nothing, so the change time stays untouched as well.
  if (!CustomMetadataEntries::Delete(LoadCustomMetadata(), key)) return;
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastMetadataChangeTime = DedupedFileNow(); });
}

// --- Record release ------------------------------------------------------------------

std::vector<QorRecordId> DedupedFileReaderWriterCumulativeBase::SelectedIds(const Bits& selection,
                                                                            uint64_t firstPosition, uint64_t batch,
                                                                            int64_t lastUsed) {
  // Bit i of the selection stands for file position firstPosition + i, and batches are fixed
  // windows over the bits, whether set or not. A given batch number therefore always covers the
  // same positions, which the step numbering of RunReleasePlan relies on.
  const uint64_t begin = batch * RecordBatch;
  if (begin >= selection.size()) return {};
  const uint64_t end = std::min<uint64_t>(selection.size(), begin + RecordBatch);
  // find_next looks strictly after its argument, so begin - 1 finds the first set bit at or after
  // begin; batch 0 needs find_first because there is no bit before it.
  const size_t first = begin == 0 ? selection.find_first() : selection.find_next(begin - 1);
  if (first == Bits::npos || first >= end) return {};
  // One index read covers the window from its first set bit to its end. If RecordBatch were 100,
  // batch 2 would span bits 200 to 299; with 230 as its first set bit, 70 positions are read from
  // firstPosition + 230. Entries between set bits are read but skipped below.
  const std::vector<QorRecordId> read = ReadIndexRange(firstPosition + first, end - first, lastUsed);
  std::vector<QorRecordId> ids;
  for (size_t i = first; i != Bits::npos && i < end; i = selection.find_next(i)) {
    // Positions without a record have nothing to count, so the result can be shorter than the
    // number of set bits, or empty.
    if (!read[i - first].IsEmpty()) ids.push_back(read[i - first]);
  }
  return ids;
}

void DedupedFileReaderWriterCumulativeBase::ForEachSelectedRecordBatch(
    const Bits& selection, uint64_t firstPosition, int64_t lastUsed,
    const std::function<void(std::vector<QorRecordId>&)>& callback) {
  // Rounds up without adding to the size first, so it cannot overflow: 250 bits in batches of 100
  // give 2 + 1 = 3, and an empty selection gives 0. The callback gets a batch it may move from,
  // and is not called for batches without ids.
  const uint64_t batches = selection.size() / RecordBatch + (selection.size() % RecordBatch != 0 ? 1 : 0);
  for (uint64_t batch = 0; batch < batches; ++batch) {
    std::vector<QorRecordId> ids = SelectedIds(selection, firstPosition, batch, lastUsed);
    if (!ids.empty()) callback(ids);
  }
}

// Lowers the count of each id by one reference and reports failures in the log instead of
// throwing: a reference that could not be dropped leaves a count too high, which loses no data,
// and the rest of the release can go on.
void DedupedFileReaderWriterCumulativeBase::DeleteRecords(std::vector<QorRecordId> ids,
                                                          const QorRemoteCommon::WriteSession& session,
                                                          const std::vector<boost::uuids::uuid>& logSessions) {
  CrwDropEmpty(ids);
  if (ids.empty()) return;
  // Has to come before the decrement, and a false result stops here with all these references
  // still counted.
  if (!ApplyLoggedReferences(services_, logSessions, "a transaction", GetName())) return;
  const auto released =
      services_.RefCounter.DecrementRefCountInline(ids.data(), ids.size(), QorMisc::ToBoostUuid(session.Id));
  std::ostringstream text;
  bool failed = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Result codes match the ids by index; an id without a code counts as failed, not as done.
    const QorErrorCodes code =
        i < released->FailedRecords.size() ? released->FailedRecords[i] : QorDataStructs::QorGenericError;
    if (code == QorDataStructs::QorNoError) continue;
    if (!failed) {
      text << "Failed to delete some records while deleting deduped file:" << GetName();
    } else {
      text << ',';
    }
    failed = true;
    text << " record id " << ids[i].Record << " error code " << static_cast<uint64_t>(code);
  }
  if (!failed) return;
  text << '\n';
  QOR_LOG(LogService::DedupedFileService, LogSeverity::Error, "%s", text.str());
}

// Adds one reference per id. Unlike in DeleteRecords, most failures throw here: a missing
// increment would leave a child relying on a reference that nobody counted, and a later release
// could drop the record under it.
void DedupedFileReaderWriterCumulativeBase::IncrementRecords(std::vector<QorRecordId> ids,
                                                             const QorRemoteCommon::WriteSession& session) {
  CrwDropEmpty(ids);
  if (ids.empty()) return;
  const auto raised =
      services_.RefCounter.IncrementRefCountInline(ids.data(), ids.size(), QorMisc::ToBoostUuid(session.Id));
  std::ostringstream gone;
  for (size_t i = 0; i < ids.size(); ++i) {
    const QorErrorCodes code =
        i < raised->FailedRecords.size() ? raised->FailedRecords[i] : QorDataStructs::QorGenericError;
    if (code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache) continue;
    // A record that was never stored (its datastore, uncommitted at a crash,
    // was removed at the next start) has no count to hand over. Failing here
    // would fail every later shrink of the file at the same record.
    if (code == QorDataStructs::QorNoRecord || code == QorDataStructs::QorDatastoreDoesNotExist) {
      gone << " record id " << ids[i].Record << " error code " << static_cast<uint64_t>(code);
      continue;
    }
    throw QorMisc::InvalidOperationException(
        "Failed to increment ref-count for at least one record. It means serious unrecoverable data corruption. "
        "Consider using competitors' backup products.",
        QorDataStructs::QorInvalidOperation);
  }
  // An untouched stream reports position 0, so this is true only when at least one record was
  // found gone.
  if (gone.tellp() != 0) {
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Error,
            "Records handed over by deduped file %s to its children no longer exist:%s", GetName(), gone.str());
  }
}

// Returns the subset of owned that the child still reads from this file, as a bitmap of the same
// size and with the same offset. Two passes: the first drops positions the child owns or does not
// reach, the second those where its index names another record. The callers hold the child's lock
// exclusively, so its bitmap and index cannot change between the passes.
Bits DedupedFileReaderWriterCumulativeBase::SeenBy(const Bits& owned, uint64_t first,
                                                   DedupedFileReaderWriterCumulativeBase& child, int64_t lastUsed) {
  Bits selected(owned.size());
  const int64_t childLastUsed = child.LastUsedPosition();
  for (size_t i = owned.find_first(); i != Bits::npos; i = owned.find_next(i)) {
    const uint64_t position = first + i;
    // Bits come in ascending order, so everything after this one is beyond the child's end too.
    // The comparison is signed so that a negative last position ends the loop at once instead of
    // turning into a huge unsigned number.
    if (static_cast<int64_t>(position) > childLastUsed) break;
    if (!child.IsOwned(position)) selected.set(i);
  }
  // Both indexes compared over the selected span, RecordBatch positions at
  // a time.
  for (size_t from = selected.find_first(); from != Bits::npos;) {
    // Finds the last selected bit less than RecordBatch away from the first, so each pair of reads
    // stays within one batch and skips long gaps. With a batch of 100 and bits 5, 60, 104, 105 and
    // 300 set, the first round covers 5 to 104, the second 105 alone, the third 300 alone.
    size_t last = from;
    for (size_t i = from; i != Bits::npos && i - from < RecordBatch; i = selected.find_next(i)) last = i;
    const uint64_t count = last - from + 1;
    const std::vector<QorRecordId> mine = ReadIndexRange(first + from, count, lastUsed);
    const std::vector<QorRecordId> theirs = child.ReadIndexRange(first + from, count);
    for (size_t i = from; i != Bits::npos && i <= last; i = selected.find_next(i)) {
      if (mine[i - from].Record != theirs[i - from].Record) selected.reset(i);
    }
    from = selected.find_next(last);
  }
  return selected;
}

// Makes the child owner of exactly the given positions without looking at its index again; the
// deletion uses it with the selections recorded in its plan. The ownership file is flushed before
// returning, so the caller can record the step as done afterwards.
void DedupedFileReaderWriterCumulativeBase::HandOver(DedupedFileReaderWriterCumulativeBase& child, uint64_t first,
                                                     const Bits& selected) {
  if (selected.none()) return;
  ReadWriteLock::WriteGuard childLock = child.fileLock_.LockExclusive();
  child.TakeOwnership(first, selected);
  child.WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastModificationTime = DedupedFileNow(); });
  services_.SimpleFiles.FlushSimpleFile(child.CurrentPaths().Own);
}

Bits DedupedFileReaderWriterCumulativeBase::HandOverSeen(DedupedFileReaderWriterCumulativeBase& child, uint64_t first,
                                                         const Bits& candidates, int64_t lastUsed) {
  // The empty result keeps the size of the candidates, because ReleaseRecords subtracts it from a
  // bitmap of that size.
  if (candidates.none()) return Bits(candidates.size());
  ReadWriteLock::WriteGuard childLock = child.fileLock_.LockExclusive();
  // Under the same hold as the hand-over: a position the child rewrote since
  // is its own record's, not this file's to hand over.
  const Bits taken = SeenBy(candidates, first, child, lastUsed);
  if (taken.none()) return taken;
  child.TakeOwnership(first, taken);
  child.WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastModificationTime = DedupedFileNow(); });
  services_.SimpleFiles.FlushSimpleFile(child.CurrentPaths().Own);
  return taken;
}

// Gives each child its own reference for the positions it sees, before this file's reference goes.
// A record counted once and seen by three children rises to 4 here and drops to 3 when
// ReleaseRecords releases this file's own. With fewer than two children nothing is raised, since a
// single child can simply take over the existing reference.
std::vector<Bits> DedupedFileReaderWriterCumulativeBase::RaiseForChildren(
    uint64_t first, const Bits& owned, const std::vector<DedupedFileReaderWriterCumulativeBase*>& children,
    const QorRemoteCommon::WriteSession& session, int64_t lastUsed) {
  if (children.size() < 2 || owned.none()) return {};
  std::vector<Bits> raised;
  raised.reserve(children.size());
  for (DedupedFileReaderWriterCumulativeBase* child : children) {
    {
      // The child is locked only while it is compared, not during the count changes;
      // ReleaseRecords therefore checks again before it hands over.
      ReadWriteLock::WriteGuard childLock = child->fileLock_.LockExclusive();
      raised.push_back(SeenBy(owned, first, *child, lastUsed));
    }
    ForEachSelectedRecordBatch(raised.back(), first, lastUsed,
                               [&](std::vector<QorRecordId>& ids) { IncrementRecords(std::move(ids), session); });
  }
  return raised;
}

// Finishes what RaiseForChildren began and needs its result for the same children in the same
// order, as raised is indexed by child. With no child or just one, raised is not looked at and may
// be empty.
void DedupedFileReaderWriterCumulativeBase::ReleaseRecords(
    uint64_t first, const Bits& owned, const std::vector<DedupedFileReaderWriterCumulativeBase*>& children,
    const std::vector<Bits>& raised, const QorRemoteCommon::WriteSession& session, int64_t lastUsed) {
  if (owned.none()) return;
  auto release = [&](std::vector<QorRecordId>& ids) { DeleteRecords(std::move(ids), session); };
  if (children.empty()) {
    ForEachSelectedRecordBatch(owned, first, lastUsed, release);
    return;
  }
  if (children.size() == 1) {
    // The child's reference is this file's: handed over without a count
    // change; what it does not see goes.
    const Bits transfer = HandOverSeen(*children[0], first, owned, lastUsed);
    ForEachSelectedRecordBatch(owned - transfer, first, lastUsed, release);
    return;
  }
  // Each child already holds a reference of its own for what it was raised
  // for; what it rewrote since keeps that reference (a leak, never a loss).
  for (size_t i = 0; i < children.size(); ++i) HandOverSeen(*children[i], first, raised[i], lastUsed);
  ForEachSelectedRecordBatch(owned, first, lastUsed, release);
}

// --- Deletion ----------------------------------------------------------------------------------

std::vector<uint8_t> DedupedFileReaderWriterCumulativeBase::MakeReleasePlan(const Relatives& relatives) {
  CumulativeReleasePlan plan;
  const int64_t lastOwned = ownBitmap_.Highest();
  // The span reaches just past the highest owned position: a highest of 41 gives 42. A file that
  // owns nothing gets 0, hence no batches and no count changes.
  plan.Span = lastOwned >= 0 ? static_cast<uint64_t>(lastOwned) + 1 : 0;
  const Bits owned = ownBitmap_.Slice(0, plan.Span);
  const int64_t lastUsed = LastUsedPosition();
  for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
    ReadWriteLock::WriteGuard childLock = child->fileLock_.LockExclusive();
    CumulativeReleasePlan::Child entry;
    entry.FileId = child->HeaderCopy().Common.FileId;
    entry.Selection = SeenBy(owned, 0, *child, lastUsed);
    plan.Children.push_back(std::move(entry));
  }
  return plan.Encode();
}

// Carries out the plan from the first step the journal does not yet hold as done. Step numbers are
// worked out from the plan alone and advance for skipped steps too, so they mean the same in every
// run. The relatives lock is held until the detaching is over and given up before the releases.
void DedupedFileReaderWriterCumulativeBase::RunReleasePlan(ReleaseJournal& journal, const Relatives& relatives,
                                                           const QorRemoteCommon::WriteSession& session,
                                                           std::unique_lock<std::mutex>& relativesLock) {
  const CumulativeReleasePlan plan = CumulativeReleasePlan::Decode(journal.Plan().data(), journal.Plan().size());
  const uint64_t batches = plan.Span / RecordBatch + (plan.Span % RecordBatch != 0 ? 1 : 0);
  const size_t childCount = plan.Children.size();
  // Steps: [increments of child i (a step per batch), its hand-over] for each
  // child when there are several; the hand-over alone for one child; the
  // detaching; the releases (a step per batch).
  const uint64_t detachStep = childCount >= 2 ? childCount * (batches + 1) : childCount;
  const std::string name = GetName();
  const boost::uuids::uuid sessionId = QorMisc::ToBoostUuid(session.Id);

  // The planned children, in plan order, while hand-overs are left (the
  // detaching itself works from the links as they stand: it may have been
  // done already, its end not recorded).
  std::vector<DedupedFileReaderWriterCumulativeBase*> children(childCount, nullptr);
  if (journal.NextStep() < detachStep) {
    // Equal counts, a plan entry for each child and no entry taken twice together make the match
    // one to one, so no slot in children is left null when a hand-over uses it.
    bool same = relatives.Children.size() == childCount;
    for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
      const uint64_t fileId = child->HeaderCopy().Common.FileId;
      const auto planned =
          std::find_if(plan.Children.begin(), plan.Children.end(),
                       [&](const CumulativeReleasePlan::Child& entry) { return entry.FileId == fileId; });
      if (planned == plan.Children.end() || children[planned - plan.Children.begin()] != nullptr) {
        same = false;
        break;
      }
      children[planned - plan.Children.begin()] = child;
    }
    if (!same) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("The children of deduped file %s changed since its deletion began; it stays in the "
                                "deletion folder",
                                name),
          QorDataStructs::QorInvalidOperation);
    }
  }

  const int64_t lastUsed = LastUsedPosition();
  std::ostringstream failures;
  // Runs one batch of count changes as a journal step. Steps finished in an earlier run are passed
  // over, since repeating them would change the counts twice; a batch without ids has nothing to
  // run or record.
  auto changeStep = [&](uint64_t step, const Bits& selection, uint64_t batch, bool decrement) {
    if (step < journal.NextStep()) return;
    const std::vector<QorRecordId> ids = SelectedIds(selection, 0, batch, lastUsed);
    if (ids.empty()) return;
    const ReleaseJournal::Changed changed = journal.Run(step, ids, decrement, services_.RefCounter, sessionId);
    // Codes belong to the ids the journal returns, so these are used for the report instead of the
    // list read above. Failed increments are only collected as well, unlike in IncrementRecords,
    // and do not stop the deletion.
    for (size_t i = 0; i < changed.Ids.size(); ++i) {
      if (changed.Codes[i] == QorDataStructs::QorNoError) continue;
      failures << (failures.tellp() == 0 ? "" : ",") << (decrement ? " record id " : " handed-over record id ")
               << changed.Ids[i].Record << " error code " << static_cast<uint64_t>(changed.Codes[i]);
    }
    journal.Done(step);
  };

  uint64_t step = 0;
  if (childCount >= 2) {
    for (size_t i = 0; i < childCount; ++i) {
      for (uint64_t batch = 0; batch < batches; ++batch) changeStep(step++, plan.Children[i].Selection, batch, false);
      // Comes after all increments for this child, so that it becomes owner only once its own
      // references have been counted.
      if (step >= journal.NextStep()) {
        HandOver(*children[i], 0, plan.Children[i].Selection);
        journal.Done(step);
      }
      ++step;
    }
  } else if (childCount == 1) {
    if (step >= journal.NextStep()) {
      HandOver(*children[0], 0, plan.Children[0].Selection);
      journal.Done(step);
    }
    ++step;
  }
  // Detaching waits for all hand-overs, which need the children, and precedes the releases, so
  // that the relatives are unlinked from this file before its references go.
  if (step >= journal.NextStep()) {
    DetachFromChain(relatives);
    // Durable before the step ends: the relatives' links and this header.
    ISimpleFileServiceInternal& files = services_.SimpleFiles;
    if (relatives.Parent != nullptr) files.FlushSimpleFile(relatives.Parent->CurrentPaths().Index);
    for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
      files.FlushSimpleFile(child->CurrentPaths().Index);
    }
    files.FlushSimpleFile(CurrentPaths().Index);
    journal.Done(step);
  }
  ++step;
  // Assigning an empty lock unlocks the mutex the old one held. From here on only this file's own
  // bitmap, index and journal are used, so other work on the relatives need not wait for the
  // releases.
  relativesLock = std::unique_lock<std::mutex>();

  // A single child took over the existing references, so its planned positions are left out. With
  // several children each has references of its own, and with none nobody needs them, so
  // everything owned is released. The planned selection is used, not a new comparison, to match
  // what was handed over.
  Bits releasing = ownBitmap_.Slice(0, plan.Span);
  if (childCount == 1) releasing -= plan.Children[0].Selection;
  for (uint64_t batch = 0; batch < batches; ++batch) changeStep(step++, releasing, batch, true);
  if (failures.tellp() != 0) {
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Error, "%s",
            "Failed to delete some records while deleting deduped file:" + name + failures.str() + "\n");
  }
}

}  // namespace QorCore::DedupedFileIo
