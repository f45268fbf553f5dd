#include "server/dedupedfiles/formats/ReleaseJournal.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

using Format = ReleaseJournalFormat;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;

const QorMisc::Filesystem::WriteSessionId kRjNoSession{};

std::string RjFolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Codes after which a datastore's share of a step can never change anything:
// its records or the datastore are gone, it is a zombie, or it is corrupted.
bool RjSettledForGood(QorErrorCodes code) {
  return code == QorDataStructs::QorNoRecord || code == QorDataStructs::QorDatastoreDoesNotExist ||
         code == QorDataStructs::QorDatastoreZombie || code == QorDataStructs::QorDatastoreCorrupted;
}

}  // namespace

bool ReleaseJournal::IsJournalFileName(std::string_view name) {
  return name.size() > Extension.size() && name.substr(name.size() - Extension.size()) == Extension;
}

ReleaseJournal::ReleaseJournal(QorMisc::Filesystem::IFileFactory& files, std::string path,
                               const std::function<std::vector<uint8_t>()>& makePlan)
    : files_(files), path_(std::move(path)) {
  if (Load()) {
    resumed_ = true;
    return;
  }
  Create(makePlan ? makePlan() : std::vector<uint8_t>{});
}

ReleaseJournal::ReleaseJournal(QorMisc::Filesystem::IFileFactory& files, std::string path)
    : files_(files), path_(std::move(path)) {
  resumed_ = Load();
}

ReleaseJournal::~ReleaseJournal() = default;

bool ReleaseJournal::Load() {
  if (!files_.FileExists(path_, kRjNoSession)) return false;
  bool created = false;
  auto file = files_.OpenOrCreateWithParents(path_, 0, created, kRjNoSession);
  const uint64_t size = file->GetSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size != 0) file->Read(0, size, bytes.data(), FileIoOrigin::Start);
  Format::Decoded decoded;
  try {
    decoded = Format::Decode(bytes.data(), bytes.size());
  } catch (const std::invalid_argument& e) {
    // Once whole, it may have guarded changes: made anew, its deletion would
    // run its steps again from the first, changing counts twice.
    if (Format::WasWhole(bytes.data(), bytes.size())) {
      throw QorMisc::FilesystemException(QorMisc::FormatString(
          "Release journal %s is damaged (%s); it is kept, and its deletion waits", path_, e.what()));
    }
    // Made before any change and synced before the first: a journal that
    // never was whole never guarded one.
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Warning, "Release journal %s is not whole (%s); made anew",
            path_, e.what());
    file.reset();
    return false;
  }
  file_ = std::move(file);
  plan_ = std::move(decoded.Plan);
  nextStep_ = decoded.NextStep;
  entriesStart_ = Format::HeaderSize + plan_.size();
  end_ = decoded.EntriesEnd;
  for (Entry& entry : decoded.Entries) {
    if (entry.Step < nextStep_) continue;
    Note(std::move(entry));
  }
  return true;
}

void ReleaseJournal::Create(const std::vector<uint8_t>& plan) {
  const std::vector<uint8_t> bytes = Format::EncodeStart(plan);
  bool created = false;
  file_ = files_.OpenOrCreateWithParents(path_, bytes.size(), created, kRjNoSession);
  file_->Resize(bytes.size());
  file_->Write(0, bytes.size(), bytes.data(), FileIoOrigin::Start);
  file_->Flush();
  files_.SyncDirectory(RjFolderOf(path_), kRjNoSession);
  plan_ = plan;
  nextStep_ = 0;
  entriesStart_ = bytes.size();
  end_ = entriesStart_;
}

void ReleaseJournal::AppendLocked(const Entry& entry) {
  const std::vector<uint8_t> bytes = Format::EncodeEntry(entry);
  file_->Write(end_, bytes.size(), bytes.data(), FileIoOrigin::Start);
  file_->Flush();
  end_ += bytes.size();
  Note(entry);
}

void ReleaseJournal::Note(Entry entry) {
  switch (entry.Kind) {
    case Format::EntryKind::Begun:
      // Also over an applied entry that became durable although its append
      // failed: the counts are about to go back, and these are written
      // again should a crash come first.
      applied_[entry.Step].erase(entry.DatastoreId);
      begun_[entry.Step][entry.DatastoreId] = std::move(entry.Counts);
      break;
    case Format::EntryKind::Applied:
      applied_[entry.Step].insert(entry.DatastoreId);
      break;
    case Format::EntryKind::Dropped:
      // Also over an applied entry that became durable although its append
      // failed: the old counts were put back after it.
      begun_[entry.Step].erase(entry.DatastoreId);
      applied_[entry.Step].erase(entry.DatastoreId);
      break;
  }
}

ReleaseJournal::Changed ReleaseJournal::Run(uint64_t step, const std::vector<QorRecordId>& ids, bool decrement,
                                            IRefCountInlineProcessingServiceInternal& counter,
                                            const boost::uuids::uuid& sessionId) {
  Changed changed;
  std::set<uint64_t> applied;
  {
    std::lock_guard lock(mutex_);
    if (step < nextStep_) return changed;
    applied = applied_[step];
    for (const auto& [datastoreId, counts] : begun_[step]) {
      if (applied.count(datastoreId) != 0) continue;
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("The change of DS %s recorded in %s was interrupted; it is finished at the next start",
                                datastoreId, path_),
          QorDataStructs::QorInvalidOperation);
    }
  }
  for (const QorRecordId& id : ids) {
    if (id.IsEmpty() || applied.count(id.GetDatastoreId().ToUInt64()) != 0) continue;
    changed.Ids.push_back(id);
  }
  if (changed.Ids.empty()) return changed;

  RefCountLogApplySteps steps;
  steps.BeforeCountsWritten = [this, step](const QorDataStructs::QorDatastoreId& datastoreId,
                                           const std::vector<std::pair<uint16_t, int32_t>>& counts) {
    std::lock_guard lock(mutex_);
    AppendLocked(Entry{Format::EntryKind::Begun, step, datastoreId.ToUInt64(), counts});
    QOR_CRASH_POINT(ReleaseBegunCrashPoint);
  };
  steps.AfterCountsWritten = [this, step](const QorDataStructs::QorDatastoreId& datastoreId) {
    QOR_CRASH_POINT(ReleaseCountsWrittenCrashPoint);
    std::lock_guard lock(mutex_);
    AppendLocked(Entry{Format::EntryKind::Applied, step, datastoreId.ToUInt64(), {}});
  };
  // The applied entry's append failed, yet its bytes may be on disk: before
  // the written counts go back, the begun entry is the last word again, so
  // that a crash during the put-back, or before the drop is durable, has the
  // start write the recorded counts over whatever mix it finds rather than
  // skip the datastore as applied.
  steps.BeforeCountsPutBack = [this, step](const QorDataStructs::QorDatastoreId& datastoreId) {
    std::lock_guard lock(mutex_);
    const auto& begun = begun_[step];
    const auto found = begun.find(datastoreId.ToUInt64());
    if (found == begun.end()) return;
    AppendLocked(Entry{Format::EntryKind::Begun, step, datastoreId.ToUInt64(), found->second});
  };
  // Durable before the lock goes: a begun entry left by a failure would be
  // written at the next start over what others change meanwhile.
  steps.CountsNotWritten = [this, step](const QorDataStructs::QorDatastoreId& datastoreId) {
    std::lock_guard lock(mutex_);
    AppendLocked(Entry{Format::EntryKind::Dropped, step, datastoreId.ToUInt64(), {}});
  };
  changed.Codes =
      counter.ChangeRefCountInlineRecorded(changed.Ids.data(), changed.Ids.size(), decrement, sessionId, steps);
  changed.Codes.resize(changed.Ids.size(), QorDataStructs::QorGenericError);

  // Every datastore of the step must be settled before it may end: applied,
  // or refused for good without a count written.
  std::lock_guard lock(mutex_);
  const std::set<uint64_t>& nowApplied = applied_[step];
  const auto& nowBegun = begun_[step];
  for (size_t i = 0; i < changed.Ids.size(); ++i) {
    const uint64_t datastoreId = changed.Ids[i].GetDatastoreId().ToUInt64();
    if (nowApplied.count(datastoreId) != 0) continue;
    if (nowBegun.count(datastoreId) != 0) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("The change of DS %s failed after its counts were recorded in %s (error %d); it is "
                                "finished at the next start",
                                datastoreId, path_, changed.Codes[i]),
          changed.Codes[i] == QorDataStructs::QorNoError ? QorDataStructs::QorGenericError : changed.Codes[i]);
    }
    if (RjSettledForGood(changed.Codes[i])) continue;
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Failed to change the references of DS %s (error %d); %s keeps the step for a later run",
                              datastoreId, changed.Codes[i], path_),
        changed.Codes[i] == QorDataStructs::QorNoError ? QorDataStructs::QorGenericError : changed.Codes[i]);
  }
  return changed;
}

void ReleaseJournal::Done(uint64_t step) {
  std::lock_guard lock(mutex_);
  if (step < nextStep_) return;
  const uint64_t next = step + 1;
  const auto slot = Format::EncodeSlot(next);
  file_->Write(Format::SlotOffset(Format::SlotOf(next)), slot.size(), slot.data(), FileIoOrigin::Start);
  file_->Flush();
  nextStep_ = next;
  QOR_CRASH_POINT(ReleaseStepDoneCrashPoint);
  begun_.erase(begun_.begin(), begun_.upper_bound(step));
  applied_.erase(applied_.begin(), applied_.upper_bound(step));
  // The entries of finished steps are never read again.
  file_->Resize(entriesStart_);
  end_ = entriesStart_;
}

void ReleaseJournal::Remove() {
  // The removals that made the journal needless must not fall behind its
  // own: without it a restart would release everything again.
  files_.SyncDirectory(RjFolderOf(path_), kRjNoSession);
  QOR_CRASH_POINT(ReleaseFilesDeletedCrashPoint);
  std::lock_guard lock(mutex_);
  file_.reset();
  files_.RemoveFile(path_, kRjNoSession);
}

void ReleaseJournal::FinishInterruptedChanges(IRefCountInlineProcessingServiceInternal& counter) {
  std::lock_guard lock(mutex_);
  // Copied: appending changes the maps.
  const auto begun = begun_;
  std::exception_ptr failure;
  for (const auto& [step, datastores] : begun) {
    for (const auto& [datastoreId, counts] : datastores) {
      if (applied_[step].count(datastoreId) != 0) continue;
      QOR_LOG(LogService::DedupedFileService, LogSeverity::Warning,
              "A change of DS %s recorded in %s was interrupted; its counts are written again", datastoreId, path_);
      // Marked applied under the datastore's lock: should the mark fail, the
      // next start writes the counts again, and the service keeps every other
      // change off the datastore until then.
      const auto markApplied = [this, step = step, datastoreId = datastoreId] {
        QOR_CRASH_POINT(ReleaseRestoredCrashPoint);
        AppendLocked(Entry{Format::EntryKind::Applied, step, datastoreId, {}});
      };
      try {
        try {
          counter.RestoreCounts(QorDataStructs::QorDatastoreId::FromUInt64(datastoreId), counts, {}, markApplied);
        } catch (const QorMisc::QorException& e) {
          if (!RjSettledForGood(static_cast<QorErrorCodes>(e.GetErrorCode()))) throw;
          QOR_LOG_EXCEPTION(
              LogService::DedupedFileService, LogSeverity::Warning, e,
              "The interrupted change of DS %s recorded in %s cannot be finished; nothing is left to change",
              datastoreId, path_);
          markApplied();
        }
      } catch (...) {
        // The other datastores are restored all the same (or held off by
        // their own failure): one skipped here would take changes until the
        // next start, whose rewrite of its recorded counts would undo them.
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ReleaseJournal::FinishInterrupted(QorMisc::Filesystem::IFileFactory& files, const std::string& folder,
                                       IRefCountInlineProcessingServiceInternal& counter) {
  // A journal that cannot be read may hold a change a crash cut short; the
  // start that reads it writes the recorded counts over whatever changed
  // since. The others are finished all the same, then the start stops.
  std::string unread;
  QorErrorCodes unreadCode = QorDataStructs::QorNoError;
  // The first one's failure: the operator must tell a storage that could
  // not answer from a journal that is damaged.
  std::string unreadCause;
  const auto noteUnread = [&](const std::string& path, const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Fatal, e,
                      "Release journal %s cannot be read; the start stops: a change it records may have been cut "
                      "short, and counts changed before it is finished would be written over",
                      path);
    if (unread.empty()) {
      unreadCode = QorMisc::ErrorCodeOf(e);
      const std::string cause = e.what();
      unreadCause = cause.substr(0, cause.find('\n'));
    }
    unread += (unread.empty() ? "" : ", ") + path;
  };
  const auto removeNeedless = [&files](const std::string& path) {
    try {
      files.RemoveFile(path, kRjNoSession);
    } catch (const std::exception& e) {
      // Guards nothing: a later start removes it, a deletion makes it anew.
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                        "Failed to remove release journal %s, which guards no change", path);
    }
  };
  const auto indexOf = [](const std::string& path) { return path.substr(0, path.size() - Extension.size()); };
  std::vector<std::string> journals;
  files.ForEachFileOrUnknown(
      folder,
      [&journals](const std::string& path) {
        if (IsJournalFileName(path)) journals.push_back(path);
      },
      // Skipped, a journal would be left with its change cut short.
      [&](const std::string& path, const std::exception& e) {
        if (!IsJournalFileName(path)) return;
        try {
          if (!files.FileExists(indexOf(path), kRjNoSession)) {
            removeNeedless(path);
            return;
          }
        } catch (const std::exception&) {
          // Whether its file is there cannot be told either.
        }
        noteUnread(path, e);
      },
      kRjNoSession);
  std::sort(journals.begin(), journals.end());
  for (const std::string& path : journals) {
    std::unique_ptr<ReleaseJournal> journal;
    try {
      if (!files.FileExists(indexOf(path), kRjNoSession)) {
        // The file's storage went first: its release was complete.
        removeNeedless(path);
        continue;
      }
      journal.reset(new ReleaseJournal(files, path));
      if (!journal->IsLoaded()) {
        // Its creation never finished: it guarded no change.
        journal.reset();
        removeNeedless(path);
        continue;
      }
    } catch (const std::exception& e) {
      noteUnread(path, e);
      continue;
    }
    try {
      journal->FinishInterruptedChanges(counter);
    } catch (const std::exception& e) {
      // Its datastores are finished or held off until a later start.
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                        "Failed to finish the interrupted reference changes recorded in %s; its file waits for a "
                        "later start",
                        path);
    }
  }
  if (!unread.empty()) {
    throw QorMisc::FilesystemException::OfStorage(
        QorMisc::FormatString("Release journals of deleted deduped files cannot be read: %s (first failure: %s). A "
                              "change of reference counts they record may have been cut short and must be finished "
                              "before any other: start the server again once they can be read (a damaged one only "
                              "once restored from a copy; the log names each one's failure)",
                              unread, unreadCause),
        unreadCode == QorDataStructs::QorNoError ? QorDataStructs::QorFilesystemError : unreadCode);
  }
}

}  // namespace QorCore::DedupedFileIo
